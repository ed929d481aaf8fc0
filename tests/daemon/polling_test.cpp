// Watching devices over UDP ("-t"): the simulator answers one of the two
// polling protocols; in-test sockets stand in for devices that answer none.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <random>
#include <sstream>
#include <thread>

#include "daemon_fixture.h"
#include "fake_device.h"
#include "sim_device.h"
#include "tty_client.h"
#include "unique_fd.h"

using namespace testsupport;

namespace {

// Counts the UDP ports that udpPorts finds for the daemon's process, so zero means polling opened
// no socket.
int udpSockets(pid_t pid) { return static_cast<int>(udpPorts(pid).size()); }

// A UDP port of a device that answers nothing: counts the requests by size.
class SilentUdp {
public:
    // The socket is non-blocking so that count can drain it without waiting.
    SilentUdp(const std::string& addr, int port)
        : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
        // Binding fails if the address cannot be used locally, and callers check ok before relying
        // on the counts.
        ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool ok() const { return ok_; }
    // Drains what arrived; returns the number of datagrams of `size` bytes so far.
    int count(size_t size) {
        // Each recv takes one whole datagram, and a datagram longer than 4096 bytes would be
        // recorded as 4096.
        char buf[4096];
        // The loop ends when recv returns -1, which for this non-blocking socket includes having
        // nothing left to read.
        ssize_t n;
        while ((n = ::recv(fd_.get(), buf, sizeof buf, 0)) >= 0) sizes_.push_back(static_cast<size_t>(n));
        // The sizes seen so far are kept in sizes_, so counts grow across calls and a datagram is
        // never lost between two checks.
        int c = 0;
        for (size_t s : sizes_) c += s == size ? 1 : 0;
        return c;
    }

private:
    UniqueFd fd_;
    bool ok_ = false;
    std::vector<size_t> sizes_;
};

// Two lowercase hex digits per byte, high nibble first, the form the simulator's send-raw command
// takes.
std::string hex(const std::vector<uint8_t>& bytes) {
    std::ostringstream out;
    for (uint8_t b : bytes) out << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
    return out.str();
}

class Polling : public ::testing::Test {
protected:
    long long pollstat(const SimDevice& sim, const std::string& addr, const std::string& key) const {
        return sim.stat("pollstats " + addr, key);
    }
    // Connections the simulator accepted on the port with this index. A rise from 1 to 2 shows
    // that the daemon closed the port and connected again.
    long long accepted(const SimDevice& sim, const std::string& addr, int idx) const {
        return sim.stat("stats " + addr + " " + std::to_string(idx), "accepted");
    }
    DaemonHome h;
};

// With no -t, with 0 and with -2, the daemon must open no UDP socket and the simulator must see no
// request of either protocol.
TEST_F(Polling, OffUnlessTheTimeoutIsPositive) {
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"-t", "0"}, {"-t", "-2"}}) {
        DaemonHome home;
        SimDevice sim(home.home(), {"--address", "127.77.3.1", "--poll", "ulbar"});
        ASSERT_TRUE(sim.ok());
        int n = pickTtyBase(1);
        home.writeConfig(home.mapping(n, "127.77.3.1", 950));
        ASSERT_EQ(home.start(args), 0);
        ASSERT_TRUE(home.waitPortState(n, 9));
        // Two seconds give a poll that should not happen time to show up in the checks.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(udpSockets(home.pid()), 0);
        EXPECT_EQ(sim.command("pollstats 127.77.3.1"),
                  "ok async_identify=0 async_alive=0 ulbar_identify=0 ulbar_status=0 invalid=0");
    }
}

TEST_F(Polling, UlbarDeviceIsIdentifiedPolledAndItsResetPortsRecycled) {
    const std::string addr = "127.77.3.2";
    SilentUdp asyncPort(addr, 1029);
    ASSERT_TRUE(asyncPort.ok());
    SimDevice sim(h.home(), {"--address", addr, "--poll", "ulbar"});
    ASSERT_TRUE(sim.ok());
    int n = pickTtyBase(1);
    h.writeConfig(h.mapping(n, addr, 950));
    ASSERT_EQ(h.start({"-t", "1"}), 0);
    ASSERT_TRUE(h.waitEventLog("IP=127.77.3.2 is alive."));
    ASSERT_TRUE(h.waitPortState(n, 9));
    // Polling opens two UDP sockets.
    EXPECT_EQ(udpSockets(h.pid()), 2);
    // Status requests every ten seconds by the answering protocol only.
    ASSERT_TRUE(waitFor([&] { return pollstat(sim, addr, "ulbar_status") >= 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(pollstat(sim, addr, "ulbar_identify"), 1);
    // Asyncport never answers, so after the one identify request of 6 bytes, only the answering
    // protocol is polled.
    EXPECT_EQ(asyncPort.count(6), 1) << "one async identify before the device was known";
    EXPECT_EQ(asyncPort.count(30), 0);

    // A port the device reports reset: 9 -> 10 -> closed -> reconnected.
    ASSERT_EQ(sim.command("reset " + addr + " 0 once"), "ok");
    ASSERT_TRUE(h.waitEventLog("Ports reset of Ulbar(Async) Server 127.77.3.2 !", 1, 20));
    // Accepted reaching 2 proves that the reset led to a fresh connection.
    ASSERT_TRUE(waitFor([&] { return accepted(sim, addr, 0) == 2; }, std::chrono::seconds(20)));
    ASSERT_TRUE(h.waitPortState(n, 9));

    // An entry "leave alone" before the reset entry for the same port wins.
    // Crafted reply: two entries for port 950, status 4 then 1, a stamp ahead.
    std::vector<uint8_t> d(56, 0);
    // The stamp is 1000 seconds ahead, a smaller lead than the guard test's 100000.
    uint32_t stamp = static_cast<uint32_t>(::time(nullptr)) + 1000;
    uint32_t id1 = 0x55000000u | (3u << 8 | 2u);  // the simulator's identity for this address
    d[0] = 0x94;
    d[3] = 56;
    // The stamp and the identity are written high byte first at offsets 4 and 8.
    for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<uint8_t>(stamp >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<uint8_t>(id1 >> (24 - 8 * i));
    d[12] = 0x0B;
    d[13] = 0x17;
    // Each port entry is 16 bytes long from offset 34. It holds the port low byte first at 34 and
    // 35 and its status at 37.
    d[20] = 2;
    d[34] = 950 & 0xff;
    d[35] = 950 >> 8;
    d[37] = 4;
    d[34 + 16] = 950 & 0xff;
    d[35 + 16] = 950 >> 8;
    d[37 + 16] = 1;
    ASSERT_EQ(sim.command("send-raw " + addr + " " + hex(d)), "ok");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Still 2 connections and a single reset line: the status 4 entry made the daemon ignore the
    // later reset entry for the same port.
    EXPECT_EQ(accepted(sim, addr, 0), 2);
    EXPECT_EQ(countLines(h.eventLog(), "Ports reset of"), 1);
}

TEST_F(Polling, AsyncServerResetsOnePortPerReplyWithKAndCountsBadReplies) {
    const std::string addr = "127.77.3.3";
    SimDevice sim(h.home(), {"--address", addr, "--ports", "2", "--poll", "async"});
    ASSERT_TRUE(sim.ok());
    int n = pickTtyBase(2);
    h.writeConfig(h.mapping(n, addr, 950) + h.mapping(n + 1, addr, 951));
    // With -k, both ports reset in one reply yield a single reconnect per reply, so port 1 is
    // expected to keep its first connection.
    ASSERT_EQ(h.start({"-t", "1", "-k"}), 0);
    ASSERT_TRUE(h.waitEventLog("IP=127.77.3.3, Ver=3.41.2(0x034102) is alive."));
    ASSERT_TRUE(h.waitPortState(n, 9));
    ASSERT_TRUE(h.waitPortState(n + 1, 9));

    ASSERT_EQ(sim.command("reset " + addr + " 0 once"), "ok");
    ASSERT_EQ(sim.command("reset " + addr + " 1 once"), "ok");
    ASSERT_TRUE(waitFor([&] { return accepted(sim, addr, 0) == 2; }, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(accepted(sim, addr, 1), 1) << "-k moves only the first port of a reply";
    EXPECT_EQ(countLines(h.eventLog(), "Ports reset of"), 0);

    // Stale alive replies count in Err1, short ones in Err2.
    ASSERT_EQ(sim.command("stale " + addr + " on"), "ok");
    // A baseline of alive requests is taken before waiting for two more, which the simulator
    // answers stale.
    long long alive = pollstat(sim, addr, "async_alive");
    ASSERT_TRUE(waitFor([&] { return pollstat(sim, addr, "async_alive") >= alive + 2; }, std::chrono::seconds(30)));
    ASSERT_EQ(sim.command("stale " + addr + " off"), "ok");
    ASSERT_EQ(sim.command("malformed " + addr + " truncate"), "ok");
    alive = pollstat(sim, addr, "async_alive");
    ASSERT_TRUE(waitFor([&] { return pollstat(sim, addr, "async_alive") >= alive + 1; }, std::chrono::seconds(30)));
    // The pause lets the last short reply be counted before the drop writes the state log.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A port state change makes the state log be written with the counters.
    ASSERT_EQ(sim.command("drop " + addr + " 1"), "ok");
    EXPECT_TRUE(waitFor([&] {
        std::string log = h.currentStateLog();
        // The offset of 11 is the length of "Err1_count=" and of "Err2_count=", so atoi reads the
        // number just after it.
        auto e1 = log.find("Err1_count="), e2 = log.find("Err2_count=");
        return e1 != std::string::npos && e2 != std::string::npos && std::atoi(log.c_str() + e1 + 11) >= 1 &&
               std::atoi(log.c_str() + e2 + 11) >= 1;
    }, std::chrono::seconds(20))) << h.currentStateLog();
}

TEST_F(Polling, SilentDeviceGetsBothIdentifyRequestsAndIsRecycledAfterTheLimit) {
    const std::string addr = "127.77.3.4";
    // Port 1029 gets 6-byte identify requests and 4800 gets 8-byte ones.
    SilentUdp asyncPort(addr, 1029), ulbarPort(addr, 4800);
    ASSERT_TRUE(asyncPort.ok() && ulbarPort.ok());
    FakeDevice dev(addr, 950);
    int n = pickTtyBase(1);
    h.writeConfig(h.mapping(n, addr, 950));
    ASSERT_EQ(h.start({"-t", "1"}), 0);
    ASSERT_TRUE(h.waitPortState(n, 9));
    // Both identify requests every five seconds.
    ASSERT_TRUE(waitFor([&] { return asyncPort.count(6) >= 3 && ulbarPort.count(8) >= 3; }, std::chrono::seconds(20)));
    // Identify requests alone do not disturb the TCP connection.
    EXPECT_EQ(dev.accepted(), 1);
    // Sixty seconds without an answer: the connected port is closed and reconnected.
    EXPECT_TRUE(dev.waitAccepted(2, 75));
    EXPECT_TRUE(h.waitPortState(n, 9));
}

TEST_F(Polling, HostileDatagramsAreDroppedWithoutHarm) {
    SimDevice asyncSim(h.home(), {"--address", "127.77.3.5", "--poll", "async"});
    SimDevice ulbarSim(h.home(), {"--address", "127.77.3.6", "--poll", "ulbar"});
    ASSERT_TRUE(asyncSim.ok() && ulbarSim.ok());
    int n = pickTtyBase(2);
    h.writeConfig(h.mapping(n, "127.77.3.5", 950) + h.mapping(n + 1, "127.77.3.6", 950));
    ASSERT_EQ(h.start({"-t", "1"}), 0);
    ASSERT_TRUE(h.waitEventLog("IP=127.77.3.6 is alive."));
    ASSERT_TRUE(h.waitEventLog("IP=127.77.3.5, Ver="));

    // The fixed seed makes every run send the same 400 datagrams.
    std::mt19937 rng(7);
    for (int i = 0; i < 400; ++i) {
        // Every fourth datagram may be up to 2099 bytes long and the rest stay under 120.
        size_t len = i % 4 == 0 ? rng() % 2100 : rng() % 120;
        std::vector<uint8_t> d(len);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        // Often a plausible header, so the checks further in are reached too.
        if (len > 4 && i % 3 == 0) {
            const uint8_t types[] = {0x81, 0x94, 0xF1, 0x14};
            d[0] = types[rng() % 4];
            d[1] = 0;
            d[2] = 0;
            d[3] = static_cast<uint8_t>(len);
        }
        if (len == 0) continue;  // an empty hex string is no command
        // Odd-numbered datagrams go to the async device and even-numbered ones to the ulbar
        // device.
        const SimDevice& sim = i % 2 ? asyncSim : ulbarSim;
        std::string answer = sim.command("send-raw " + std::string(i % 2 ? "127.77.3.5 " : "127.77.3.6 ") + hex(d));
        ASSERT_EQ(answer, "ok");
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_GT(h.pid(), 0) << "the daemon survived";
    // Port n+1, which belongs to the ulbar device, must still be connected and relay bytes in both
    // directions.
    ASSERT_TRUE(h.waitPortState(n + 1, 9));
    Port port(h.ttyPath(n + 1));
    EXPECT_EQ(port.roundTrip("alive", 20), "alive");
}

}  // namespace
