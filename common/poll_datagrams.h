// The two UDP polling protocols between ulbard and the device servers: the
// async-server polling (UDP 1029) and the Ulbar polling (UDP 4800). Layouts,
// builders for both sides and readers that never look past a datagram's end.
// Multi-byte numbers are big-endian unless named little-endian below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace corvane::poll {

constexpr uint16_t kAsyncPort = 1029;
constexpr uint16_t kUlbarPort = 4800;

constexpr size_t kAsyncIdentifySize = 6;
constexpr size_t kAsyncAliveSize = 30;
constexpr size_t kAsyncReplySize = 86;
constexpr size_t kAsyncReplyPorts = 16;
constexpr size_t kUlbarIdentifySize = 8;
constexpr size_t kUlbarStatusSize = 22;
constexpr size_t kUlbarMaxDatagram = 2100;
constexpr size_t kUlbarMaxEntries = 128;

constexpr uint8_t kIdentifyRequest = 0x01;
constexpr uint8_t kAsyncAliveRequest = 0x71;
constexpr uint8_t kIdentifyReply = 0x81;
constexpr uint8_t kAsyncAliveReply = 0xF1;
constexpr uint8_t kUlbarStatusRequest = 0x14;
constexpr uint8_t kUlbarStatusReply = 0x94;

// Port status values in both protocols.
constexpr uint8_t kStatusReset = 1;  // the device has reset the port
constexpr uint8_t kStatusLeave = 4;  // leave the port alone

inline uint32_t getBe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint16_t getBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint16_t getLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void putBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void putBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

struct PortStatus {
    uint16_t port = 0;  // TCP data port
    uint8_t status = 0;
};

// ---- requests (the daemon builds them, the device reads them) ----

inline std::array<uint8_t, kAsyncIdentifySize> asyncIdentifyRequest() {
    return {kIdentifyRequest, 0, 0, kAsyncIdentifySize, 0, 0};
}

// `id1`, `id2`: the identity words as the identify reply carried them.
inline std::array<uint8_t, kAsyncAliveSize> asyncAliveRequest(const uint8_t (&id1)[2], const uint8_t (&id2)[2],
                                                              uint32_t stamp) {
    std::array<uint8_t, kAsyncAliveSize> d{};
    d[0] = kAsyncAliveRequest;
    d[3] = kAsyncAliveSize;
    std::memcpy(&d[22], id1, 2);
    std::memcpy(&d[24], id2, 2);
    putBe32(&d[26], stamp);
    return d;
}

inline std::array<uint8_t, kUlbarIdentifySize> ulbarIdentifyRequest() {
    return {kIdentifyRequest, 0, 0, kUlbarIdentifySize, 0, 0, 0, 0};
}

inline std::array<uint8_t, kUlbarStatusSize> ulbarStatusRequest(uint32_t stamp, uint32_t id, uint16_t id2,
                                                                const uint8_t (&echo4)[4],
                                                                const uint8_t (&echo2)[2]) {
    std::array<uint8_t, kUlbarStatusSize> d{};
    d[0] = kUlbarStatusRequest;
    d[3] = kUlbarStatusSize;
    putBe32(&d[4], stamp);
    putBe32(&d[8], id);
    putBe16(&d[12], id2);
    std::memcpy(&d[14], echo4, 4);
    std::memcpy(&d[18], echo2, 2);
    d[20] = 0x80;
    return d;
}

enum class RequestKind { None, AsyncIdentify, AsyncAlive, UlbarIdentify, UlbarStatus };

struct Request {
    RequestKind kind = RequestKind::None;
    uint32_t stamp = 0;  // alive and status requests
};

inline Request readRequest(const uint8_t* d, size_t n) {
    if (n == kAsyncIdentifySize && d[0] == kIdentifyRequest && d[3] == kAsyncIdentifySize)
        return {RequestKind::AsyncIdentify, 0};
    if (n == kAsyncAliveSize && d[0] == kAsyncAliveRequest && d[3] == kAsyncAliveSize)
        return {RequestKind::AsyncAlive, getBe32(d + 26)};
    if (n == kUlbarIdentifySize && d[0] == kIdentifyRequest && d[3] == kUlbarIdentifySize)
        return {RequestKind::UlbarIdentify, 0};
    if (n == kUlbarStatusSize && d[0] == kUlbarStatusRequest && d[3] == kUlbarStatusSize)
        return {RequestKind::UlbarStatus, getBe32(d + 4)};
    return {};
}

// ---- async-server replies (86 bytes) ----

struct AsyncReply {
    bool identify = false;      // 0x81; else an alive reply (0xF1)
    uint8_t id1[2] = {};        // bytes 10, 11
    uint8_t id2[2] = {};        // bytes 12, 13
    uint8_t version[3] = {};    // identify: major, minor, third (bytes 25, 24, 23)
    uint32_t stamp = 0;         // alive: the request's time stamp, echoed
    PortStatus ports[kAsyncReplyPorts] = {};  // alive
};

inline std::vector<uint8_t> buildAsyncReply(const AsyncReply& r) {
    std::vector<uint8_t> d(kAsyncReplySize, 0);
    d[0] = r.identify ? kIdentifyReply : kAsyncAliveReply;
    d[3] = kAsyncReplySize;
    std::memcpy(&d[10], r.id1, 2);
    std::memcpy(&d[12], r.id2, 2);
    if (r.identify) {
        d[25] = r.version[0];
        d[24] = r.version[1];
        d[23] = r.version[2];
        return d;
    }
    putBe32(&d[18], r.stamp);
    for (size_t k = 0; k < kAsyncReplyPorts; ++k) {
        putBe16(&d[22 + 2 * k], r.ports[k].port);
        d[54 + k] = r.ports[k].status;
    }
    return d;
}

enum class ReadResult { Ok, WrongSize, Malformed };

// `n` is the datagram's real size (recvfrom with MSG_TRUNC may report more
// than was stored; nothing past kAsyncReplySize is read then).
inline ReadResult readAsyncReply(const uint8_t* d, size_t n, AsyncReply& r) {
    if (n != kAsyncReplySize) return ReadResult::WrongSize;
    if ((d[0] != kIdentifyReply && d[0] != kAsyncAliveReply) || d[3] != kAsyncReplySize || d[1] || d[2] || d[4] ||
        d[5])
        return ReadResult::Malformed;
    r = AsyncReply{};
    r.identify = d[0] == kIdentifyReply;
    std::memcpy(r.id1, d + 10, 2);
    std::memcpy(r.id2, d + 12, 2);
    r.version[0] = d[25];
    r.version[1] = d[24];
    r.version[2] = d[23];
    r.stamp = getBe32(d + 18);
    for (size_t k = 0; k < kAsyncReplyPorts; ++k) r.ports[k] = PortStatus{getBe16(d + 22 + 2 * k), d[54 + k]};
    return ReadResult::Ok;
}

// ---- Ulbar replies ----

struct UlbarReply {
    bool identify = false;   // 0x81; any other type is handled as a status reply
    uint32_t stamp = 0;      // status: the request's time stamp, echoed
    uint32_t id = 0;
    uint16_t id2 = 0;
    uint8_t echo4[4] = {};   // identify: echoed back in status requests
    uint8_t echo2[2] = {};
    size_t count = 0;        // status: entries whose status byte lies inside the datagram, at most 128
    PortStatus ports[kUlbarMaxEntries] = {};
};

inline std::vector<uint8_t> buildUlbarIdentifyReply(uint32_t id, uint16_t id2, const uint8_t (&echo4)[4],
                                                    const uint8_t (&echo2)[2]) {
    std::vector<uint8_t> d(24, 0);
    d[0] = kIdentifyReply;
    d[3] = 24;
    putBe32(&d[8], id);
    putBe16(&d[12], id2);
    std::memcpy(&d[14], echo4, 4);
    std::memcpy(&d[18], echo2, 2);
    return d;
}

inline std::vector<uint8_t> buildUlbarStatusReply(uint32_t stamp, uint32_t id, uint16_t id2,
                                                  const std::vector<PortStatus>& ports) {
    // Entry k ends at byte 37 + 16k; the length is 8 plus a multiple of 16.
    size_t size = 24 + 16 * ports.size();
    std::vector<uint8_t> d(size, 0);
    d[0] = kUlbarStatusReply;
    putBe16(&d[2], static_cast<uint16_t>(size));
    putBe32(&d[4], stamp);
    putBe32(&d[8], id);
    putBe16(&d[12], id2);
    putLe16(&d[20], static_cast<uint16_t>(ports.size()));
    for (size_t k = 0; k < ports.size(); ++k) {
        putLe16(&d[34 + 16 * k], ports[k].port);
        d[37 + 16 * k] = ports[k].status;
    }
    return d;
}

// `n` is the datagram's real size; a datagram larger than the buffer it was
// received into (`stored`) is malformed.
inline ReadResult readUlbarReply(const uint8_t* d, size_t n, size_t stored, UlbarReply& r) {
    if (n > stored || n < 24 || (n - 8) % 16 != 0) return ReadResult::WrongSize;
    if (d[0] == kIdentifyReply) {
        if (d[2] != 0 || (d[3] != 24 && d[3] != 40)) return ReadResult::Malformed;
    } else if (d[0] == kUlbarStatusReply) {
        if (d[3] < 8 || (d[3] - 8) % 16 != 0) return ReadResult::Malformed;
    }
    if (d[1] != 0) return ReadResult::Malformed;
    r.identify = d[0] == kIdentifyReply;
    r.stamp = getBe32(d + 4);
    r.id = getBe32(d + 8);
    r.id2 = getBe16(d + 12);
    std::memcpy(r.echo4, d + 14, 4);
    std::memcpy(r.echo2, d + 18, 2);
    r.count = 0;
    if (r.identify) return ReadResult::Ok;
    size_t count = getLe16(d + 20);
    if (count > kUlbarMaxEntries) count = kUlbarMaxEntries;
    size_t inside = n > 37 ? (n - 37 - 1) / 16 + 1 : 0;
    if (count > inside) count = inside;
    for (size_t k = 0; k < count; ++k) r.ports[k] = PortStatus{getLe16(d + 34 + 16 * k), d[37 + 16 * k]};
    r.count = count;
    return ReadResult::Ok;
}

}  // namespace corvane::poll
