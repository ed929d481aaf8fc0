// A device data port inside the test: listens on a loopback address, takes
// one connection at a time, records what arrives and sends what it is told.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "unique_fd.h"

class FakeDevice {
public:
    FakeDevice(const std::string& address, int port);
    ~FakeDevice();

    // Stops listening (connects are then refused) or listens again.
    void refuse();
    void listen();
    // Closes the current connection from the device's side.
    void dropConnection();
    // Stops reading from the connection (its buffers then fill up).
    void stall(bool on);
    // Echoes what arrives back to the daemon.
    void echo(bool on);

    void send(const std::string& bytes);
    std::string received();
    size_t receivedSize();
    int accepted() const { return accepted_.load(); }
    bool connected() const { return connected_.load(); }
    bool waitReceived(size_t bytes, int seconds = 30);
    bool waitAccepted(int count, int seconds = 30);

private:
    void run();
    void openListener();
    void wake();

    std::string address_;
    int port_;
    std::mutex mu_;
    std::condition_variable cv_;
    UniqueFd listenFd_;
    UniqueFd connFd_;
    UniqueFd wakeRead_, wakeWrite_;
    std::string in_;
    std::string out_;
    bool stall_ = false;
    bool echo_ = false;
    bool drop_ = false;
    bool wantListen_ = true;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<bool> connected_{false};
    std::thread thread_;
};
