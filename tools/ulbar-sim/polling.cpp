/*
 * Plays one device's side of the UDP polling protocol the config selects, async or Ulbar, on a
 * socket bound to the device's address. onEvents reads datagrams, answer() matches each against
 * the active protocol and builds the identify or status reply, and the reply goes back to the
 * sender. Control commands change the state those replies read: per-port reset and leave flags,
 * silence, stale stamps, malformation and identity. They can also send raw bytes to the last peer
 * and report request counters.
 */
#include "polling.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "sim.h"

namespace ulbarsim {

namespace {

using namespace corvane::poll;

constexpr size_t kMaxDatagram = kUlbarMaxDatagram;
// Firmware version the async-server identify reply reports: 3.41.2.
constexpr uint8_t kVersionMajor = 3, kVersionMinor = 0x41, kVersionThird = 2;
// Invented model identity, per device completed by the low address bytes.
constexpr uint32_t kAsyncModelWord = 0x5A31;
constexpr uint32_t kUlbarIdentityBase = 0x55000000;
constexpr uint32_t kUlbarModelCode = 0x0B17;

std::optional<std::vector<uint8_t>> parseHex(const std::string& text) {
    // Rejects empty text, an odd digit count, and more bytes than one datagram holds. Each pair of
    // digits goes to parseNumber with a 0x prefix, so "0aff" gives 0a ff.
    if (text.empty() || text.size() % 2 || text.size() / 2 > kMaxDatagram) return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        auto v = parseNumber("0x" + text.substr(i, 2));
        if (!v) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(*v));
    }
    return bytes;
}

std::optional<bool> parseOnOff(const std::string& word) {
    if (word == "on") return true;
    if (word == "off") return false;
    return std::nullopt;
}

}  // namespace

bool isPollCommand(const std::string& word) {
    for (const char* name : {"reset", "leave", "silent", "identity", "stale", "malformed", "send-raw", "pollstats"}) {
        if (word == name) return true;
    }
    return false;
}

PollResponder::PollResponder(Simulator& sim, const Device& device)
    : sim_(sim), device_(device), async_(sim.config().poll == PollProtocol::Async),
      reset_(device.ports.size(), Reset::Off), leave_(device.ports.size(), false) {
    uint32_t low = ntohl(device.address) & 0xFFFF;
    id1_ = async_ ? kAsyncModelWord : kUlbarIdentityBase | low;
    id2_ = async_ ? low : kUlbarModelCode;
}

bool PollResponder::bind(std::string& err) {
    uint16_t port = async_ ? kAsyncPollPort : kUlbarPollPort;
    fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = device_.address;
    addr.sin_port = htons(port);
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        err = "cannot bind UDP " + addressText(device_.address) + ":" + std::to_string(port) + ": " + strerror(errno);
        return false;
    }
    watch_.emplace(sim_.loop(), fd_.get(), *this);
    watch_->set(EPOLLIN);
    return true;
}

void PollResponder::onEvents(uint32_t) {
    // Reads at most 64 datagrams per wake. The watch is level-triggered, so any datagrams left
    // over wake the loop again.
    for (int i = 0; i < 64; ++i) {
        uint8_t buf[kMaxDatagram];
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(fd_.get(), buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n < 0) return;
        // The peer is kept even when its datagram turns out invalid, so send-raw targets whoever
        // sent last.
        lastPeer_ = peer;
        // MSG_TRUNC reports the real size, so an oversized datagram is not
        // mistaken for a well-formed one cut to fit.
        auto reply = static_cast<size_t>(n) <= sizeof buf ? answer(buf, static_cast<size_t>(n)) : std::nullopt;
        if (!reply) {
            invalid_++;
            continue;
        }
        // In silent mode requests are still counted but nothing is sent. Send errors are ignored.
        if (silent_ || reply->empty()) continue;
        sendto(fd_.get(), reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
}

std::optional<std::vector<uint8_t>> PollResponder::answer(const uint8_t* req, size_t n) {
    std::vector<uint8_t> reply;
    Request r = readRequest(req, n);
    // A request of the other protocol falls through to nullopt and is counted as invalid.
    if (async_ && r.kind == RequestKind::AsyncIdentify) {
        asyncIdentify_++;
        reply = asyncReply(true, 0);
    } else if (async_ && r.kind == RequestKind::AsyncAlive) {
        asyncAlive_++;
        reply = asyncReply(false, echoedStamp(r.stamp));
    } else if (!async_ && r.kind == RequestKind::UlbarIdentify) {
        ulbarIdentify_++;
        reply = ulbarIdentifyReply();
    } else if (!async_ && r.kind == RequestKind::UlbarStatus) {
        ulbarStatus_++;
        reply = ulbarStatusReply(echoedStamp(r.stamp));
    } else {
        return std::nullopt;
    }
    // Malformation is applied after counting. Truncate drops the last byte, and Length flips the
    // low bit of byte 3.
    if (malformed_ == Malformed::Truncate) reply.pop_back();
    if (malformed_ == Malformed::Length) reply[3] ^= 0x01;
    return reply;
}

// With `stale` on, the time stamp of the request before this one is echoed.
uint32_t PollResponder::echoedStamp(uint32_t stamp) {
    // With stale on and no earlier stamp, the echo is stamp - 1: stamps 10 then 11 echo 9 then 10.
    // The previous stamp is tracked even while stale is off.
    uint32_t echoed = stale_ ? previousStamp_.value_or(stamp - 1) : stamp;
    previousStamp_ = stamp;
    return echoed;
}

uint8_t PollResponder::portStatus(size_t index) {
    // Leave takes precedence over reset. Once reports the reset on one reply and then reverts to
    // Off; Always reports it on every reply. In async mode ports past kAsyncReplyPorts are never
    // queried, so a Once on them stays pending.
    if (leave_[index]) return 4;
    if (reset_[index] == Reset::Off) return 0;
    if (reset_[index] == Reset::Once) reset_[index] = Reset::Off;
    return 1;
}

std::vector<uint8_t> PollResponder::asyncReply(bool identify, uint32_t stamp) {
    AsyncReply r;
    r.identify = identify;
    // Both identity words are cut to 16 bits. Identify replies carry the version; alive replies
    // carry the echoed stamp and the status of the first kAsyncReplyPorts ports.
    putBe16(r.id1, static_cast<uint16_t>(id1_));
    putBe16(r.id2, static_cast<uint16_t>(id2_));
    if (identify) {
        r.version[0] = kVersionMajor;
        r.version[1] = kVersionMinor;
        r.version[2] = kVersionThird;
        return buildAsyncReply(r);
    }
    r.stamp = stamp;
    for (size_t k = 0; k < kAsyncReplyPorts && k < device_.ports.size(); ++k)
        r.ports[k] = PortStatus{static_cast<uint16_t>(device_.ports[k]->tcpPort()), portStatus(k)};
    return buildAsyncReply(r);
}

std::vector<uint8_t> PollResponder::ulbarIdentifyReply() const {
    // Bytes 14..19 (echoed back in status requests) carry a locally
    // administered MAC address made from the device address; 20..23 the address.
    uint8_t echo4[4] = {0x02, 0x55};
    std::memcpy(&echo4[2], &device_.address, 2);
    uint8_t echo2[2];
    std::memcpy(echo2, reinterpret_cast<const uint8_t*>(&device_.address) + 2, 2);
    std::vector<uint8_t> d = buildUlbarIdentifyReply(id1_, static_cast<uint16_t>(id2_), echo4, echo2);
    std::memcpy(&d[20], &device_.address, 4);
    return d;
}

std::vector<uint8_t> PollResponder::ulbarStatusReply(uint32_t stamp) {
    std::vector<PortStatus> ports;
    // Every port is listed and each goes through portStatus, so this reply uses up any pending
    // Once resets.
    for (size_t k = 0; k < device_.ports.size(); ++k)
        ports.push_back(PortStatus{static_cast<uint16_t>(device_.ports[k]->tcpPort()), portStatus(k)});
    return buildUlbarStatusReply(stamp, id1_, static_cast<uint16_t>(id2_), ports);
}

std::string PollResponder::portCommand(const std::vector<std::string>& words) {
    // words[1], the address, is not used here; words[2] is the port index and words[3] the
    // setting.
    auto index = parseNumber(words[2]);
    if (!index || *index >= reset_.size()) return "error no port " + words[2];
    if (words[0] == "leave") {
        auto on = parseOnOff(words[3]);
        if (!on) return "error leave wants on|off";
        leave_[*index] = *on;
        return "ok";
    }
    if (words[3] == "once") reset_[*index] = Reset::Once;
    else if (words[3] == "always") reset_[*index] = Reset::Always;
    else if (words[3] == "off") reset_[*index] = Reset::Off;
    else return "error reset wants once|always|off";
    return "ok";
}

std::string PollResponder::command(const std::vector<std::string>& words) {
    const std::string& cmd = words[0];
    // Each command needs its exact word count, address included. Any other shape ends in the
    // bad-arguments answer.
    if ((cmd == "reset" || cmd == "leave") && words.size() == 4) return portCommand(words);
    if ((cmd == "silent" || cmd == "stale") && words.size() == 3) {
        auto on = parseOnOff(words[2]);
        if (!on) return "error " + cmd + " wants on|off";
        (cmd == "silent" ? silent_ : stale_) = *on;
        return "ok";
    }
    if (cmd == "malformed" && words.size() == 3) {
        if (words[2] == "truncate") malformed_ = Malformed::Truncate;
        else if (words[2] == "length") malformed_ = Malformed::Length;
        else if (words[2] == "off") malformed_ = Malformed::Off;
        else return "error malformed wants truncate|length|off";
        return "ok";
    }
    if (cmd == "identity" && words.size() == 4) {
        auto id1 = parseNumber(words[2]), id2 = parseNumber(words[3]);
        // Async identity words are 16 bits each; Ulbar allows a 32-bit first value.
        uint64_t max1 = async_ ? 0xFFFF : 0xFFFFFFFF;
        if (!id1 || !id2 || *id1 > max1 || *id2 > 0xFFFF) return "error identity out of range";
        id1_ = static_cast<uint32_t>(*id1);
        id2_ = static_cast<uint32_t>(*id2);
        return "ok";
    }
    if (cmd == "send-raw" && words.size() == 3) {
        auto bytes = parseHex(words[2]);
        if (!bytes) return "error send-raw wants an even number of hex digits";
        // send-raw needs an earlier datagram to know where to send. The bytes go out as given,
        // unaffected by silent or malformed.
        if (!lastPeer_) return "error no polling request received yet";
        sendto(fd_.get(), bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&*lastPeer_),
               sizeof *lastPeer_);
        return "ok";
    }
    if (cmd == "pollstats" && words.size() == 2) {
        return "ok async_identify=" + std::to_string(asyncIdentify_) + " async_alive=" + std::to_string(asyncAlive_) +
               " ulbar_identify=" + std::to_string(ulbarIdentify_) + " ulbar_status=" + std::to_string(ulbarStatus_) +
               " invalid=" + std::to_string(invalid_);
    }
    return "error bad arguments for " + cmd;
}

}  // namespace ulbarsim
