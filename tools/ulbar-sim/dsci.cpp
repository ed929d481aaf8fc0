/*
 * Answers the DSCI search protocol on UDP port 4800 for one device, replying to search and
 * information requests and refusing other device requests. bind opens a socket on the device
 * address, one on the broadcast address and a timer; both sockets feed receive, which uses answer
 * to build a reply and send to apply the configured Behaviour. Replies under the Delay behaviour
 * wait in pending_ and leave when the timer fires. The control socket's dsci and dscistats lines
 * reach command, which sets the search or information behaviour or reports the counters.
 */
#include "dsci.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "sim.h"

namespace ulbarsim {

namespace {

constexpr uint16_t kDsciPort = 4800;
constexpr size_t kMaxDatagram = 2048;
// An information reply never exceeds this many bytes in all, because infoReply caps its payload at
// 536 - 20 = 516.
constexpr size_t kInfoReplyLimit = 536;
// Bytes ahead of the key/value lines of the information text.
constexpr char kInfoPrefix[] = "ULB1";

// Monotonic milliseconds, so delayed replies are unaffected by changes to the wall clock.
uint64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Byte 0 is the reply code and bytes 2 and 3 the length of the whole datagram, high byte first. It
// reads d.size(), so it must run after the final resize, as send does again for Long.
void header(std::vector<uint8_t>& d, uint8_t code) {
    d[0] = code;
    d[2] = static_cast<uint8_t>(d.size() >> 8);
    d[3] = static_cast<uint8_t>(d.size());
}

// Every device binds its own socket to the broadcast address on the same port, which SO_REUSEADDR
// on each of them permits. SO_BROADCAST is what lets the Broadcast behaviour send a reply to
// 255.255.255.255.
UniqueFd udpSocket(in_addr_t address, std::string& err) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int on = 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = address;
    at.sin_port = htons(kDsciPort);
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) < 0) {
        err = "cannot bind UDP " + addressText(address) + ":" + std::to_string(kDsciPort) + ": " + strerror(errno);
        return UniqueFd();
    }
    return fd;
}

}  // namespace

bool isDsciCommand(const std::string& word) { return word == "dsci" || word == "dscistats"; }

DsciResponder::DsciResponder(Simulator& sim, const Device& device)
    : sim_(sim), device_(device), broadcastHandler_([this](uint32_t) { receive(broadcast_.get()); }),
      timerHandler_([this](uint32_t) { onTimer(); }) {
    const DsciIdentity& id = sim.config().dsci;
    // Class and model code are stored low byte first, so class 0x01020304 becomes 04 03 02 01.
    // Bytes 8 to 11 hold the device address in network order, which makes each device's identity
    // distinct.
    for (int i = 0; i < 4; ++i) identity_[i] = static_cast<uint8_t>(id.deviceClass >> (8 * i));
    identity_[4] = static_cast<uint8_t>(id.modelCode);
    identity_[5] = static_cast<uint8_t>(id.modelCode >> 8);
    // A locally administered MAC address made from the device address.
    identity_[6] = 0x02;
    identity_[7] = 0x55;
    memcpy(&identity_[8], &device.address, 4);
}

// One socket on the device address for requests to the device, one on the
// limited broadcast address for the search: a socket bound to a unicast
// address never sees broadcasts.
bool DsciResponder::bind(std::string& err) {
    unicast_ = udpSocket(device_.address, err);
    if (!unicast_) return false;
    broadcast_ = udpSocket(htonl(INADDR_BROADCAST), err);
    if (!broadcast_) return false;
    // The timer sends replies held back by the Delay behaviour.
    timer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timer_) {
        err = std::string("timerfd: ") + strerror(errno);
        return false;
    }
    unicastWatch_.emplace(sim_.loop(), unicast_.get(), *this);
    unicastWatch_->set(EPOLLIN);
    broadcastWatch_.emplace(sim_.loop(), broadcast_.get(), broadcastHandler_);
    broadcastWatch_->set(EPOLLIN);
    timerWatch_.emplace(sim_.loop(), timer_.get(), timerHandler_);
    timerWatch_->set(EPOLLIN);
    return true;
}

void DsciResponder::onEvents(uint32_t) { receive(unicast_.get()); }

void DsciResponder::receive(int fd) {
    // Takes at most 64 datagrams per wake-up, and the batch ends when recvfrom has nothing left.
    // Replies always leave through the unicast socket, so a search answered on the broadcast
    // socket still comes from the device address.
    for (int i = 0; i < 64; ++i) {
        uint8_t buf[kMaxDatagram];
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n < 0) return;
        const Behaviour* how = nullptr;
        auto reply = answer(buf, static_cast<size_t>(n), how);
        if (!reply) {
            invalid_++;
            continue;
        }
        sim_.log([&] { return "dsci " + addressText(device_.address) + ": request " + std::to_string(buf[0]) +
                              " from " + addressText(peer.sin_addr.s_addr); });
        send(*how, std::move(*reply), peer);
    }
}

std::optional<std::vector<uint8_t>> DsciResponder::answer(const uint8_t* req, size_t n, const Behaviour*& how) {
    // Static, so the pointer handed back through how stays valid after answer returns.
    static const Behaviour plain;
    // Requests shorter than 8 bytes are never answered. Code 1 is the search and needs nothing
    // more. Every other code must be at least 20 bytes long and carry this device's 12 identity
    // bytes at offset 8, so requests meant for another device are counted as invalid.
    if (n < 8) return std::nullopt;
    if (req[0] == 1) {
        searches_++;
        how = &search_;
        return searchReply();
    }
    // Device requests carry the device part of the search reply unchanged.
    if (n < 20 || memcmp(req + 8, identity_, sizeof identity_) != 0) return std::nullopt;
    if (req[0] == 3) {
        infos_++;
        how = &info_;
        return infoReply(req);
    }
    others_++;
    how = &plain;
    // Any other code gets a 20-byte reply that keeps the request's code unchanged, sets status
    // byte 1 and echoes the identity back.
    std::vector<uint8_t> refused(20, 0);
    header(refused, req[0]);
    refused[1] = 1;
    memcpy(&refused[8], identity_, sizeof identity_);
    return refused;
}

std::vector<uint8_t> DsciResponder::searchReply() const {
    // The reply is 24 bytes: code 0x81, length 24, the identity at offset 8 and the device address
    // at offset 20.
    std::vector<uint8_t> d(24, 0);
    header(d, 0x81);
    memcpy(&d[8], identity_, sizeof identity_);
    memcpy(&d[20], &device_.address, 4);
    return d;
}

std::vector<uint8_t> DsciResponder::infoReply(const uint8_t* req) const {
    const DsciIdentity& id = sim_.config().dsci;
    // A configured count of 0 or more is reported as it stands, and -1 reports the device's own
    // number of ports.
    const int ports = id.ports >= 0 ? id.ports : static_cast<int>(device_.ports.size());
    // "ModelName" ahead of "Model": a reader must match whole keys.
    const std::string text = std::string(kInfoPrefix) + "ModelName=Simulated " + id.model + "\nModel=" + id.model +
                             "\n3GDrvPort=" + std::to_string(ports) + "\nFirmware=3.41.2\n";
    // The payload is a 3-byte head plus the text, capped at 516. A 100-byte text gives length 103
    // and a 123-byte datagram. Bytes 20 and 21 hold the length low byte first and byte 22 the
    // prefix length 4, and text beyond the cap is cut off.
    const size_t length = std::min<size_t>(3 + text.size(), kInfoReplyLimit - 20);
    std::vector<uint8_t> d(20 + length, 0);
    header(d, static_cast<uint8_t>(0x80 | req[0]));
    memcpy(&d[8], identity_, sizeof identity_);
    d[20] = static_cast<uint8_t>(length);
    d[21] = static_cast<uint8_t>(length >> 8);
    d[22] = sizeof kInfoPrefix - 1;
    memcpy(&d[23], text.data(), length - 3);
    return d;
}

void DsciResponder::send(const Behaviour& how, std::vector<uint8_t> reply, sockaddr_in peer) {
    // Ok, Status, Long, Short and Broadcast send at once through the unicast socket, changed as
    // below. Silent sends nothing, and Delay queues the reply.
    switch (how.fault) {
        case Fault::Ok: break;
        case Fault::Silent: return;
        case Fault::Status: reply[1] = static_cast<uint8_t>(how.value); break;
        case Fault::Long:
            // Longer than any reader's buffer, its length fields claiming all of it.
            reply.resize(reply.size() + 600, 'x');
            // The header and, for the information reply, its own length field both count the 600
            // filler bytes.
            header(reply, reply[0]);
            if (&how == &info_) {
                reply[20] = static_cast<uint8_t>(reply.size() - 20);
                reply[21] = static_cast<uint8_t>((reply.size() - 20) >> 8);
            }
            break;
        // The 24-byte search reply shrinks to 20 bytes and loses the address. A longer information
        // reply keeps 22 bytes, which include its length field but no text.
        case Fault::Short: reply.resize(reply.size() > 24 ? 22 : 20); break;
        case Fault::Broadcast: peer.sin_addr.s_addr = htonl(INADDR_BROADCAST); break;
        case Fault::Delay:
            // Delayed replies are queued in arrival order, and the timer is armed for the front
            // entry.
            pending_.push_back({nowMs() + how.value, peer, std::move(reply)});
            armTimer();
            return;
    }
    sendto(unicast_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
}

void DsciResponder::armTimer() {
    if (pending_.empty()) return;
    const uint64_t now = nowMs(), due = pending_.front().dueMs;
    // A reply that is already due waits 1 ms, because a zero it_value would disarm the timer
    // instead of firing it.
    const uint64_t wait = due > now ? due - now : 1;
    itimerspec timer{};
    timer.it_value.tv_sec = static_cast<time_t>(wait / 1000);
    timer.it_value.tv_nsec = static_cast<long>(wait % 1000) * 1000000;
    timerfd_settime(timer_.get(), 0, &timer, nullptr);
}

void DsciResponder::onTimer() {
    uint64_t expirations;
    // Reads until the nonblocking timer has nothing left, which clears its readiness.
    while (read(timer_.get(), &expirations, sizeof expirations) > 0) {
    }
    const uint64_t now = nowMs();
    // Sends every due entry from the front, then arms the timer for what remains.
    while (!pending_.empty() && pending_.front().dueMs <= now) {
        Pending p = std::move(pending_.front());
        pending_.pop_front();
        sendto(unicast_.get(), p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<sockaddr*>(&p.peer), sizeof p.peer);
    }
    armTimer();
}

std::string DsciResponder::command(const std::vector<std::string>& words) {
    // dscistats takes the address word and nothing else.
    if (words[0] == "dscistats" && words.size() == 2) {
        return "ok search=" + std::to_string(searches_) + " info=" + std::to_string(infos_) +
               " other=" + std::to_string(others_) + " invalid=" + std::to_string(invalid_);
    }
    if (words[0] != "dsci" || words.size() < 4 || (words[2] != "search" && words[2] != "info"))
        return "error usage: dsci ADDR search|info ok|silent|status N|delay MS|long|short|broadcast";
    Behaviour b;
    const std::string& what = words[3];
    const bool withValue = what == "status" || what == "delay";
    if (words.size() != (withValue ? 5u : 4u)) return "error " + what + (withValue ? " wants a number" : " takes no number");
    if (withValue) {
        auto v = parseNumber(words[4]);
        // A status fits in one byte, so the limit is 255, and delays are limited to 60000 ms.
        if (!v || *v > (what == "status" ? 255u : 60000u)) return "error " + what + " out of range";
        b.value = static_cast<uint32_t>(*v);
        b.fault = what == "status" ? Fault::Status : Fault::Delay;
    } else if (what == "ok") b.fault = Fault::Ok;
    else if (what == "silent") b.fault = Fault::Silent;
    else if (what == "long") b.fault = Fault::Long;
    else if (what == "short") b.fault = Fault::Short;
    else if (what == "broadcast") b.fault = Fault::Broadcast;
    else return "error unknown dsci behaviour " + what;
    (words[2] == "search" ? search_ : info_) = b;
    return "ok";
}

}  // namespace ulbarsim
