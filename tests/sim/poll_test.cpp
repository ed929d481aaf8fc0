// UDP polling answers of both device families, with a real UDP client that
// builds requests and reads replies byte by byte.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "sim_fixture.h"

using namespace simtest;

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t be(const Bytes& d, size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | d.at(at + i);
    return v;
}
// Little-endian counterpart: the loop starts at the highest index, so bytes 34 12 with n=2 give
// 0x1234.
uint32_t le(const Bytes& d, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | d.at(at + i);
    return v;
}
// Writes the low n bytes of v big-endian through operator[], so d must already be large enough;
// v=0x12345678, n=4 writes 12 34 56 78.
void putBe(Bytes& d, size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// One unconnected UDP socket aimed at a fixed address and port; it gets an ephemeral local port on
// the first send, and replies come back to that port.
class UdpClient {
public:
    UdpClient(const std::string& address, int port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &to_.sin_addr);
    }
    void send(const Bytes& d) {
        sendto(fd_.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
    }
    // The next datagram, checked to come from the device's polling port.
    std::optional<Bytes> receive(int ms = 10000) {
        // nullopt only when nothing arrives within ms; the silence test relies on this with a 500
        // ms wait.
        if (!readable(fd_.get(), ms)) return std::nullopt;
        Bytes d(4096);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Both sides are in network byte order, so the raw fields compare directly.
        EXPECT_EQ(from.sin_port, to_.sin_port);
        EXPECT_EQ(from.sin_addr.s_addr, to_.sin_addr.s_addr);
        // A failed recvfrom (-1) yields an empty reply rather than a negative size.
        d.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return d;
    }
    // Replies are matched to requests only by arrival order, so any earlier unanswered datagram
    // still queued would be taken as this answer.
    std::optional<Bytes> ask(const Bytes& d) {
        send(d);
        return receive();
    }

private:
    Fd fd_;
    sockaddr_in to_{};
};

// What both protocols' status replies say, in one shape.
struct Status {
    // The stamp the device echoes from the request.
    uint32_t stamp;
    uint32_t id1, id2;
    std::vector<std::pair<int, int>> ports;  // data port, status
};

// One device family: its requests and how to read its replies.
struct Protocol {
    const char* name;
    // The device's polling port: requests go there and receive() expects replies to come from it.
    int udpPort;
    Bytes (*identify)();
    // Builds a status request; it copies bytes out of the stored identify reply, so identify must
    // have succeeded first.
    Bytes (*status)(uint32_t stamp, const Bytes& identifyReply);
    // Checks a reply's layout; nullopt when it is not a valid status reply.
    std::optional<Status> (*parse)(const Bytes& reply);
    // Asserts on the identify reply; only the ulbar check uses the address.
    void (*checkIdentify)(const Bytes& reply, const std::string& address);
};

const Protocol kAsync = {
    "async", 1029,
    [] { return Bytes{0x01, 0, 0, 6, 0, 0}; },
    [](uint32_t stamp, const Bytes& id) {
        // Status request of 30 bytes whose byte at offset 3 equals that size, with four identity
        // bytes and the big-endian stamp at the end.
        Bytes d(30, 0);
        d[0] = 0x71;
        d[3] = 30;
        // Bytes 10..13 of the identify reply go to offsets 22..25; at() throws if the reply is
        // shorter.
        for (int i = 0; i < 4; ++i) d[22 + i] = id.at(10 + i);
        putBe(d, 26, stamp, 4);
        return d;
    },
    [](const Bytes& r) -> std::optional<Status> {
        // Accepts only exactly 86 bytes with this fixed six-byte header; 0x56 is 86, the same
        // value as the size.
        if (r.size() != 86 || r[0] != 0xF1 || r[1] || r[2] || r[3] != 0x56 || r[4] || r[5]) return std::nullopt;
        // Stamp is 32-bit at 18..21; id1 and id2 are 16-bit at 10 and 12.
        Status s{be(r, 18, 4), be(r, 10, 2), be(r, 12, 2), {}};
        // Sixteen two-byte port slots at 22..53 pair with status bytes at 54..69; slots holding 0
        // are skipped, so the list has only the configured ports.
        for (size_t k = 0; k < 16; ++k) {
            if (be(r, 22 + 2 * k, 2)) s.ports.emplace_back(be(r, 22 + 2 * k, 2), r[54 + k]);
        }
        return s;
    },
    [](const Bytes& r, const std::string&) {
        ASSERT_EQ(r.size(), 86u);
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), (Bytes{0x81, 0, 0, 0x56, 0, 0}));
        EXPECT_NE(r[25], 0);  // major firmware version
        // Not the family whose identity marks it unusable for alive checks.
        EXPECT_FALSE((r[10] == 0x08 || r[10] == 0x16) && r[11] == 0x21);
    },
};

const Protocol kUlbar = {
    "ulbar", 4800,
    [] { return Bytes{0x01, 0, 0, 8, 0, 0, 0, 0}; },
    [](uint32_t stamp, const Bytes& id) {
        // Status request of 22 bytes with its size at offset 3, the stamp at 4..7 and
        // identify-reply bytes 8..19 copied unchanged.
        Bytes d(22, 0);
        d[0] = 0x14;
        d[3] = 22;
        putBe(d, 4, stamp, 4);
        for (int i = 8; i < 20; ++i) d[i] = id.at(i);
        d[20] = 0x80;
        return d;
    },
    [](const Bytes& r) -> std::optional<Status> {
        // Size must be 8 plus a multiple of 16 and at least 24; r[3] promotes to int, so a value
        // below 8 gives a negative remainder and is rejected too.
        if (r.size() < 24 || (r.size() - 8) % 16 || r[0] != 0x94 || r[1] || (r[3] - 8) % 16) return std::nullopt;
        // Here id1 is 32-bit at 8..11 and id2 16-bit at 12..13.
        Status s{be(r, 4, 4), be(r, 8, 4), be(r, 12, 2), {}};
        // The port count is little-endian at 20..21 and each 16-byte entry holds a little-endian
        // port at 34+16k and a status at 37+16k; for three ports a 72-byte reply is read at 34/37,
        // 50/53 and 66/69, and a count larger than the entries present stops at the buffer end.
        for (size_t k = 0; k < le(r, 20, 2) && 37 + 16 * k < r.size(); ++k)
            s.ports.emplace_back(le(r, 34 + 16 * k, 2), r[37 + 16 * k]);
        return s;
    },
    [](const Bytes& r, const std::string& address) {
        ASSERT_EQ(r.size(), 24u);
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), (Bytes{0x81, 0, 0, 24}));
        in_addr expected{};
        inet_pton(AF_INET, address.c_str(), &expected);
        // Bytes 20..23 of the identify reply must be the device's IPv4 address in network order,
        // as inet_pton writes it.
        EXPECT_EQ(memcmp(r.data() + 20, &expected, 4), 0);
    },
};

// Members initialise in declaration order, so addr exists before sim starts the simulator with
// three ports and this family's polling, and udp is made only after that.
class SimPoll : public testing::TestWithParam<Protocol> {
protected:
    std::string addr = testAddress(7);
    Sim sim{{"--address", addr, "--ports", "3", "--base-port", std::to_string(basePort()), "--poll", GetParam().name}};
    UdpClient udp{addr, GetParam().udpPort};
    Bytes id;

    // Identify runs before every test because status requests copy bytes from its reply.
    void SetUp() override {
        ASSERT_TRUE(sim.started());
        auto reply = udp.ask(GetParam().identify());
        ASSERT_TRUE(reply);
        id = *reply;
    }
    // nullopt both on timeout and when parse rejects the reply.
    std::optional<Status> status(uint32_t stamp) {
        auto reply = udp.ask(GetParam().status(stamp, id));
        if (!reply) return std::nullopt;
        return GetParam().parse(*reply);
    }
    // Only the statuses in reply order; empty when there was no valid reply, so the comparison
    // then fails visibly.
    std::vector<int> statuses(uint32_t stamp) {
        std::vector<int> out;
        if (auto s = status(stamp)) {
            for (auto [port, st] : s->ports) out.push_back(st);
        }
        return out;
    }
};

TEST_P(SimPoll, StatusEchoesStampAndListsDataPorts) {
    GetParam().checkIdentify(id, addr);
    auto s = status(0x12345678);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stamp, 0x12345678u);
    // Three ports numbered from basePort(), all with status 0.
    std::vector<std::pair<int, int>> expected = {{basePort(), 0}, {basePort() + 1, 0}, {basePort() + 2, 0}};
    EXPECT_EQ(s->ports, expected);
    // The identity in status replies is the one the identify reply gave.
    auto again = status(0x12345679);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id1, s->id1);
    EXPECT_EQ(again->id2, s->id2);
}

TEST_P(SimPoll, PortStatusesFollowTheControlCommands) {
    // "once" shows status 1 on port 1 in exactly one reply, then 0 again.
    ASSERT_EQ(sim.control("reset " + addr + " 1 once"), "ok");
    EXPECT_EQ(statuses(10), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(statuses(11), (std::vector<int>{0, 0, 0}));
    ASSERT_EQ(sim.control("reset " + addr + " 2 always"), "ok");
    ASSERT_EQ(sim.control("leave " + addr + " 0 on"), "ok");
    // "always" keeps port 2 at 1 across replies, while "leave ... on" shows 4 on port 0.
    EXPECT_EQ(statuses(12), (std::vector<int>{4, 0, 1}));
    EXPECT_EQ(statuses(13), (std::vector<int>{4, 0, 1}));
    ASSERT_EQ(sim.control("reset " + addr + " 2 off"), "ok");
    ASSERT_EQ(sim.control("leave " + addr + " 0 off"), "ok");
    EXPECT_EQ(statuses(14), (std::vector<int>{0, 0, 0}));
}

TEST_P(SimPoll, IdentityStaleAndMalformedReplies) {
    ASSERT_EQ(sim.control("identity " + addr + " 0x4242 0x77"), "ok");
    auto s = status(100);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->id1, 0x4242u);
    EXPECT_EQ(s->id2, 0x77u);

    ASSERT_EQ(sim.control("stale " + addr + " on"), "ok");
    // value() throws if no valid reply came, which fails the test.
    EXPECT_EQ(status(200).value().stamp, 100u);  // the previous request's stamp
    ASSERT_EQ(sim.control("stale " + addr + " off"), "ok");
    EXPECT_EQ(status(300).value().stamp, 300u);

    ASSERT_EQ(sim.control("malformed " + addr + " truncate"), "ok");
    // These replies still arrive but must fail the layout check, which is why they bypass
    // status().
    auto shortReply = udp.ask(GetParam().status(400, id));
    ASSERT_TRUE(shortReply);
    EXPECT_FALSE(GetParam().parse(*shortReply));
    ASSERT_EQ(sim.control("malformed " + addr + " length"), "ok");
    auto badLength = udp.ask(GetParam().status(500, id));
    ASSERT_TRUE(badLength);
    EXPECT_FALSE(GetParam().parse(*badLength));
    ASSERT_EQ(sim.control("malformed " + addr + " off"), "ok");
    EXPECT_TRUE(status(600));
}

TEST_P(SimPoll, SilenceRawDatagramsAndCounters) {
    ASSERT_EQ(sim.control("silent " + addr + " on"), "ok");
    udp.send(GetParam().status(1, id));
    // No reply within 500 ms, yet this request is still counted below.
    EXPECT_FALSE(udp.receive(500));
    ASSERT_EQ(sim.control("silent " + addr + " off"), "ok");
    EXPECT_TRUE(status(2));

    ASSERT_EQ(sim.control("send-raw " + addr + " 00ff10"), "ok");
    EXPECT_EQ(udp.receive(), (Bytes{0x00, 0xff, 0x10}));
    // A string with a non-hex character is refused with an answer that starts with "error";
    // rfind(…, 0) tests that prefix.
    EXPECT_EQ(sim.control("send-raw " + addr + " 0fx").rfind("error", 0), 0u);

    // Requests of the wrong size, type or length byte, and the other family's
    // requests, are counted and not answered.
    Bytes request = GetParam().status(3, id);
    Bytes wrongLength = request;
    // Flips the low bit of the length byte at offset 3.
    wrongLength[3] ^= 1;
    Bytes oversized = request;
    // Padded with zeros to 3000 bytes.
    oversized.resize(3000);
    bool async = GetParam().udpPort == 1029;
    const Protocol& other = async ? kUlbar : kAsync;
    // Seven bad datagrams: empty, one byte, one byte short, wrong length, oversized, and both of
    // the other family's requests; this gives the invalid count of 7.
    for (const Bytes& bad : {Bytes{}, Bytes{0x01}, Bytes(request.begin(), request.end() - 1), wrongLength,
                             oversized, other.identify(), other.status(4, id)})
        udp.send(bad);
    EXPECT_TRUE(status(6));  // answers arrive in order: nothing came for the bad ones
    std::string stats = sim.control("pollstats " + addr);
    EXPECT_EQ(sim.field(stats, async ? "async_identify" : "ulbar_identify"), 1u);
    // Three status requests in this test: the one sent while silent, status(2) and status(6).
    EXPECT_EQ(sim.field(stats, async ? "async_alive" : "ulbar_status"), 3u);
    EXPECT_EQ(sim.field(stats, async ? "ulbar_status" : "async_alive"), 0u);
    EXPECT_EQ(sim.field(stats, "invalid"), 7u);
}

// Names each instance after its family, e.g. Families/SimPoll.X/async.
INSTANTIATE_TEST_SUITE_P(Families, SimPoll, testing::Values(kAsync, kUlbar),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
