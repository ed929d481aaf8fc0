/*
 * Carries DSCI requests over IPv4. dsc_ListInterfaces fills the shared address list, and
 * dsc_OpenInterfaceSockets turns each address into a send/receive socket pair. dsc_BroadcastSend
 * sends one search request from every pair, and dsc_BroadcastReceive hands back one distinct reply
 * per call until the time limit passes or the search is cancelled. For a single device,
 * dsc_SetPeer, dsc_Connect, dsc_Exchange (built on dsc_Send and dsc_Receive) and dsc_Disconnect
 * run in that order over UDP or TCP. dsc_PublicResult translates the internal result codes for
 * callers.
 */
#include "DscTransport.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "AppLog.h"

namespace corvane::search {

namespace {

// Eleven attempts make ten pauses, so a bind gives up after about 500 ms of waiting.
constexpr int kBindAttempts = 11;
constexpr auto kBindPause = std::chrono::milliseconds(50);

// Closes only a valid descriptor and leaves fd at -1 either way, so calling it twice, or on a
// socket never opened, does nothing more.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A UDP socket with SO_REUSEADDR and SO_BROADCAST, or -1.
int searchSocket() {
    // SOCK_CLOEXEC keeps the descriptor out of programs started with exec. If either option cannot
    // be set, the socket is closed and -1 returned: SO_REUSEADDR lets the receive socket share the
    // send socket's port, and SO_BROADCAST allows sending to a broadcast address.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0))
        closeFd(fd);
    return fd;
}

// Binds with up to 11 attempts 50 ms apart: an address that has just been
// added may not be usable at once.
bool bindWithRetries(int fd, in_addr_t address, uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = address;
    // `port` is already in network byte order. The send socket passes 0 so the kernel picks a
    // port, and the receive socket passes the port read back by getsockname unchanged.
    at.sin_port = port;
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kBindPause);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return true;
    }
    logLine(strprintf("dsc: cannot bind %s: %s; address left out", inet_ntoa(at.sin_addr), strerror(errno)),
            LogLevel::Error);
    return false;
}

// Sizes are compared first, so std::equal never reads past the n bytes at b.
bool sameReply(const std::vector<uint8_t>& a, const uint8_t* b, size_t n) {
    return a.size() == n && std::equal(a.begin(), a.end(), b);
}

}  // namespace

uint32_t dsc_NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Only the low 32 bits are kept, so the value wraps about every 49.7 days. Callers subtract as
    // uint32_t, which still gives the right span across a wrap: start 0xFFFFFF00 and now
    // 0x00000100 give 0x200, 512 ms.
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

std::vector<in_addr_t>& dsc_LocalAddresses() {
    // Function-local static shared by dsc_ListInterfaces, which fills it, and
    // dsc_OpenInterfaceSockets, which reads it, so the list must be built before sockets are
    // opened.
    static std::vector<in_addr_t> addresses;
    return addresses;
}

bool dsc_ListInterfaces() {
    auto& list = dsc_LocalAddresses();
    // Cleared first, so a failed or empty scan leaves no stale addresses behind.
    list.clear();
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) {
        logLine(strprintf("getifaddrs: %s", strerror(errno)), LogLevel::Error);
        return false;
    }
    bool ok = true;
    for (ifaddrs* ifa = all; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        if (sin->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) continue;
        list.push_back(sin->sin_addr.s_addr);
        // Going over kDscMaxAddresses (383) empties the whole list rather than keeping part of it,
        // and the function returns false.
        if (list.size() > kDscMaxAddresses) {
            logLine("Error: Too many interfaces", LogLevel::Error);
            list.clear();
            ok = false;
            break;
        }
        char host[NI_MAXHOST];
        // Only for the log: a getnameinfo failure is reported but does not drop the address.
        int rc = getnameinfo(ifa->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST);
        logLine(rc == 0 ? strprintf("Found address: <%s>", host) : strprintf("getnameinfo() failed: %s", gai_strerror(rc)));
    }
    freeifaddrs(all);
    // False also when the scan worked but found no address besides 127.0.0.1.
    return ok && !list.empty();
}

// Stops adding once kDscMaxPairs pairs exist. An address whose bind fails is skipped and the rest
// go on. A failure to create a socket or read its port closes every pair opened so far and returns
// kDscSocketFailure. kDscOk comes back even when no pair could be opened; dsc_BroadcastSend then
// reports the empty table.
int dsc_OpenInterfaceSockets(DscInterfaceTable& table) {
    for (in_addr_t address : dsc_LocalAddresses()) {
        if (table.pairs.size() >= kDscMaxPairs) break;
        DscInterfacePair pair;
        pair.localAddress = address;
        pair.sendSocket = searchSocket();
        if (pair.sendSocket < 0) {
            dsc_CloseInterfaceSockets(table);
            return kDscSocketFailure;
        }
        // Port 0 gives the send socket a kernel-chosen ephemeral port, which getsockname below
        // reads.
        if (!bindWithRetries(pair.sendSocket, address, 0)) {
            closeFd(pair.sendSocket);
            continue;
        }
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        if (getsockname(pair.sendSocket, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
            logLine(strprintf("Error: @ %d: %s", 523, strerror(errno)), LogLevel::Error);
            closeFd(pair.sendSocket);
            dsc_CloseInterfaceSockets(table);
            return kDscSocketFailure;
        }
        pair.receiveSocket = searchSocket();
        if (pair.receiveSocket < 0) {
            closeFd(pair.sendSocket);
            dsc_CloseInterfaceSockets(table);
            return kDscSocketFailure;
        }
        if (!bindWithRetries(pair.receiveSocket, htonl(INADDR_ANY), bound.sin_port)) {
            closeFd(pair.sendSocket);
            closeFd(pair.receiveSocket);
            continue;
        }
        table.pairs.push_back(pair);
    }
    // One empty reply history per opened pair, indexed like pairs, so a freshly opened table
    // starts with nothing heard.
    table.heard.assign(table.pairs.size(), {});
    return kDscOk;
}

// Leaves the table empty and reusable: every descriptor is set to -1 before the vectors are
// cleared.
void dsc_CloseInterfaceSockets(DscInterfaceTable& table) {
    for (auto& pair : table.pairs) {
        closeFd(pair.sendSocket);
        closeFd(pair.receiveSocket);
    }
    table.pairs.clear();
    table.heard.clear();
}

// Sends from every pair to `target` on port 4800 and succeeds if any one send went out. With 3
// pairs and 2 failures the result is kDscOk; only an empty table or every send failing gives
// kDscSocketFailure.
int dsc_BroadcastSend(DscInterfaceTable& table, in_addr_t target, const uint8_t* request, size_t length) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = target;
    to.sin_port = htons(kDscPort);
    size_t failed = 0;
    for (const auto& pair : table.pairs) {
        if (sendto(pair.sendSocket, request, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
            logLine(strprintf("dsc: search request from %s not sent: %s",
                              inet_ntoa(in_addr{pair.localAddress}), strerror(errno)), LogLevel::Error);
            ++failed;
        }
    }
    return table.pairs.empty() || failed == table.pairs.size() ? kDscSocketFailure : kDscOk;
}

// A unicast answer to a pair's port lands on its sendSocket (bound to the
// local address), a broadcast one on its receiveSocket, so both are read.
int dsc_BroadcastReceive(DscInterfaceTable& table, uint8_t (&reply)[kDscSearchReplySize], in_addr_t& sender,
                         const DscSettings& settings) {
    // Start of the whole wait: the limit counts from here, not from the last datagram.
    const uint32_t start = dsc_NowMs();
    std::vector<pollfd> fds;
    for (const auto& pair : table.pairs) {
        // Two entries per pair in pair order, so fds[i] belongs to pair i / 2.
        fds.push_back({pair.sendSocket, POLLIN, 0});
        fds.push_back({pair.receiveSocket, POLLIN, 0});
    }
    // heard persists over successive calls on the same table, so a reply already returned in this
    // search is not returned again.
    table.heard.resize(table.pairs.size());
    for (;;) {
        if (settings.cancelCallback && settings.cancelCallback(255, 0, 0, settings.callbackArg) == 0)
            return kDscCancelled;
        // The 1 ms poll checks the cancel callback and the time limit about once per millisecond.
        // On EINTR, ready is negative, no descriptor is read, and the loop goes round again.
        int ready = ::poll(fds.data(), fds.size(), 1);
        if (ready < 0 && errno != EINTR) return kDscSocketFailure;
        for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            uint8_t buf[kDscSearchReplySize];
            // MSG_DONTWAIT means a socket that has nothing to read gives EAGAIN, which is skipped
            // below, instead of blocking the whole wait.
            ssize_t n = recvfrom(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) {
                if (errno == EMSGSIZE || errno == ECONNRESET || errno == EAGAIN || errno == EINTR) continue;
                return kDscSocketFailure;
            }
            // A short reply has no complete device record; a failing device
            // (non-zero status) is passed over and the wait goes on.
            if (static_cast<size_t>(n) < kDscSearchReplySize || buf[1] != 0) continue;
            auto& heard = table.heard[i / 2];
            // The key is the reply bytes followed by the sender's four address bytes, so identical
            // bytes from two devices count as two replies.
            std::vector<uint8_t> key(buf, buf + n);
            key.insert(key.end(), reinterpret_cast<uint8_t*>(&from.sin_addr.s_addr),
                       reinterpret_cast<uint8_t*>(&from.sin_addr.s_addr) + 4);
            if (std::any_of(heard.begin(), heard.end(), [&](const auto& h) { return sameReply(h, key.data(), key.size()); }))
                continue;
            heard.push_back(std::move(key));
            // Only this one reply is returned; other ready descriptors are read on later calls.
            std::memcpy(reply, buf, sizeof reply);
            sender = from.sin_addr.s_addr;
            return kDscOk;
        }
        // Unsigned subtraction keeps the elapsed time right across a wrap of dsc_NowMs.
        if (static_cast<uint32_t>(dsc_NowMs() - start) > static_cast<uint32_t>(settings.timeoutMs)) return kDscTimedOut;
    }
}

// Text wins over `address` when given. Success is 0, not kDscOk; text that will not parse, or a
// zero address, gives kDscUnknownKind. The port stays 0 here and is set by dsc_Connect.
int dsc_SetPeer(DscConnection& conn, const char* text, in_addr_t address) {
    conn.peer = {};
    conn.peer.sin_family = AF_INET;
    if (text != nullptr) {
        if (inet_pton(AF_INET, text, &conn.peer.sin_addr) != 1) return kDscUnknownKind;
        return 0;
    }
    if (address == 0) return kDscUnknownKind;
    conn.peer.sin_addr.s_addr = address;
    return 0;
}

int dsc_Connect(DscConnection& conn) {
    const bool tcp = conn.kind == DscTransportKind::Tcp;
    if (conn.kind != DscTransportKind::Udp && !tcp) return kDscUnknownKind;
    // 4900 for TCP, 4800 for UDP. UDP never connects; dsc_Send addresses each datagram to peer.
    conn.peer.sin_port = htons(tcp ? kDscTcpPort : kDscPort);
    conn.socket = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (conn.socket < 0) return kDscWaitFailed;
    const int on = 1;
    // Best effort: the request works without them.
    setsockopt(conn.socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(conn.socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    setsockopt(conn.socket, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // A failed TCP connect closes the socket again, so conn.socket is -1 afterwards.
    if (tcp && ::connect(conn.socket, reinterpret_cast<sockaddr*>(&conn.peer), sizeof conn.peer) != 0) {
        dsc_Disconnect(conn);
        return kDscWaitFailed;
    }
    return 0;
}

long dsc_Send(DscConnection& conn, const uint8_t* data, size_t length) {
    // MSG_NOSIGNAL turns a write to a closed TCP peer into an error return instead of SIGPIPE.
    // Both paths return the raw byte count or -1.
    if (conn.kind == DscTransportKind::Tcp) return ::send(conn.socket, data, length, MSG_NOSIGNAL);
    return sendto(conn.socket, data, length, 0, reinterpret_cast<sockaddr*>(&conn.peer), sizeof conn.peer);
}

long dsc_Receive(DscConnection& conn, uint8_t* buffer, size_t capacity, int32_t limitMs) {
    if (conn.kind != DscTransportKind::Udp && conn.kind != DscTransportKind::Tcp) return kDscUnknownKind;
    const uint32_t start = dsc_NowMs();
    for (;;) {
        const uint32_t spent = dsc_NowMs() - start;
        // The time left is recomputed each round, so interrupted polls and dropped datagrams do
        // not extend the limit: with limitMs 1000 and 400 ms spent, poll waits 600 ms. A negative
        // limit counts as 0, one poll that does not wait.
        const int left = spent >= static_cast<uint32_t>(std::max(limitMs, 0)) ? 0 : static_cast<int>(limitMs - spent);
        pollfd p{conn.socket, POLLIN, 0};
        int ready = ::poll(&p, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return kDscWaitFailed;
        if (ready == 0) return kDscNothingArrived;
        if (conn.kind == DscTransportKind::Tcp) {
            // TCP returns whatever one recv yields, which may be only part of a reply, and 0 when
            // the peer has closed.
            ssize_t n = ::recv(conn.socket, buffer, capacity, 0);
            return n < 0 ? static_cast<long>(kDscWaitFailed) : static_cast<long>(n);
        }
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(conn.socket, buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            // ECONNREFUSED reports an earlier ICMP error on the UDP socket, not this wait, so the
            // loop waits on.
            if (errno == EAGAIN || errno == EINTR || errno == ECONNREFUSED) continue;
            return kDscWaitFailed;
        }
        // Only the device asked may answer; anything else is dropped.
        if (from.sin_addr.s_addr == conn.peer.sin_addr.s_addr && from.sin_port == conn.peer.sin_port) return n;
        logLine(strprintf("dsc: reply from unexpected sender %s dropped", inet_ntoa(from.sin_addr)), LogLevel::Error);
    }
}

// Leaves conn.socket at -1, so a second call does nothing.
void dsc_Disconnect(DscConnection& conn) { closeFd(conn.socket); }

int dsc_Exchange(DscConnection& conn, const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                 const DscSettings& settings, size_t& received) {
    received = 0;
    if (dsc_Send(conn, request, length) < 0) return kDscSocketFailure;
    // With retries 5, waits 1 to 5 each end in a resend, and silence in wait 6 returns
    // kDscUnknownKind. That makes at most six sends and six full timeoutMs waits.
    for (int waits = 1;; ++waits) {
        long n = dsc_Receive(conn, reply, capacity, settings.timeoutMs);
        if (n >= 0) {
            received = static_cast<size_t>(n);
            // A reply too short to hold a status byte is no success either.
            return received >= 2 && reply[1] == 0 ? kDscOk : kDscSocketFailure;
        }
        // A failed wait, unlike a silent one, is not retried.
        if (n != kDscNothingArrived) return kDscSocketFailure;
        if (waits > settings.retries) return kDscUnknownKind;  // -3: silent after every resend
        if (dsc_Send(conn, request, length) < 0) return kDscNothingArrived;  // -2: resend failed
    }
}

// Unlisted codes of 2 or more pass through, and every other unlisted code becomes -1. kDscTimedOut
// (-11) is not listed, so it also reaches callers as -1. kDscSocketFailure (-12) becomes -3, and
// kDscCancelled (-13) becomes -4.
int dsc_PublicResult(int code) {
    switch (code) {
        case 1: return 1;
        case -1: return -9;
        case -2: return -7;
        case -3: return -2;
        case -5: return -5;
        case -12: return -3;
        case -13: return -4;
        case -16: return -6;
        case -18: return -10;
        case -19: return -11;
        case -20: return -13;
        default: return code >= 2 ? code : -1;
    }
}

}  // namespace corvane::search
