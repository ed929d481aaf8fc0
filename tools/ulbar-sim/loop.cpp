/*
 * Runs the single-threaded loop: each pass waits on epoll, calls the ready handlers, then calls
 * those queued by again(), and only then destroys retired handlers. Watch binds one descriptor to
 * one handler and feeds descriptors that epoll refuses through again().
 */
#include "loop.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

namespace ulbarsim {

bool EventLoop::init() {
    epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
    return static_cast<bool>(epoll_);
}

bool EventLoop::isRetired(const Handler* handler) const {
    return std::any_of(retired_.begin(), retired_.end(),
                       [handler](const auto& r) { return r.get() == handler; });
}

void EventLoop::retire(std::unique_ptr<Handler> handler) {
    std::erase_if(again_, [&](const auto& entry) { return entry.first == handler.get(); });
    retired_.push_back(std::move(handler));
}

void EventLoop::again(Handler* handler, uint32_t events) {
    for (auto& entry : again_) {
        if (entry.first == handler) {
            entry.second |= events;
            return;
        }
    }
    again_.emplace_back(handler, events);
}

bool EventLoop::run() {
    running_ = true;
    epoll_event events[256];
    while (running_) {
        // A zero timeout while calls are queued keeps them from waiting on the kernel. On EINTR n
        // is negative, so the pass goes straight on to the queue.
        int n = epoll_wait(epoll_.get(), events, 256, again_.empty() ? -1 : 0);
        if (n < 0 && errno != EINTR) return false;
        for (int i = 0; i < n && running_; ++i) {
            auto* handler = static_cast<Handler*>(events[i].data.ptr);
            if (!isRetired(handler)) handler->onEvents(events[i].events);
        }
        // Handlers that call again() during this pass land in the next pass, not this one.
        auto pending = std::move(again_);
        again_.clear();
        for (auto& [handler, ev] : pending) {
            if (running_ && !isRetired(handler)) handler->onEvents(ev);
        }
        retired_.clear();
    }
    return true;
}

Watch::Watch(EventLoop& loop, int fd, Handler& handler) : loop_(loop), fd_(fd), handler_(handler) {
    epoll_event ev{};
    ev.data.ptr = &handler;
    if (epoll_ctl(loop_.fd(), EPOLL_CTL_ADD, fd_, &ev) < 0) pollable_ = false;
}

Watch::~Watch() {
    if (pollable_) epoll_ctl(loop_.fd(), EPOLL_CTL_DEL, fd_, nullptr);
}

// For a refused descriptor each nonzero set() queues one call, so the handler must set interest
// again to be called again.
void Watch::set(uint32_t events) {
    if (!pollable_) {
        if (events) loop_.again(&handler_, events);
        return;
    }
    if (events == events_) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = &handler_;
    epoll_ctl(loop_.fd(), EPOLL_CTL_MOD, fd_, &ev);
    events_ = events;
}

}  // namespace ulbarsim
