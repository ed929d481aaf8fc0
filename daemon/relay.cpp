#include "relay.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "connection.h"
#include "lifecycle.h"
#include "log.h"
#include "polling.h"
#include "pty.h"
#include "tables.h"
#include "tls.h"

namespace {

constexpr int64_t STATE7_LIMIT = 30;  // seconds a connection child may take

// The descriptors a port put into this pass's read and write sets, as indexes
// into the poll array (-1 when not there), and whether its TLS session already
// holds decrypted bytes.
struct PortSlots {
    int tty = -1;
    int sock = -1;
    int handshake = -1;  // only wakes the loop; the next state step takes the step
    bool tls_pending = false;
};

struct PassSets {
    std::vector<pollfd> pfds;
    PortSlots slots[MAX_TTYS];

    void add(int& slot, int fd, short events) {
        if (slot < 0) {
            slot = static_cast<int>(pfds.size());
            pfds.push_back(pollfd{fd, 0, 0});
        }
        pfds[static_cast<size_t>(slot)].events |= events;
    }
    // The select semantics: hang-up and error count as readable, error as writable.
    bool readable(int slot) const {
        return slot >= 0 && (pfds[static_cast<size_t>(slot)].events & POLLIN) &&
               (pfds[static_cast<size_t>(slot)].revents & (POLLIN | POLLHUP | POLLERR));
    }
    bool writable(int slot) const {
        return slot >= 0 && (pfds[static_cast<size_t>(slot)].events & POLLOUT) &&
               (pfds[static_cast<size_t>(slot)].revents & (POLLOUT | POLLERR));
    }
};

void sleep_idle() {
    task_state = 81;
    ::sleep(1);
    task_state = 82;
}

// The watchdog ("-d 1"): a call that blocks for ten seconds is interrupted
// by SIGALRM, which sets Timeout.
void arm_watchdog() {
    if (!Alarm_Flag) return;
    Timeout = 0;
    ::alarm(10);
}

void disarm_watchdog() {
    if (Alarm_Flag) ::alarm(0);  // no alarm was set otherwise
}

// Watchdog bracket around one read or write of the transfer step.
struct WatchdogBracket {
    const char* warning;
    const char* name;
    WatchdogBracket(const char* w, const char* n) : warning(w), name(n) { arm_watchdog(); }
    ~WatchdogBracket() {
        disarm_watchdog();
        if (Alarm_Flag && Timeout) log_event(warning, name);
    }
};

void state_step(ttys_entry& e, int64_t now) {
    if (e.state == ST_NEW || e.state == ST_TTY_FAILED) OpenTty(e, now);
    if (e.state == ST_RETRY) {
        if (now - e.fail_time < 5) return;
        set_state(e, ST_NEED_SOCKET, now);
    }
    if (e.state == ST_NEED_SOCKET) OpenTcpSocket(e, now);
    if (e.state == ST_SOCKET) ConnectTcp(e, now);
    if (e.ssl_mode != 0 && e.state == ST_HANDSHAKE) ConnectSSL(e, now);
    if (e.state == ST_MUST_CLOSE) CloseTcp(e, now);
    if (e.state == ST_CHILD) {
        ConnectCheck(now);
        // A report that never comes (a child killed, a request that a reload
        // moved) must not keep the port waiting for ever.
        if (e.state == ST_CHILD && now - e.state_time >= STATE7_LIMIT) recv_fail_message(e, now);
    }
}

// Puts the port's descriptors into the sets; returns false when it adds none
// because it is still connecting (the pass then waits at most a second).
bool add_to_sets(ttys_entry& e, PortSlots& slots, PassSets& sets, bool& any_fd, int64_t now) {
    if (e.state == ST_HANDSHAKE && e.ssl_mode != 0 && e.sock_fd.valid()) {
        sets.add(slots.handshake, e.sock_fd.get(), tls_handshake_events(e));
        any_fd = true;
        return false;
    }
    if (e.state <= ST_MUST_CLOSE) return false;
    if (e.state == ST_RESET) {
        CloseTcp(e, now);
        return true;
    }
    bool sock_up = e.not_connected == 0 && e.sock_fd.valid();
    if (e.tx_len > 0) {
        if (sock_up) sets.add(slots.sock, e.sock_fd.get(), POLLOUT);
    } else if (e.tty_fd.valid()) {
        sets.add(slots.tty, e.tty_fd.get(), POLLIN);
    }
    if (e.rx_len > 0) {
        if (e.tty_fd.valid()) sets.add(slots.tty, e.tty_fd.get(), POLLOUT);
    } else if (sock_up) {
        sets.add(slots.sock, e.sock_fd.get(), POLLIN);
        slots.tls_pending = tls_has_pending(e);
    }
    any_fd = any_fd || e.tty_fd.valid() || e.sock_fd.valid();
    return true;
}

// A connection the device closed or that broke is closed through a child, so
// the next connect follows a second later: a device that accepts and closes
// at once is not hammered with a connect (and a fork) per pass. The bytes
// waiting in either buffer stay for the next connection.
void drop_connection(ttys_entry& e, int64_t now) { set_state(e, ST_MUST_CLOSE, now); }

// Moves waiting bytes forward after `n` of them were written.
void consume(int32_t& len, int32_t& pos, ssize_t n) {
    len -= static_cast<int32_t>(n);
    pos = len == 0 ? 0 : pos + static_cast<int32_t>(n);
}

void transfer_port(ttys_entry& e, const PortSlots& slots, const PassSets& sets, int64_t now) {
    bool terminal_side = e.state != ST_TTY_FAILED;
    if (terminal_side) {
        // A. terminal -> tx_buf
        if (sets.readable(slots.tty)) {
            e.tty_time = now;
            ssize_t n;
            {
                WatchdogBracket w("Warning: %s read tty timeout for 10 seconds\n", e.name);
                n = ::read(e.tty_fd.get(), e.tx_buf + e.tx_pos + e.tx_len,
                           static_cast<size_t>(BUF_HALF - (e.tx_pos + e.tx_len)));
            }
            if (n > 0) {
                if (e.not_connected == 0) e.tx_len += static_cast<int32_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                set_state(e, ST_TTY_FAILED, now);
                return;
            } else {
                ::usleep(100);
            }
        }
    }
    bool skip_socket = e.state == ST_CHILD;
    if (!skip_socket) {
        // B. socket -> rx_buf
        if (sets.readable(slots.sock) || slots.tls_pending) {
            e.sock_time = now;
            ssize_t n;
            {
                WatchdogBracket w("Warning: %s read socket timeout for 10 seconds\n", e.name);
                n = port_read(e, e.rx_buf + e.rx_pos + e.rx_len,
                              static_cast<size_t>(BUF_HALF - (e.rx_pos + e.rx_len)));
            }
            if (n > 0) {
                e.rx_len += static_cast<int32_t>(n);
            } else if (n != PORT_WOULD_BLOCK) {
                drop_connection(e, now);
                return;
            }
        }
    }
    if (e.state != ST_TTY_FAILED) {
        // C. rx_buf -> terminal
        if (sets.writable(slots.tty)) {
            ssize_t n;
            {
                WatchdogBracket w("Warning: %s write tty timeout for 10 seconds\n", e.name);
                n = ::write(e.tty_fd.get(), e.rx_buf + e.rx_pos, static_cast<size_t>(e.rx_len));
            }
            if (n > 0) consume(e.rx_len, e.rx_pos, n);
        }
        if (e.state == ST_CHILD) return;
    }
    // D. tx_buf -> socket
    if (sets.writable(slots.sock)) {
        ssize_t n;
        {
            WatchdogBracket w("Warning: %s write tty timeout for 10 seconds\n", e.name);
            n = port_write(e, e.tx_buf + e.tx_pos, static_cast<size_t>(e.tx_len));
        }
        if (n > 0) {
            consume(e.tx_len, e.tx_pos, n);
        } else if (n != PORT_WOULD_BLOCK) {
            drop_connection(e, now);
        }
    }
}

}  // namespace

void tolvattyd_handle_ttys() {
    int64_t start = time(nullptr);
    last_log_time = start - 50;
    last_rw_time = start;
    err1_count = 0;
    err2_count = 0;
    ::signal(SIGPIPE, SIG_IGN);

    PassSets sets;
    while (Restart_daemon == 0) {
        log_state();
        int timeout_ms = 3000;
        sets.pfds.clear();
        if (Config_changed) {
            Config_changed = 0;
            tolvattyd_change_config();
        }
        if (polling_time != 0) polling_step(time(nullptr));
        int64_t now = time(nullptr);
        if (ttys == 0) {
            sleep_idle();
            continue;
        }
        bool any_fd = false;  // a pass with no descriptor only sleeps
        bool pending = false;
        bool awaiting_report = false;
        for (int i = 0; i < ttys; ++i) {
            ttys_entry& e = ttys_info[i];
            sets.slots[i] = PortSlots{};
            state_step(e, now);
            if (!add_to_sets(e, sets.slots[i], sets, any_fd, now)) timeout_ms = 1000;
            pending = pending || sets.slots[i].tls_pending;
            awaiting_report = awaiting_report || e.state == ST_CHILD;
        }
        if (!any_fd) {
            sleep_idle();
            continue;
        }
        if (pending) timeout_ms = 0;  // decrypted bytes are already waiting
        // Wake for a child's report instead of sleeping out the timeout, so a
        // connect is confirmed as soon as it completes.
        int report_slot = -1;
        if (awaiting_report) sets.add(report_slot, pipefd[0], POLLIN);
        arm_watchdog();
        int ready = ::poll(sets.pfds.data(), sets.pfds.size(), timeout_ms);
        disarm_watchdog();
        if (ready > 0 && sets.readable(report_slot)) --ready;
        if (ready > 0 || pending) {
            last_rw_time = now;
            for (int i = 0; i < ttys && !Config_changed; ++i) {
                if (ttys_info[i].state < ST_CHILD) continue;
                transfer_port(ttys_info[i], sets.slots[i], sets, now);
            }
        } else if (Timeout) {
            log_event("Warning: select don't complete for 10 seconds, its timeout is %ld seconds\n",
                      static_cast<long>(timeout_ms / 1000));
        }
    }
}
