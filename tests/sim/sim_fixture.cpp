/*
 * Implements the shared simulator test helpers: loopback addresses and a port base chosen per
 * process, the Sim wrapper, and socket helpers for data-port tests. Sim builds a
 * testsupport::SimProcess that starts the simulator binary and waits for its ready file, then
 * opens the control socket through which every later control() command and answer passes. Its
 * destructor sends "quit" and waits for a zero exit status. The TCP helpers (connectTcp, exchange,
 * sendUntilBlocked, readAll) all rely on readable() or poll() with bounded waits, so a silent peer
 * ends a test instead of hanging it.
 */
#include "sim_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace simtest {

// With pid 12345 this gives 127.145.123.host; all of 127/8 is loopback on Linux, so the addresses
// need no setup.
std::string testAddress(int host) {
    int pid = static_cast<int>(getpid());
    return "127." + std::to_string(100 + pid % 100) + "." + std::to_string(pid / 100 % 250) + "." +
           std::to_string(host);
}

// 950 is below 1024 and needs root to bind; unprivileged runs use 20950.
int basePort() { return geteuid() == 0 ? 950 : 20950; }

std::vector<std::string> oneDevice(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--address", testAddress(1), "--base-port", std::to_string(basePort())};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// dir_ is declared before sim_ and so exists when the simulator's files are placed under it; the
// wait for readiness is 60 s.
Sim::Sim(const std::vector<std::string>& args) : sim_(ULBAR_SIM_PATH, dir_ / "sim", args, std::chrono::seconds(60)) {
    // On failure control_ stays empty, and started() reports false for the test to assert.
    if (!sim_.ready()) {
        ADD_FAILURE() << "simulator did not become ready";
        return;
    }
    control_ = testsupport::connectSimControl(sim_.controlPath());
    EXPECT_TRUE(control_.valid()) << strerror(errno);
}

Sim::~Sim() {
    // A simulator that never got ready is not asked to quit.
    if (!sim_.ready()) return;
    EXPECT_EQ(control("quit"), "ok");
    EXPECT_EQ(sim_.process().wait(std::chrono::seconds(30)), 0) << "simulator did not exit cleanly";
}

std::string Sim::control(const std::string& line) { return testsupport::simCommand(control_.get(), line); }

// A missing field yields all ones as well as a failure, so later equality checks also fail.
uint64_t Sim::field(const std::string& answer, const std::string& name) {
    auto value = testsupport::simField(answer, name);
    EXPECT_TRUE(value) << name << " missing in: " << answer;
    return value.value_or(~0ull);
}

// An empty Fd on connect failure, with errno in *err; *err is 0 on success.
Fd connectTcp(const std::string& address, int port, int* err) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (err) *err = errno;
        return Fd();
    }
    if (err) *err = 0;
    return fd;
}

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    // True only when poll reports the descriptor; hangup or error also count, so end of stream is
    // seen as readable.
    return poll(&p, 1, ms) == 1;
}

std::string exchange(int fd, const std::string& payload, bool* blocked) {
    int flags = fcntl(fd, F_GETFL);
    // Old flags are kept and restored at the end, so the caller's blocking mode survives.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    size_t sent = 0;
    std::string got;
    // Write without reading: a well-behaved echo must push back, not drop.
    while (sent < payload.size()) {
        ssize_t n = send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    // blocked is true when the first pass stopped with data left, i.e. the peer stopped reading.
    if (blocked) *blocked = sent < payload.size();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[65536];
    while (got.size() < payload.size() && std::chrono::steady_clock::now() < end) {
        // Asks for POLLOUT only while data is still unsent, so a fully sent payload does not spin
        // on writability.
        pollfd p{fd, static_cast<short>(POLLIN | (sent < payload.size() ? POLLOUT : 0)), 0};
        // One-second polls just re-check the 60 s deadline.
        if (poll(&p, 1, 1000) <= 0) continue;
        if (p.revents & POLLOUT) {
            ssize_t n = send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // Peer close or a real error ends the loop; EAGAIN only retries.
            if (n == 0 || (n < 0 && errno != EAGAIN)) break;
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
    }
    fcntl(fd, F_SETFL, flags);
    return got;
}

// Sends 64 KiB chunks without blocking; true only when a send fails with EAGAIN, false on another
// error or after max bytes, e.g. max 1 MiB allows 16 full chunks.
bool sendUntilBlocked(int fd, size_t max) {
    std::string chunk(65536, 'x');
    for (size_t sent = 0; sent < max;) {
        ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) return errno == EAGAIN;
        sent += static_cast<size_t>(n);
    }
    return false;
}

// Each read waits up to 60 s; recv is capped so the result never exceeds limit.
std::string readAll(int fd, size_t limit) {
    std::string got;
    char buf[65536];
    while (got.size() < limit && readable(fd, 60000)) {
        ssize_t n = recv(fd, buf, std::min(sizeof buf, limit - got.size()), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}


}  // namespace simtest
