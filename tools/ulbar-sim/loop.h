// Single-threaded epoll loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "fd.h"

namespace ulbarsim {

class Handler {
public:
    virtual ~Handler() = default;
    virtual void onEvents(uint32_t events) = 0;
};

// Calls a function; for descriptors whose owner needs no class of its own.
class FunctionHandler : public Handler {
public:
    explicit FunctionHandler(std::function<void(uint32_t)> fn) : fn_(std::move(fn)) {}
    void onEvents(uint32_t events) override { fn_(events); }

private:
    std::function<void(uint32_t)> fn_;
};

class EventLoop {
public:
    bool init();
    // Runs until stop(); false when epoll itself fails.
    bool run();
    void stop() { running_ = false; }
    int fd() const { return epoll_.get(); }

    // Handlers may be retired while events for them are still queued in the
    // current batch, so they are destroyed only after it.
    void retire(std::unique_ptr<Handler> handler);

    // Calls handler->onEvents(events) on the next pass without waiting for the
    // kernel: for bytes held in user space (TLS records, a capped read loop) and
    // for files epoll cannot watch.
    void again(Handler* handler, uint32_t events);

private:
    bool isRetired(const Handler* handler) const;

    UniqueFd epoll_;
    bool running_ = false;
    std::vector<std::unique_ptr<Handler>> retired_;
    std::vector<std::pair<Handler*, uint32_t>> again_;
};

// One descriptor's registration; epoll is told only about changed interest.
// Files epoll refuses (regular files, /dev/null) count as always ready.
class Watch {
public:
    Watch(EventLoop& loop, int fd, Handler& handler);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    void set(uint32_t events);

private:
    EventLoop& loop_;
    int fd_;
    Handler& handler_;
    uint32_t events_ = 0;
    bool pollable_ = true;
};

}  // namespace ulbarsim
