/*
 * Opens a published TTY raw and moves bytes through it. Writes go out in pieces of at most 4096
 * bytes, reads poll against a deadline, and roundTrip runs a reader thread beside the writer so an
 * echoing device can drain both directions at once.
 */
#include "tty_client.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

Port::Port(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    // If open fails, fd_ stays invalid, the terminal settings are not touched and ok() reports
    // false.
    if (!fd_) return;
    termios tio;
    ::tcgetattr(fd_.get(), &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd_.get(), TCSANOW, &tio);
}

bool Port::writeAll(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd_.get(), data.data() + done, std::min<size_t>(4096, data.size() - done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string Port::read(size_t count, int seconds) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    char buf[8192];
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
        pollfd p{fd_.get(), POLLIN, 0};
        // The 200 ms poll lets the loop recheck the deadline. A timeout or error simply loops
        // again until time runs out.
        if (::poll(&p, 1, 200) <= 0) continue;
        ssize_t n = ::read(fd_.get(), buf, std::min(sizeof buf, count - out.size()));
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string Port::roundTrip(const std::string& data, int seconds) {
    std::string got;
    std::thread reader([&] { got = read(data.size(), seconds); });
    writeAll(data);
    reader.join();
    return got;
}

