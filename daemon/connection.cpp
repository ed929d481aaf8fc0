#include "connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "log.h"

namespace {

enum : int32_t { REPORT_CONNECTED = 0, REPORT_FAILED = 1, REPORT_CLOSED = 2 };

// One report, written whole by a child in a single write.
struct ChildReport {
    ttys_entry* entry;
    int32_t result;
    int32_t pad;
    int64_t stamp;
};
static_assert(sizeof(ChildReport) == 24, "child reports are 24 bytes");

// A child keeps only the port's socket and the pipe's write end, so it never
// holds other ports' ptys or connections open after the daemon closes them.
void close_other_fds(int keep_a, int keep_b) {
    int lo = keep_a < keep_b ? keep_a : keep_b;
    int hi = keep_a < keep_b ? keep_b : keep_a;
    if (lo > 0) ::close_range(0, static_cast<unsigned>(lo) - 1, 0);
    if (hi > lo + 1) ::close_range(static_cast<unsigned>(lo) + 1, static_cast<unsigned>(hi) - 1, 0);
    ::close_range(static_cast<unsigned>(hi) + 1, ~0u, 0);
}

[[noreturn]] void report_and_exit(ttys_entry& e, int32_t result, int64_t stamp) {
    ChildReport r{&e, result, 0, stamp};
    if (::write(pipefd[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) { /* the port recovers from state 7 */ }
    ::close(pipefd[1]);
    ::_exit(0);
}

void log_fork_failure(ttys_entry& e) {
    if (!(e.msg_flags & MSG_FORK)) {
        log_event("Can't fork child process !");
        e.msg_flags |= MSG_FORK;
    }
}

// Ends the port's TLS session (close notification, release), if it has one.
void end_tls_session(ttys_entry& e) {
    if (!e.ssl) return;
    SSL_shutdown(e.ssl.get());
    e.ssl.reset();
}

}  // namespace

void close_connection(ttys_entry& e) {
    end_tls_session(e);
    e.sock_fd.reset();
}

void OpenTcpSocket(ttys_entry& e, int64_t now) {
    e.sock_fd.reset();
    e.not_connected = 1;
    e.sock_opens++;
    e.sock_fd.reset(::socket(AF_INET, SOCK_STREAM, 0));
    if (!e.sock_fd.valid()) {
        if (!(e.msg_flags & MSG_SOCKET_OPEN)) {
            char ip[16];
            log_event("Socket open fail (%s, TCP port %d) !", ip_text(e.ip, ip), e.tcp_port);
            e.msg_flags |= MSG_SOCKET_OPEN;
        }
        return;
    }
    set_state(e, ST_SOCKET, now);
}

void ConnectTcp(ttys_entry& e, int64_t now) {
    set_state(e, ST_CHILD, now);
    e.req_time = now;
    pid_t pid = ::fork();
    if (pid == 0) {
        int sock = e.sock_fd.get();
        close_other_fds(sock, pipefd[1]);
        sockaddr_in addr = ipv4_address(e.ip, static_cast<uint16_t>(e.tcp_port));
        int rc = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        report_and_exit(e, rc == 0 ? REPORT_CONNECTED : REPORT_FAILED, e.req_time);
    }
    if (pid < 0) {
        set_state(e, ST_SOCKET, now);
        log_fork_failure(e);
    }
}

void CloseTcp(ttys_entry& e, int64_t now) {
    set_state(e, ST_CHILD, now);
    e.req_time = now;
    pid_t pid = ::fork();
    if (pid == 0) {
        // The daemon sends the TLS close notification; the child only holds its
        // copy of the socket for a second so the reconnect follows the close.
        close_other_fds(e.sock_fd.get(), pipefd[1]);
        ::close(e.sock_fd.get());
        ::sleep(1);
        report_and_exit(e, REPORT_CLOSED, e.req_time);
    }
    if (pid < 0) {
        set_state(e, ST_MUST_CLOSE, now);
        log_fork_failure(e);
        return;
    }
    close_connection(e);
}

void recv_fail_message(ttys_entry& e, int64_t now) {
    e.sock_fd.reset();
    set_state(e, ST_RETRY, now);
    e.fail_time = now;
    if (!(e.msg_flags & MSG_CONNECT)) {
        char ip[16];
        log_event("Socket connect fail (%s, TCP port %d) !", ip_text(e.ip, ip), e.tcp_port);
        e.msg_flags |= MSG_CONNECT;
    }
}

void ConnectCheck(int64_t now) {
    ChildReport r;
    if (::read(pipefd[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) return;
    // Only an entry of the running table can be named; anything else is stale.
    if (r.entry < ttys_info || r.entry >= ttys_info + ttys) return;
    ttys_entry& e = *r.entry;
    if (e.state != ST_CHILD || e.req_time != r.stamp) return;
    switch (r.result) {
    case REPORT_CONNECTED:
        set_state(e, ST_TRANSFER, now);
        e.tty_opens = 0;
        e.sock_opens = 0;
        e.not_connected = 0;
        e.msg_flags = 0;
        e.sock_time = now;
        e.tty_time = now;
        if (e.ssl_mode != 0) {
            e.handshake_time = 0;
            set_state(e, ST_HANDSHAKE, now);
        }
        break;
    case REPORT_CLOSED:
        e.msg_flags = 0;
        e.sock_fd.reset();
        set_state(e, ST_NEED_SOCKET, now);
        break;
    default:
        recv_fail_message(e, now);
        break;
    }
}
