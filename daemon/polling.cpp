#include "polling.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "log.h"

namespace {

constexpr uint16_t ASYNC_PORT = 1029;
constexpr uint16_t ULBAR_PORT = 4800;
constexpr size_t ASYNC_REPLY = 86;
constexpr size_t ULBAR_MAX = 2100;
constexpr int32_t STATUS_RESET = 1;
constexpr int32_t STATUS_LEAVE = 4;

uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
void put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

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

// Port resets reported in a status reply: entries are (data port, status).
// Returns the number of ports moved to state 10.
struct PortStatus {
    uint16_t port;
    uint8_t status;
};

int apply_port_resets(const serv_entry& s, const PortStatus* entries, int count, bool first_only, int64_t now) {
    int moved = 0;
    for (int i = 0; i < ttys; ++i) {
        ttys_entry& e = ttys_info[i];
        if (e.ip != s.ip) continue;
        bool marked = false;
        for (int k = 0; k < count; ++k) {
            if (entries[k].port != e.tcp_port) continue;
            if (entries[k].status == STATUS_LEAVE) {
                marked = false;
                break;
            }
            if (entries[k].status == STATUS_RESET && e.state == ST_TRANSFER) marked = true;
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
        uint8_t req[6] = {0x01, 0, 0, 6, 0, 0};
        send_to(polling_fd, s, ASYNC_PORT, req, sizeof req);
        s.next_poll = now + 5;
        return;
    }
    uint8_t req[30] = {};
    req[0] = 0x71;
    req[3] = 30;
    std::memcpy(req + 22, s.async_id1, 2);
    std::memcpy(req + 24, s.async_id2, 2);
    put_be32(req + 26, static_cast<uint32_t>(now));
    send_to(polling_fd, s, ASYNC_PORT, req, sizeof req);
    s.next_poll = now + polling_time;
}

void poll_ulbar_send(serv_entry& s, int64_t now) {
    if ((s.async_id1[0] != 0 || s.async_id1[1] != 0) || polling_ulbar_fd < 0) return;
    if (s.ulbar_id == 0) {
        uint8_t req[8] = {0x01, 0, 0, 8, 0, 0, 0, 0};
        send_to(polling_ulbar_fd, s, ULBAR_PORT, req, sizeof req);
        s.next_poll = now + 5;
        return;
    }
    uint8_t req[22] = {};
    req[0] = 0x14;
    req[3] = 0x16;
    put_be32(req + 4, static_cast<uint32_t>(now));
    put_be32(req + 8, s.ulbar_id);
    put_be16(req + 12, s.ulbar_id2);
    std::memcpy(req + 14, s.ulbar_echo4, 4);
    std::memcpy(req + 18, s.ulbar_echo2, 2);
    req[20] = 0x80;
    send_to(polling_ulbar_fd, s, ULBAR_PORT, req, sizeof req);
    s.next_poll = now + polling_time;
}

void poll_async_server_recv(int64_t now) {
    uint8_t d[ASYNC_REPLY];
    sockaddr_in from{};
    ssize_t n = receive(polling_fd, d, sizeof d, from);
    if (n < 0) return;
    if (static_cast<size_t>(n) != ASYNC_REPLY) {
        // Short or oversized (MSG_TRUNC reports the real size): never read past it.
        ++err2_count;
        return;
    }
    if ((d[0] != 0x81 && d[0] != 0xF1) || d[3] != 0x56 || d[1] || d[2] || d[4] || d[5] ||
        ntohs(from.sin_port) != ASYNC_PORT)
        return;
    serv_entry* s = server_for(from);
    if (s == nullptr) return;
    char ip[16];
    ip_text(s->ip, ip);
    if (d[0] == 0x81) {
        bool not_usable = (d[10] == 0x08 || d[10] == 0x16) && d[11] == 0x21 && d[25] <= 1 && d[24] < 0x26;
        if (not_usable) {
            if (s->async_id2[0] != 0 || s->async_id2[1] != 0) return;
            std::memcpy(s->async_id2, d + 12, 2);
        } else {
            std::memcpy(s->async_id1, d + 10, 2);
            std::memcpy(s->async_id2, d + 12, 2);
            s->alive_time = now - 1;
        }
        if (d[23] != 0)
            log_event("IP=%s, Ver=%x.%x.%x(0x%02x%02x%02x) is alive.", ip, d[25], d[24], d[23], d[25], d[24], d[23]);
        else
            log_event("IP=%s, Ver=%x.%x(0x%02x%02x) is alive.", ip, d[25], d[24], d[25], d[24]);
        return;
    }
    uint32_t stamp = be32(d + 18);
    if (static_cast<int32_t>(stamp - static_cast<uint32_t>(s->alive_time)) <= 0) {
        ++err1_count;
        return;
    }
    if (std::memcmp(d + 10, s->async_id1, 2) != 0 || std::memcmp(d + 12, s->async_id2, 2) != 0) {
        s->async_id1[0] = s->async_id1[1] = 0;
        s->next_poll = now - 1;
        s->poll_count = 0;
        return;
    }
    s->alive_time = now + static_cast<int32_t>(stamp - static_cast<uint32_t>(now));
    PortStatus entries[16];
    for (int k = 0; k < 16; ++k) entries[k] = PortStatus{be16(d + 22 + 2 * k), d[54 + k]};
    int moved = apply_port_resets(*s, entries, 16, Multi_session != 0, now);
    if (moved > 0 && Multi_session) return;  // one port per reply, silently
    if (moved > 0) log_event("Ports reset of Async Server %s !", ip);
    s->poll_count = 0;
}

void poll_ulbar_recv(int64_t now) {
    uint8_t d[ULBAR_MAX];
    sockaddr_in from{};
    ssize_t got = receive(polling_ulbar_fd, d, sizeof d, from);
    if (got < 0 || static_cast<size_t>(got) > sizeof d) return;
    size_t n = static_cast<size_t>(got);
    if (n < 8 || (n - 8) % 16 != 0) return;
    if (d[0] == 0x81) {
        if (d[2] != 0 || (d[3] != 24 && d[3] != 40)) return;
    } else if (d[0] == 0x94) {
        if (d[3] < 8 || (d[3] - 8) % 16 != 0) return;
    }
    if (d[1] != 0 || ntohs(from.sin_port) != ULBAR_PORT) return;
    serv_entry* s = server_for(from);
    if (s == nullptr) return;
    char ip[16];
    ip_text(s->ip, ip);
    if (d[0] == 0x81) {
        if (n < 24) return;  // the identity fields end at byte 20
        s->ulbar_id = be32(d + 8);
        s->ulbar_id2 = be16(d + 12);
        std::memcpy(s->ulbar_echo4, d + 14, 4);
        std::memcpy(s->ulbar_echo2, d + 18, 2);
        s->alive_time = now - 1;
        log_event("IP=%s is alive.", ip);
        return;
    }
    if (n < 24) return;  // a status reply carries at least its header
    uint32_t stamp = be32(d + 4);
    if (static_cast<int32_t>(stamp - static_cast<uint32_t>(s->alive_time)) <= 0) return;
    if (be32(d + 8) != s->ulbar_id || be16(d + 12) != s->ulbar_id2) {
        s->ulbar_id = 0;
        s->next_poll = now - 1;
        return;
    }
    s->alive_time = now + static_cast<int32_t>(stamp - static_cast<uint32_t>(now));
    size_t count = le16(d + 20);
    if (count > 128) count = 128;
    // Only entries whose status byte lies inside the datagram.
    size_t inside = n > 37 ? (n - 37 - 1) / 16 + 1 : 0;
    if (count > inside) count = inside;
    PortStatus entries[128];
    for (size_t k = 0; k < count; ++k) entries[k] = PortStatus{le16(d + 34 + 16 * k), d[37 + 16 * k]};
    if (apply_port_resets(*s, entries, static_cast<int>(count), false, now) > 0)
        log_event("Ports reset of Ulbar(Async) Server %s !", ip);
}

void polling_step(int64_t now) {
    for (int i = 0; i < servers; ++i) {
        serv_entry& s = serv_info[i];
        if (now > s.next_poll) {
            poll_async_server_send(s, now);
            poll_ulbar_send(s, now);
            s.poll_count++;
        }
        pollfd pfds[2] = {{polling_fd, POLLIN, 0}, {polling_ulbar_fd, POLLIN, 0}};
        if (::poll(pfds, 2, 0) > 0) {
            if (pfds[0].revents & POLLIN) poll_async_server_recv(now);
            if (pfds[1].revents & POLLIN) poll_ulbar_recv(now);
        }
        if (now - s.alive_time > timeout_time) {
            s.poll_count = 0;
            for (int p = 0; p < ttys; ++p) {
                ttys_entry& e = ttys_info[p];
                if (e.ip == s.ip && e.state == ST_TRANSFER) mark_reset(e, now);
            }
        }
    }
}
