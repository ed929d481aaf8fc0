#include "polling.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "log.h"
#include "poll_datagrams.h"

namespace {

using namespace corvane::poll;

// An echoed time stamp is one the daemon sent, so never later than now; a
// little slack allows for a clock step. A stamp further ahead would hold the
// silence check off until that time.
constexpr int32_t STAMP_AHEAD_LIMIT = 30;
// Datagrams read from one socket per look: enough to empty a queue that
// foreign senders flood, so the device's own reply is never crowded out.
constexpr int MAX_DATAGRAMS_PER_LOOK = 4096;

// Opens one polling socket bound to any local address and a port of the
// system's choice; logs the step that failed.
bool open_polling_socket(int32_t& fd, const char* open_failed, const char* bind_failed) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_event("%s", open_failed);
        return false;
    }
    sockaddr_in addr = ipv4_address(htonl(INADDR_ANY), 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        fd = -1;
        log_event("%s", bind_failed);
        return false;
    }
    return true;
}

void send_to(int fd, const serv_entry& s, uint16_t port, const uint8_t* data, size_t len) {
    sockaddr_in addr = ipv4_address(s.ip, port);
    // A lost request only delays the next proof of life.
    (void)::sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

// Receives one datagram; returns its length or -1. `from` gets the sender.
ssize_t receive(int fd, uint8_t* buf, size_t len, sockaddr_in& from) {
    socklen_t fromlen = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, len, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n < 0 || fromlen < sizeof from || from.sin_family != AF_INET) return -1;
    return n;
}

serv_entry* server_for(const sockaddr_in& from) {
    for (int i = 0; i < servers; ++i)
        if (static_cast<uint32_t>(serv_info[i].ip) == from.sin_addr.s_addr) return &serv_info[i];
    return nullptr;
}

// The device reset the port or fell silent: close and reconnect it.
void mark_reset(ttys_entry& e, int64_t now) {
    set_state(e, ST_RESET, now);
    e.fail_time = now;
}

// The echoed stamp of a status reply: stale when not later than the last
// proof of life (old or repeated), ahead when from the future.
enum class Stamp { Fresh, Stale, Ahead };
Stamp check_stamp(const serv_entry& s, uint32_t stamp, int64_t now) {
    if (static_cast<int32_t>(stamp - static_cast<uint32_t>(s.alive_time)) <= 0) return Stamp::Stale;
    if (static_cast<int32_t>(stamp - static_cast<uint32_t>(now)) > STAMP_AHEAD_LIMIT) return Stamp::Ahead;
    return Stamp::Fresh;
}

// Port resets reported in a status reply. Returns the number of ports moved
// to state 10.
int apply_port_resets(const serv_entry& s, const PortStatus* entries, int count, bool first_only, int64_t now) {
    int moved = 0;
    for (int i = 0; i < ttys; ++i) {
        ttys_entry& e = ttys_info[i];
        if (e.ip != s.ip) continue;
        bool marked = false;
        for (int k = 0; k < count; ++k) {
            if (entries[k].port != e.tcp_port) continue;
            if (entries[k].status == kStatusLeave) {
                marked = false;
                break;
            }
            if (entries[k].status == kStatusReset && e.state == ST_TRANSFER) marked = true;
        }
        if (!marked) continue;
        mark_reset(e, now);
        ++moved;
        if (first_only) break;
    }
    return moved;
}

}  // namespace

int poll_async_server_init() {
    build_server_table(time(nullptr));
    poll_close_sockets();
    if (!open_polling_socket(polling_ulbar_fd, "Can not open the polling_ulbar_fd socket !",
                             "Can not bind the polling Ulbar UDP port !") ||
        !open_polling_socket(polling_fd, "Can not open the polling UDP socket !", "Can not bind the polling UDP port !"))
        return -1;
    return 0;
}

void poll_close_sockets() {
    if (polling_fd >= 0) ::close(polling_fd);
    if (polling_ulbar_fd >= 0) ::close(polling_ulbar_fd);
    polling_fd = -1;
    polling_ulbar_fd = -1;
}

void poll_async_server_send(serv_entry& s, int64_t now) {
    if (s.ulbar_id != 0 || polling_fd < 0) return;
    if (s.async_id1[0] == 0 && s.async_id1[1] == 0) {
        auto req = asyncIdentifyRequest();
        send_to(polling_fd, s, kAsyncPort, req.data(), req.size());
        s.next_poll = now + 5;
        return;
    }
    auto req = asyncAliveRequest(s.async_id1, s.async_id2, static_cast<uint32_t>(now));
    send_to(polling_fd, s, kAsyncPort, req.data(), req.size());
    s.next_poll = now + polling_time;
}

void poll_ulbar_send(serv_entry& s, int64_t now) {
    if ((s.async_id1[0] != 0 || s.async_id1[1] != 0) || polling_ulbar_fd < 0) return;
    if (s.ulbar_id == 0) {
        auto req = ulbarIdentifyRequest();
        send_to(polling_ulbar_fd, s, kUlbarPort, req.data(), req.size());
        s.next_poll = now + 5;
        return;
    }
    auto req = ulbarStatusRequest(static_cast<uint32_t>(now), s.ulbar_id, s.ulbar_id2, s.ulbar_echo4, s.ulbar_echo2);
    send_to(polling_ulbar_fd, s, kUlbarPort, req.data(), req.size());
    s.next_poll = now + polling_time;
}

bool poll_async_server_recv(int64_t now) {
    uint8_t d[kAsyncReplySize];
    sockaddr_in from{};
    ssize_t n = receive(polling_fd, d, sizeof d, from);
    if (n < 0) return false;
    AsyncReply r;
    ReadResult read = readAsyncReply(d, static_cast<size_t>(n), r);
    if (read == ReadResult::WrongSize) {
        ++err2_count;
        return true;
    }
    if (read != ReadResult::Ok || ntohs(from.sin_port) != kAsyncPort) return true;
    serv_entry* s = server_for(from);
    if (s == nullptr) return true;
    char ip[16];
    ip_text(s->ip, ip);
    if (r.identify) {
        // Models whose alive replies cannot be used: identify them but never
        // ask them for status.
        bool not_usable = (r.id1[0] == 0x08 || r.id1[0] == 0x16) && r.id1[1] == 0x21 && r.version[0] <= 1 &&
                          r.version[1] < 0x26;
        if (not_usable) {
            if (s->async_id2[0] != 0 || s->async_id2[1] != 0) return true;
            std::memcpy(s->async_id2, r.id2, 2);
        } else {
            std::memcpy(s->async_id1, r.id1, 2);
            std::memcpy(s->async_id2, r.id2, 2);
            s->alive_time = now - 1;
        }
        const uint8_t* v = r.version;
        if (v[2] != 0)
            log_event("IP=%s, Ver=%x.%x.%x(0x%02x%02x%02x) is alive.", ip, v[0], v[1], v[2], v[0], v[1], v[2]);
        else
            log_event("IP=%s, Ver=%x.%x(0x%02x%02x) is alive.", ip, v[0], v[1], v[0], v[1]);
        return true;
    }
    if (check_stamp(*s, r.stamp, now) != Stamp::Fresh) {
        ++err1_count;
        return true;
    }
    if (std::memcmp(r.id1, s->async_id1, 2) != 0 || std::memcmp(r.id2, s->async_id2, 2) != 0) {
        s->async_id1[0] = s->async_id1[1] = 0;
        s->next_poll = now - 1;
        s->poll_count = 0;
        return true;
    }
    s->alive_time = now + static_cast<int32_t>(r.stamp - static_cast<uint32_t>(now));
    int moved = apply_port_resets(*s, r.ports, static_cast<int>(kAsyncReplyPorts), Multi_session != 0, now);
    if (moved > 0 && Multi_session) return true;  // one port per reply, silently
    if (moved > 0) log_event("Ports reset of Async Server %s !", ip);
    s->poll_count = 0;
    return true;
}

bool poll_ulbar_recv(int64_t now) {
    uint8_t d[kUlbarMaxDatagram];
    sockaddr_in from{};
    ssize_t got = receive(polling_ulbar_fd, d, sizeof d, from);
    if (got < 0) return false;
    UlbarReply r;
    if (readUlbarReply(d, static_cast<size_t>(got), sizeof d, r) != ReadResult::Ok ||
        ntohs(from.sin_port) != kUlbarPort)
        return true;
    serv_entry* s = server_for(from);
    if (s == nullptr) return true;
    char ip[16];
    ip_text(s->ip, ip);
    if (r.identify) {
        s->ulbar_id = r.id;
        s->ulbar_id2 = r.id2;
        std::memcpy(s->ulbar_echo4, r.echo4, 4);
        std::memcpy(s->ulbar_echo2, r.echo2, 2);
        s->alive_time = now - 1;
        log_event("IP=%s is alive.", ip);
        return true;
    }
    Stamp stamp = check_stamp(*s, r.stamp, now);
    if (stamp == Stamp::Ahead) ++err1_count;
    if (stamp != Stamp::Fresh) return true;
    if (r.id != s->ulbar_id || r.id2 != s->ulbar_id2) {
        s->ulbar_id = 0;
        s->next_poll = now - 1;
        return true;
    }
    s->alive_time = now + static_cast<int32_t>(r.stamp - static_cast<uint32_t>(now));
    if (apply_port_resets(*s, r.ports, static_cast<int>(r.count), false, now) > 0)
        log_event("Ports reset of Ulbar(Async) Server %s !", ip);
    return true;
}

void polling_step(int64_t now) {
    // Reads what waits on both sockets; emptying them before a request leaves
    // room for its reply however much foreign traffic arrives.
    auto look = [now] {
        for (int k = 0; k < MAX_DATAGRAMS_PER_LOOK && polling_fd >= 0 && poll_async_server_recv(now); ++k) {}
        for (int k = 0; k < MAX_DATAGRAMS_PER_LOOK && polling_ulbar_fd >= 0 && poll_ulbar_recv(now); ++k) {}
    };
    for (int i = 0; i < servers; ++i) {
        serv_entry& s = serv_info[i];
        if (now > s.next_poll) {
            look();
            poll_async_server_send(s, now);
            poll_ulbar_send(s, now);
            s.poll_count++;
        }
        look();
        if (now - s.alive_time > timeout_time) {
            s.poll_count = 0;
            for (int p = 0; p < ttys; ++p) {
                ttys_entry& e = ttys_info[p];
                if (e.ip == s.ip && e.state == ST_TRANSFER) mark_reset(e, now);
            }
        }
    }
}
