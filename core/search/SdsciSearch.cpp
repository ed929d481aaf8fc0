/*
 * Searches the local links for devices by multicast DNS and keeps a table of opened devices. A
 * search opens one socket per usable IPv4 or IPv6 interface address and multicasts the PTR
 * question on each. It then polls all the sockets and feeds each datagram to mdnsProcessDatagram,
 * with one gathering answer shared across the sockets. Search::judge takes each completed answer,
 * filters it, reads the device's API information over HTTPS, and then either merges it into a
 * device already seen or passes it to the callback. Opened devices live in g_handles, where the
 * slot index is the handle, and the search timing and trace stream are process-wide settings.
 */
#include "search/SdsciSearch.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "search/MdnsMessage.h"
#include "search/SdsciHttp.h"
#include "unique_fd.h"

namespace corvane::search {

namespace {

constexpr uint16_t kMdnsPort = 5353;
constexpr size_t kReceiveSize = 2048;

// Diagnostic lines go to this stream; a null stream silences them.
FILE* g_trace = stdout;

struct Settings {
    // The wait per poll in milliseconds and the number of empty polls that end a search, as used
    // by sdsc_MdnsEnumSearch.
    int waitMs = 1000;
    int quietWaits = 5;
};
Settings g_settings;

// Slot i holds the device opened as handle i; an empty optional marks a free slot.
std::array<std::optional<SdsciInfo>, kSdscMaxDevices> g_handles;

struct MdnsSocket {
    UniqueFd fd;
    bool ipv6 = false;
    uint32_t address = 0;  // network order, 0 for IPv6
    uint32_t netmask = 0;
};

bool setInt(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

void traceAddress(const char* family, const std::string& text) {
    if (g_trace) fprintf(g_trace, "Local %s address: %.*s\n", family, static_cast<int>(text.size()), text.data());
}

std::optional<MdnsSocket> openIpv4(const sockaddr_in& local, const sockaddr_in* mask) {
    MdnsSocket s;
    s.fd = UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int fd = s.fd.get();
    // Address reuse lets each socket, and other mDNS responders on the host, bind the same port
    // 5353.
    if (fd < 0 || !setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1) || !setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1))
        return std::nullopt;
    // A TTL of 1 keeps the question on the local link, and loopback lets answers from this host be
    // heard.
    unsigned char ttl = 1, loop = 1;
    ip_mreq join{};
    inet_pton(AF_INET, "224.0.0.251", &join.imr_multiaddr);
    join.imr_interface = local.sin_addr;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kMdnsPort);
    // The group is joined on this interface's address and questions leave through it, while the
    // bind to the wildcard address on port 5353 receives the answers.
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
        return std::nullopt;
    s.address = local.sin_addr.s_addr;
    // A missing mask gives 0, and a zero mask lets every IPv4 answer pass the subnet test in
    // judge.
    s.netmask = mask ? mask->sin_addr.s_addr : 0;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    traceAddress("IPv4", std::string(text) + ":" + std::to_string(kMdnsPort));
    return s;
}

std::optional<MdnsSocket> openIpv6(const sockaddr_in6& local) {
    MdnsSocket s;
    s.ipv6 = true;
    s.fd = UniqueFd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    int fd = s.fd.get();
    // IPv6 sockets use interface 0 both for sending and for the group join, so the system picks
    // the interface. The local address is only traced, and address stays 0.
    if (fd < 0 || !setInt(fd, SOL_SOCKET, SO_REUSEADDR, 1) || !setInt(fd, SOL_SOCKET, SO_REUSEPORT, 1) ||
        !setInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) || !setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 1) ||
        !setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1) || !setInt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, 0))
        return std::nullopt;
    ipv6_mreq join{};
    inet_pton(AF_INET6, "ff02::fb", &join.ipv6mr_multiaddr);
    join.ipv6mr_interface = 0;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(kMdnsPort);
    any.sin6_addr = in6addr_any;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
        return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &local.sin6_addr, text, sizeof text);
    traceAddress("IPv6", std::string("[") + text + "]:" + std::to_string(kMdnsPort));
    return s;
}

bool usableIpv6(const sockaddr_in6& a) {
    static const in6_addr mappedLoopback = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}}};
    // Addresses with a scope, link-local and loopback addresses, and the address in mappedLoopback
    // are all skipped.
    return a.sin6_scope_id == 0 && !IN6_IS_ADDR_LINKLOCAL(&a.sin6_addr) && !IN6_IS_ADDR_LOOPBACK(&a.sin6_addr) &&
           memcmp(&a.sin6_addr, &mappedLoopback, sizeof mappedLoopback) != 0;
}

std::vector<MdnsSocket> openSockets() {
    std::vector<MdnsSocket> sockets;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        if (g_trace) fprintf(g_trace, "Unable to get interface addresses\n");
        return sockets;
    }
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, freeifaddrs);
    if (!list && g_trace) fprintf(g_trace, "The network component is not ready\n");
    // Stops after kSdscMaxSockets sockets. Interfaces that are down, lack multicast, are loopback
    // or point-to-point, or have no address are passed over. A socket that fails to open is
    // dropped without a message.
    for (ifaddrs* ifa = list; ifa && sockets.size() < kSdscMaxSockets; ifa = ifa->ifa_next) {
        unsigned flags = ifa->ifa_flags;
        if (!ifa->ifa_addr || !(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK) ||
            (flags & IFF_POINTOPOINT))
            continue;
        std::optional<MdnsSocket> s;
        // Each address of an interface is a separate list entry, so one interface with several
        // addresses can yield several sockets.
        if (ifa->ifa_addr->sa_family == AF_INET) {
            const auto* local = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
            if (local->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) continue;
            s = openIpv4(*local, reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask));
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            const auto* local = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
            if (!usableIpv6(*local)) continue;
            s = openIpv6(*local);
        }
        if (s) sockets.push_back(std::move(*s));
    }
    return sockets;
}

bool sendQuestion(const MdnsSocket& s, const std::vector<uint8_t>& question) {
    ssize_t sent;
    if (s.ipv6) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(kMdnsPort);
        inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
        sent = sendto(s.fd.get(), question.data(), question.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kMdnsPort);
        inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
        sent = sendto(s.fd.get(), question.data(), question.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // A partial send counts as a failure.
    return sent == static_cast<ssize_t>(question.size());
}

// "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx"; bytes that cannot be read stay 0.
void parseMac(const std::string& text, uint8_t (&mac)[6]) {
    // Example: "00:1a:2b" fills the first three bytes and leaves the rest at 0.
    memset(mac, 0, sizeof mac);
    sscanf(text.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2], &mac[3], &mac[4], &mac[5]);
}

uint32_t parseIpv4(const std::string& text, uint32_t absent) {
    // absent decides what empty text gives. With 0, an empty text gives 0; otherwise inet_pton
    // fails on it and the result is INADDR_NONE, as for any address that cannot be read.
    if (text.empty() && absent == 0) return 0;
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1 ? a.s_addr : INADDR_NONE;
}

// Cuts the text to size - 1 characters and zero-terminates it when size is nonzero.
void copyText(char* out, size_t size, const std::string& text) { snprintf(out, size, "%s", text.c_str()); }

// The devices of one search and its outcome.
class Search {
public:
    explicit Search(const SdscCallback& callback) : callback_(callback) {}

    // Judges one complete answer heard on `socket`. False when the search ends.
    bool judge(const MdnsAnswer& answer, const MdnsSocket& socket) {
        // Only answers whose configProtocol is "sdsci" or "dsci" and whose A record parses as IPv4
        // go further; other answers are skipped without ending the search.
        if (answer.configProtocol != "sdsci" && answer.configProtocol != "dsci") return true;
        in_addr a{};
        if (inet_pton(AF_INET, answer.address.c_str(), &a) != 1) return true;
        if (!socket.ipv6 && (a.s_addr & socket.netmask) != (socket.address & socket.netmask)) return true;
        uint8_t mac[6];
        parseMac(answer.mac, mac);
        auto hasMac = [&mac](const SdsciInfo& d) {
            return memcmp(d.lan1Mac, mac, 6) == 0 || memcmp(d.lan2Mac, mac, 6) == 0;
        };
        // The same MAC heard again through the same local address is a repeat and is ignored.
        for (const SdsciInfo& d : kept_)
            if (hasMac(d) && d.localAddress == socket.address) return true;

        SdsciInfo info;
        SdsciApiInfo api;
        // Makes one blocking HTTPS request per new answer. When it fails, modelName and apiPath
        // keep SdsciInfo's initial contents; otherwise apiPath becomes
        // "<currentVersion>/<configProtocol>" from the device's API information.
        if (sdsc_GetApiInfo(answer.address.c_str(), &api) == 1) {
            copyText(info.modelName, sizeof info.modelName, api.modelName);
            snprintf(info.apiPath, sizeof info.apiPath, "%s/%s", api.currentVersion, api.configProtocol);
        }
        uint8_t lan1Mac[6], lan2Mac[6];
        parseMac(answer.lan1Mac, lan1Mac);
        parseMac(answer.lan2Mac, lan2Mac);
        // Which LAN answered: 1 when the answering MAC equals the LAN1 MAC, 2 when it equals the
        // LAN2 MAC, 0 when it matches neither.
        uint8_t bit = memcmp(mac, lan1Mac, 6) == 0 ? 1 : memcmp(mac, lan2Mac, 6) == 0 ? 2 : 0;
        copyText(info.configProtocol, sizeof info.configProtocol, answer.configProtocol);
        copyText(info.productType, sizeof info.productType, answer.productType);
        // An empty LAN1 address becomes INADDR_NONE, while an empty LAN2 address becomes 0.
        info.lan1Address = parseIpv4(answer.lan1Address, INADDR_NONE);
        info.lan2Address = parseIpv4(answer.lan2Address, 0);
        copyText(info.lan1Ipv6, sizeof info.lan1Ipv6, answer.lan1Ipv6);
        copyText(info.lan2Ipv6, sizeof info.lan2Ipv6, answer.lan2Ipv6);
        info.localAddress = socket.address;

        // A known MAC heard through another local address updates the earlier record instead of
        // adding a new one. answeredLans collects the bits, so LAN1 followed by LAN2 gives 3. The
        // callback is not called again.
        for (SdsciInfo& d : kept_) {
            if (!hasMac(d)) continue;
            // The same device heard through another local interface.
            memcpy(d.modelName, info.modelName, sizeof d.modelName);
            memcpy(d.configProtocol, info.configProtocol, sizeof d.configProtocol);
            memcpy(d.productType, info.productType, sizeof d.productType);
            d.lan1Address = info.lan1Address;
            d.lan2Address = info.lan2Address;
            memcpy(d.lan1Ipv6, info.lan1Ipv6, sizeof d.lan1Ipv6);
            memcpy(d.lan2Ipv6, info.lan2Ipv6, sizeof d.lan2Ipv6);
            d.localAddress = socket.address;
            d.answeredLans |= bit;
            return true;
        }
        memcpy(info.lan1Mac, lan1Mac, 6);
        memcpy(info.lan2Mac, lan2Mac, 6);
        info.answeredLans = bit;
        // A callback that returns 0 stops the search with -13.
        if (callback_(&info) == 0) {
            result_ = -13;
            return false;
        }
        kept_.push_back(info);
        // Reaching kSdscMaxDevices ends the search, and that count becomes the result.
        if (kept_.size() >= kSdscMaxDevices) {
            result_ = kSdscMaxDevices;
            return false;
        }
        return true;
    }

    // The code of an early stop if one was set; otherwise the number of devices passed to the
    // callback.
    int result() const { return result_ ? *result_ : static_cast<int>(kept_.size()); }

private:
    // Held by reference, so the Search must not outlive the callback it was built with.
    const SdscCallback& callback_;
    std::vector<SdsciInfo> kept_;
    std::optional<int> result_;
};

}  // namespace

void sdscSetTraceStream(FILE* stream) { g_trace = stream; }

int sdsc_MdnsServiceSearch(const char* serviceType, const SdscCallback& callback, int waitMs, int quietWaits) {
    // -12 covers a null type or callback, an empty question, no usable socket, and a question that
    // could not be sent in full on every socket.
    if (!serviceType || !callback) return -12;
    std::vector<uint8_t> question = mdnsBuildQuestion(serviceType);
    std::vector<MdnsSocket> sockets = openSockets();
    if (question.empty() || sockets.empty()) return -12;
    for (const MdnsSocket& s : sockets)
        if (!sendQuestion(s, question)) return -12;

    std::string questionName = mdnsQuestionName(serviceType);
    std::vector<pollfd> fds;
    for (const MdnsSocket& s : sockets) fds.push_back({s.fd.get(), POLLIN, 0});
    Search search(callback);
    MdnsAnswer gathering;
    std::vector<MdnsAnswer> completed;
    uint8_t buffer[kReceiveSize];
    // Each poll that returns nothing or fails counts as one quiet wait, and datagrams never reset
    // the count. With 1000 ms and 5 waits, the search therefore ends after five silent polls,
    // however busy the link is. A quietWaits of 0 or less receives nothing and returns 0, and a
    // negative waitMs polls without waiting.
    for (int quiet = 0; quiet < quietWaits;) {
        for (pollfd& p : fds) p.revents = 0;
        int ready = poll(fds.data(), fds.size(), std::max(waitMs, 0));
        if (ready <= 0) {
            ++quiet;
            continue;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            // A datagram longer than kReceiveSize is cut to that size. MSG_DONTWAIT keeps the call
            // from blocking if no datagram is waiting.
            ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) continue;
            // completed holds only this datagram's answers, while gathering carries a partial
            // answer across datagrams and sockets.
            completed.clear();
            mdnsProcessDatagram(buffer, static_cast<size_t>(n), questionName, gathering, completed);
            // Every device whose answer this datagram completed is judged,
            // not only the last one.
            for (const MdnsAnswer& answer : completed)
                if (!search.judge(answer, sockets[i])) return search.result();
        }
    }
    return search.result();
}

int sdsc_Init() {
    // Forgets every opened handle. The result of the HTTP setup is ignored, and 1 is always
    // returned.
    for (auto& entry : g_handles) entry.reset();
    sdsc_HttpInit();
    return 1;
}

void sdsc_SetSearchTiming(int waitMs, int quietWaits) {
    // A negative value keeps the current setting.
    if (waitMs >= 0) g_settings.waitMs = waitMs;
    if (quietWaits >= 0) g_settings.quietWaits = quietWaits;
}

int sdsc_MdnsEnumSearch(const char* serviceType, const SdscCallback& callback) {
    if (!callback) return -6;
    // The device count is dropped: any negative search result becomes -1, and anything else
    // becomes 1.
    return sdsc_MdnsServiceSearch(serviceType, callback, g_settings.waitMs, g_settings.quietWaits) < 0 ? -1 : 1;
}

int sdsc_OpenDevice(const SdsciInfo* info, int* handle) {
    if (!info || !handle) return -6;
    // The record is copied into the first free slot, and that slot's index becomes the handle; -9
    // when all kSdscMaxDevices slots are taken.
    for (int i = 0; i < kSdscMaxDevices; ++i) {
        if (g_handles[i]) continue;
        g_handles[i] = *info;
        *handle = i;
        return 1;
    }
    return -9;
}

int sdsc_CloseDevice(int handle) {
    // An index out of range or a slot that is already closed gives -6.
    if (handle < 0 || handle >= kSdscMaxDevices || !g_handles[handle]) return -6;
    g_handles[handle].reset();
    return 1;
}

int sdsc_GetDeviceServiceInfo(int handle, SdsciServiceInfo* info) {
    if (!info || handle < 0 || handle >= kSdscMaxDevices || !g_handles[handle]) return -6;
    const SdsciInfo& device = *g_handles[handle];
    // Only a device heard solely through LAN2 is reached at its LAN2 address; a device heard
    // through both (answeredLans 3) or through neither uses LAN1. The stored address is already in
    // network order, as in_addr expects.
    in_addr a{device.answeredLans == 2 ? device.lan2Address : device.lan1Address};
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, address, sizeof address);
    return sdsc_GetServiceInfo(address, device.apiPath, info);
}

}  // namespace corvane::search
