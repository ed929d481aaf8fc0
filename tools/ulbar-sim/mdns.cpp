#include "mdns.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "https.h"
#include "sim.h"

namespace ulbarsim {

namespace {

constexpr uint16_t kMdnsPort = 5353;
constexpr const char* kService = "_tolva._tcp.local";
constexpr uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeAaaa = 28;
constexpr uint32_t kTtl = 120;

// Writes the name as length-prefixed labels ending in a zero byte, with no compression:
// "_tolva._tcp.local" becomes 6 _tolva 4 _tcp 5 local 0.
void putName(std::vector<uint8_t>& m, const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        m.push_back(static_cast<uint8_t>(dot - start));
        m.insert(m.end(), name.begin() + static_cast<std::ptrdiff_t>(start), name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    m.push_back(0);
}

void put16(std::vector<uint8_t>& m, uint32_t v) {
    m.push_back(static_cast<uint8_t>(v >> 8));
    m.push_back(static_cast<uint8_t>(v));
}

void putRecord(std::vector<uint8_t>& m, const std::string& owner, uint16_t type, const std::vector<uint8_t>& rdata) {
    putName(m, owner);
    put16(m, type);
    put16(m, type == kTypePtr ? 1 : 0x8001);  // IN, cache-flush for unique records
    // The 32-bit TTL goes out as two 16-bit halves, so 120 becomes 00 00 00 78.
    put16(m, kTtl >> 16);
    put16(m, kTtl & 0xFFFF);
    put16(m, static_cast<uint32_t>(rdata.size()));
    m.insert(m.end(), rdata.begin(), rdata.end());
}

// Whether the datagram is a query whose first question names the service.
bool asksForService(const uint8_t* d, size_t n) {
    // Rejects datagrams shorter than the 12-byte header, responses (top bit of the flags byte) and
    // datagrams with no question. Only the first question is checked.
    if (n < 12 || (d[2] & 0x80) || (d[4] << 8 | d[5]) == 0) return false;
    std::vector<uint8_t> want;
    putName(want, kService);
    if (n < 12 + want.size()) return false;
    // Length bytes pass through tolower unchanged, so labels must match in length exactly and in
    // text without regard to case.
    for (size_t i = 0; i < want.size(); ++i)
        if (tolower(d[12 + i]) != tolower(want[i])) return false;
    return true;
}

struct Message {
    std::vector<uint8_t> answers, additional;
    uint16_t answerCount = 0, additionalCount = 0;
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> m = {0, 0, 0x84, 0, 0, 0};
        put16(m, answerCount);
        put16(m, 0);
        put16(m, additionalCount);
        m.insert(m.end(), answers.begin(), answers.end());
        m.insert(m.end(), additional.begin(), additional.end());
        return m;
    }
};

}  // namespace

bool MdnsResponder::bind(std::string& err) {
    fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    unsigned char ttl = 1, loop = 0;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kMdnsPort);
    // The reuse options let it share port 5353 with another responder on the host. TTL 1 keeps
    // answers on the local link, and turning loopback off keeps its own sends out of its socket.
    if (!fd_ || setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0 ||
        setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) < 0 ||
        setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) < 0 ||
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) < 0) {
        err = std::string("mDNS socket: ") + strerror(errno);
        return false;
    }
    // Joins the group on each announced LAN's address so that queries arriving on any of them are
    // read.
    for (const Lan& lan : lans()) {
        ip_mreq join{};
        inet_pton(AF_INET, "224.0.0.251", &join.imr_multiaddr);
        join.imr_interface.s_addr = lan.address;
        // Two addresses on one interface join it once.
        if (setsockopt(fd_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) < 0 && errno != EADDRINUSE) {
            err = "mDNS group on " + addressText(lan.address) + ": " + strerror(errno);
            return false;
        }
    }
    watch_.emplace(sim_.loop(), fd_.get(), *this);
    watch_->set(EPOLLIN);
    return true;
}

std::vector<MdnsResponder::Lan> MdnsResponder::lans() const {
    const SecureConfig& secure = sim_.config().secure;
    std::vector<Lan> out;
    for (const Device* device : sim_.devices()) {
        DeviceIdentity id = deviceIdentity(sim_, *device);
        auto add = [&](in_addr_t address, const std::string& mac) {
            std::vector<std::pair<std::string, std::string>> txt = {
                {"mac", mac},
                {"productType", id.productType},
                {"configProtocol", "sdsci"},
                {"ipv4Address_Lan1", id.lan1Address},
                {"macAddress_Lan1", id.lan1Mac},
                {"ipv4Address_Lan2", id.lan2Address},
                {"macAddress_Lan2", id.lan2Mac},
                {"ipv6Address_Lan1", id.lan1Ipv6},
                {"ipv6Address_Lan2", id.lan2Ipv6},
            };
            // A configured TXT pair replaces the default with the same key, or is appended after
            // the defaults.
            for (const auto& [key, value] : secure.txt) {
                auto it = std::find_if(txt.begin(), txt.end(), [&](const auto& kv) { return kv.first == key; });
                if (it == txt.end()) txt.emplace_back(key, value);
                else it->second = value;
            }
            // For a MAC written as aa:bb:cc:dd:ee:ff the instance is Ulbar-dd:ee:ff. The A record
            // carries the configured override if there is one, and the interface address
            // otherwise.
            Lan lan{address, "Ulbar-" + mac.substr(9), {}, secure.aRecord.value_or(address)};
            for (const auto& [key, value] : txt)
                if (!value.empty()) lan.txt.push_back(key + "=" + value);
            out.push_back(std::move(lan));
        };
        add(device->address, id.lan1Mac);
        // The second LAN is announced only when the identity has a LAN2 address, and it answers
        // through the configured lan2 address.
        if (!id.lan2Address.empty()) add(*secure.lan2, id.lan2Mac);
    }
    return out;
}

void MdnsResponder::onEvents(uint32_t) {
    uint8_t buf[2048];
    while (true) {
        ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0) return;
        if (!asksForService(buf, static_cast<size_t>(n))) continue;
        sim_.log([] { return std::string("mDNS question for ") + kService; });
        answer();
    }
}

void MdnsResponder::answer() {
    MdnsLayout layout = sim_.config().secure.layout;
    std::vector<Lan> all = lans();
    Message shared;
    for (const Lan& lan : all) {
        std::string instance = lan.instance + "." + kService;
        std::string host = lan.instance + ".local";
        std::vector<uint8_t> ptr, txt, a(4), aaaa(16);
        putName(ptr, instance);
        for (const std::string& entry : lan.txt) {
            txt.push_back(static_cast<uint8_t>(std::min<size_t>(entry.size(), 255)));
            txt.insert(txt.end(), entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(entry.size(), 255)));
        }
        memcpy(a.data(), &lan.aRecord, 4);
        // The AAAA data is fd, then eleven zero bytes, then the four A-record bytes.
        aaaa[0] = 0xfd;
        memcpy(aaaa.data() + 12, &lan.aRecord, 4);

        Message own;
        // The Answers and PtrPair layouts collect every LAN into one shared message; the other
        // layouts send one message per LAN.
        Message& m = layout == MdnsLayout::Answers || layout == MdnsLayout::PtrPair ? shared : own;
        putRecord(m.answers, kService, kTypePtr, ptr);
        ++m.answerCount;
        // Only the Answers layout keeps TXT, A and AAAA in the answer section; the others put them
        // in additional. For example, two LANs under PtrPair give one message with 2 answers and 4
        // additional records.
        auto& rest = layout == MdnsLayout::Answers ? m.answers : m.additional;
        uint16_t& restCount = layout == MdnsLayout::Answers ? m.answerCount : m.additionalCount;
        if (layout == MdnsLayout::AFirst) putRecord(rest, host, kTypeA, a);
        putRecord(rest, instance, kTypeTxt, txt);
        restCount += 2;
        if (layout == MdnsLayout::Standard) {
            putRecord(rest, host, kTypeAaaa, aaaa);
            ++restCount;
        }
        if (layout != MdnsLayout::AFirst) putRecord(rest, host, kTypeA, a);
        if (&m == &own) send(lan.address, own.bytes());
    }
    // The shared message goes out once, through the first LAN's interface. answerCount is nonzero
    // only when at least one LAN exists.
    if (shared.answerCount) send(all.front().address, shared.bytes());
}

void MdnsResponder::send(in_addr_t via, const std::vector<uint8_t>& msg) {
    in_addr ifAddr{via};
    // One socket serves every LAN, so the outgoing interface is chosen before each send. A failed
    // send is only logged.
    setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof ifAddr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    if (sendto(fd_.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        sim_.log([&] { return std::string("mDNS answer via ") + addressText(via) + ": " + strerror(errno); });
}

}  // namespace ulbarsim
