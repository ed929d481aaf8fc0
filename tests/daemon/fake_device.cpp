#include "fake_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

FakeDevice::FakeDevice(const std::string& address, int port) : address_(address), port_(port) {
    if (::pipe2(wakeFd_, O_CLOEXEC | O_NONBLOCK) != 0) wakeFd_[0] = wakeFd_[1] = -1;
    openListener();
    thread_ = std::thread([this] { run(); });
}

FakeDevice::~FakeDevice() {
    stop_ = true;
    if (::write(wakeFd_[1], "x", 1) < 0) {}
    thread_.join();
    for (int fd : {listenFd_, connFd_, wakeFd_[0], wakeFd_[1]})
        if (fd >= 0) ::close(fd);
}

void FakeDevice::openListener() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        fd = -1;
    }
    listenFd_ = fd;
}

void FakeDevice::refuse() {
    std::lock_guard<std::mutex> lock(mu_);
    wantListen_ = false;
    if (::write(wakeFd_[1], "x", 1) < 0) {}
}

void FakeDevice::listen() {
    std::lock_guard<std::mutex> lock(mu_);
    wantListen_ = true;
    if (::write(wakeFd_[1], "x", 1) < 0) {}
}

void FakeDevice::dropConnection() {
    std::lock_guard<std::mutex> lock(mu_);
    drop_ = true;
    if (::write(wakeFd_[1], "x", 1) < 0) {}
}

void FakeDevice::stall(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    stall_ = on;
    if (::write(wakeFd_[1], "x", 1) < 0) {}
}

void FakeDevice::echo(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    echo_ = on;
}

void FakeDevice::send(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    out_ += bytes;
    if (::write(wakeFd_[1], "x", 1) < 0) {}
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
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return in_.size() >= bytes; });
}

bool FakeDevice::waitAccepted(int count, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (accepted_.load() < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void FakeDevice::run() {
    char buf[65536];
    while (!stop_) {
        pollfd pfds[3];
        int n = 0;
        int listenSlot = -1, connSlot = -1;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!wantListen_ && listenFd_ >= 0) {
                ::close(listenFd_);
                listenFd_ = -1;
            } else if (wantListen_ && listenFd_ < 0) {
                openListener();
            }
            if (drop_) {
                if (connFd_ >= 0) ::close(connFd_);
                connFd_ = -1;
                connected_ = false;
                drop_ = false;
                out_.clear();
            }
            pfds[n++] = pollfd{wakeFd_[0], POLLIN, 0};
            if (listenFd_ >= 0 && connFd_ < 0) {
                listenSlot = n;
                pfds[n++] = pollfd{listenFd_, POLLIN, 0};
            }
            if (connFd_ >= 0) {
                short ev = 0;
                if (!stall_) ev |= POLLIN;
                if (!out_.empty()) ev |= POLLOUT;
                connSlot = n;
                pfds[n++] = pollfd{connFd_, ev, 0};
            }
        }
        if (::poll(pfds, static_cast<nfds_t>(n), 200) <= 0) continue;
        if (pfds[0].revents & POLLIN)
            while (::read(wakeFd_[0], buf, sizeof buf) > 0) {}
        std::lock_guard<std::mutex> lock(mu_);
        if (listenSlot >= 0 && (pfds[listenSlot].revents & POLLIN)) {
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                connFd_ = fd;
                connected_ = true;
                ++accepted_;
            }
        }
        if (connSlot >= 0 && connFd_ >= 0) {
            short re = pfds[connSlot].revents;
            if (re & POLLOUT) {
                ssize_t w = ::send(connFd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0) out_.erase(0, static_cast<size_t>(w));
            }
            if (re & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t r = ::recv(connFd_, buf, sizeof buf, MSG_DONTWAIT);
                if (r > 0) {
                    in_.append(buf, static_cast<size_t>(r));
                    if (echo_) out_.append(buf, static_cast<size_t>(r));
                    cv_.notify_all();
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    ::close(connFd_);
                    connFd_ = -1;
                    connected_ = false;
                }
            }
        }
    }
}
