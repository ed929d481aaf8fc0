/*
 * Simulates a device port. One background thread owns every socket, while calls from the test
 * thread only change flags and buffers under mu_ and write a byte to a non-blocking self-pipe. At
 * the top of each poll round, run() applies those changes: it closes or reopens the listener,
 * drops the connection and builds the poll set. Received bytes are appended to in_ and announced
 * through cv_, and out_ is drained as fast as the socket accepts it. The destructor sets stop_,
 * wakes the thread and joins it.
 */
#include "fake_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "testsupport.h"

FakeDevice::FakeDevice(const std::string& address, int port) : address_(address), port_(port) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_.reset(fds[0]);
        wakeWrite_.reset(fds[1]);
    }
    openListener();
    // The thread starts only after the pipe and the listener are in place, since run() uses both
    // immediately.
    thread_ = std::thread([this] { run(); });
}

FakeDevice::~FakeDevice() {
    // stop_ is set before the wake, so the loop sees it as soon as poll returns, and join then
    // waits for run() to finish.
    stop_ = true;
    wake();
    thread_.join();
}

// A full pipe already wakes the thread, so a failed write needs no handling.
void FakeDevice::wake() {
    if (::write(wakeWrite_.get(), "x", 1) < 0) {}
}

void FakeDevice::openListener() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
    // If bind or listen fails, the listener is left empty, and run() tries openListener again on
    // each round while listening is wanted.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0)
        fd.reset();
    listenFd_ = std::move(fd);
}

void FakeDevice::refuse() {
    std::lock_guard<std::mutex> lock(mu_);
    wantListen_ = false;
    wake();
}

void FakeDevice::listen() {
    std::lock_guard<std::mutex> lock(mu_);
    wantListen_ = true;
    wake();
}

void FakeDevice::dropConnection() {
    std::lock_guard<std::mutex> lock(mu_);
    drop_ = true;
    wake();
}

void FakeDevice::stall(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    stall_ = on;
    wake();
}

void FakeDevice::echo(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    // No wake is needed because the flag only matters when the next bytes arrive.
    echo_ = on;
}

void FakeDevice::send(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    out_ += bytes;
    wake();
}

std::string FakeDevice::received() {
    std::lock_guard<std::mutex> lock(mu_);
    return in_;
}

size_t FakeDevice::receivedSize() {
    std::lock_guard<std::mutex> lock(mu_);
    return in_.size();
}

bool FakeDevice::waitReceived(size_t bytes, int seconds) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked under mu_, and run() notifies after each append to in_.
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return in_.size() >= bytes; });
}

bool FakeDevice::waitAccepted(int count, int seconds) {
    // accepted_ is atomic and has no condition variable, so it is polled instead.
    return testsupport::waitFor([&] { return accepted_.load() >= count; }, std::chrono::seconds(seconds));
}

void FakeDevice::run() {
    char buf[65536];
    while (!stop_) {
        pollfd pfds[3];
        int n = 0;
        int listenSlot = -1, connSlot = -1;
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Closing the listener makes new connects be refused, while an accepted connection
            // stays open.
            if (!wantListen_) {
                listenFd_.reset();
            } else if (!listenFd_) {
                openListener();
            }
            // Pending output is discarded together with the connection, so it never reaches a
            // later connection.
            if (drop_) {
                connFd_.reset();
                connected_ = false;
                drop_ = false;
                out_.clear();
            }
            // The wake pipe always takes slot 0. The other two slots are optional, so their
            // indices are recorded for after the poll.
            pfds[n++] = pollfd{wakeRead_.get(), POLLIN, 0};
            // The listener is polled only while there is no connection, which gives one connection
            // at a time; further connects wait in the backlog.
            if (listenFd_ && !connFd_) {
                listenSlot = n;
                pfds[n++] = pollfd{listenFd_.get(), POLLIN, 0};
            }
            if (connFd_) {
                short ev = 0;
                // While stalled, POLLIN stays off and nothing is read, so the kernel buffers fill
                // up on the daemon's side.
                if (!stall_) ev |= POLLIN;
                if (!out_.empty()) ev |= POLLOUT;
                connSlot = n;
                pfds[n++] = pollfd{connFd_.get(), ev, 0};
            }
        }
        // The 200 ms timeout makes the loop recheck stop_ and the flags even when no wake arrives.
        if (::poll(pfds, static_cast<nfds_t>(n), 200) <= 0) continue;
        if (pfds[0].revents & POLLIN)
            while (::read(wakeRead_.get(), buf, sizeof buf) > 0) {}
        // mu_ is released during poll so that test calls are not blocked, and retaken here before
        // touching descriptors or buffers.
        std::lock_guard<std::mutex> lock(mu_);
        if (listenSlot >= 0 && (pfds[listenSlot].revents & POLLIN)) {
            UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (fd) {
                connFd_ = std::move(fd);
                connected_ = true;
                ++accepted_;
            }
        }
        if (connSlot >= 0 && connFd_) {
            short re = pfds[connSlot].revents;
            if (re & POLLOUT) {
                // MSG_NOSIGNAL avoids SIGPIPE when the peer has closed. After a partial send, only
                // the bytes actually sent are erased.
                ssize_t w = ::send(connFd_.get(), out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0) out_.erase(0, static_cast<size_t>(w));
            }
            // Hang-up and error also lead to a recv, so a closed peer shows up as 0 or an error.
            if (re & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t r = ::recv(connFd_.get(), buf, sizeof buf, MSG_DONTWAIT);
                if (r > 0) {
                    in_.append(buf, static_cast<size_t>(r));
                    if (echo_) out_.append(buf, static_cast<size_t>(r));
                    cv_.notify_all();
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    connFd_.reset();
                    connected_ = false;
                }
            }
        }
    }
}
