/*
 * Starts one simulator process that serves a range of consecutive loopback addresses, waits for
 * its ready file, maps serial-port numbers to an address and TCP port, and reads per-port counters
 * over its Unix control socket. Each control command opens a fresh connection, sends one line, and
 * reads until a newline comes back. The Child member kills the process when the Simulator is
 * destroyed, and also when the constructor throws after starting it.
 */
#include "simulator.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "unique_fd.h"

namespace cvbench {

namespace {

// Serial port index i listens on TCP port 950 + i.
constexpr int BASE_PORT = 950;

std::string address_after(const std::string& first, int step) {
    in_addr a{};
    ::inet_pton(AF_INET, first.c_str(), &a);
    a.s_addr = htonl(ntohl(a.s_addr) + static_cast<uint32_t>(step));
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

}  // namespace

Simulator::Simulator(const std::string& binary, const std::string& dir, const std::string& name,
                     const std::string& first_address, int devices, int ports,
                     const std::vector<std::string>& mode)
    : control_(dir + "/" + name + ".ctl"), ports_(ports),
      tls_(std::find(mode.begin(), mode.end(), "--tls-selfsigned") != mode.end()) {
    for (int i = 0; i < devices; ++i) addresses_.push_back(address_after(first_address, i));
    std::string ready = dir + "/" + name + ".ready";
    std::vector<std::string> argv{binary,       "--addresses",
                                  addresses_.front() + "-" + addresses_.back(),
                                  "--ports",    std::to_string(ports),
                                  "--base-port", std::to_string(BASE_PORT),
                                  "--control",  control_,
                                  "--ready-file", ready};
    argv.insert(argv.end(), mode.begin(), mode.end());
    // This is a move assignment; child_ was default-constructed with no pid, so nothing is stopped
    // first.
    child_ = Child(argv, {}, dir + "/" + name + ".log");
    auto written = [&] {
        std::error_code ec;
        auto n = std::filesystem::file_size(ready, ec);
        // Only a ready file with content counts, not one that has just been created.
        return !ec && n > 0;
    };
    if (!wait_until(written, 10))
        throw Abort("simulator " + name + " did not come up (see " + dir + "/" + name + ".log)");
}

std::vector<Endpoint> Simulator::endpoints(int k) const {
    int devices = static_cast<int>(addresses_.size());
    if (k > devices * ports_) throw Abort("not enough simulated ports");
    std::vector<Endpoint> eps;
    for (int j = 0; j < k; ++j) {
        // Port j gets index j / devices on device j % devices. With 3 devices and k = 5, the
        // (device, index) pairs are (0,0) (1,0) (2,0) (0,1) (1,1), on TCP ports 950, 950, 950, 951
        // and 951.
        int idx = j / devices;
        eps.push_back(Endpoint{addresses_[static_cast<size_t>(j % devices)], idx, BASE_PORT + idx});
    }
    return eps;
}

std::string Simulator::command(const std::string& line) const {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts short a control path longer than sun_path.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", control_.c_str());
    if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw Abort("simulator control socket " + control_ + ": " + std::strerror(errno));
    std::string out = line + "\n";
    if (::write(fd.get(), out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        throw Abort("simulator control write failed");
    std::string answer;
    char buf[256];
    // Returns whatever arrived before a newline, end of stream or a read error, so the answer may
    // be partial or empty.
    while (answer.find('\n') == std::string::npos) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    return answer;
}

PortStats Simulator::stats(const Endpoint& e) const {
    std::string answer = command("stats " + e.address + " " + std::to_string(e.index));
    if (answer.rfind("ok", 0) != 0) throw Abort("simulator stats: " + answer);
    PortStats s;
    std::istringstream in(answer.substr(2));
    // Reads the space-separated key=value tokens after "ok". Tokens without '=' and unknown keys
    // are skipped, and a non-numeric value throws from stoull.
    for (std::string kv; in >> kv;) {
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string key = kv.substr(0, eq);
        uint64_t v = std::stoull(kv.substr(eq + 1));
        if (key == "accepted") s.accepted = v;
        else if (key == "bytes_in") s.bytes_in = v;
        else if (key == "bytes_out") s.bytes_out = v;
        else if (key == "connected") s.connected = v;
        else if (key == "handshakes") s.handshakes = v;
    }
    return s;
}

}  // namespace cvbench
