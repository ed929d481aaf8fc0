// UDP polling ("-t") against forged and flooding senders: only the device's
// own, plausible replies count. Loopback addresses only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <ctime>
#include <sstream>
#include <thread>

#include "daemon_fixture.h"
#include "poll_datagrams.h"
#include "sim_device.h"
#include "unique_fd.h"

using namespace testsupport;
using namespace corvane::poll;

namespace {

std::string hex(const std::vector<uint8_t>& bytes) {
    std::ostringstream out;
    for (uint8_t b : bytes) out << "0123456789abcdef"[b >> 4] << "0123456789abcdef"[b & 15];
    return out.str();
}

int err1(const std::string& stateLog) {
    auto at = stateLog.find("Err1_count=");
    return at == std::string::npos ? -1 : std::atoi(stateLog.c_str() + at + 11);
}

// Junk to every UDP port of `pid` from 127.0.0.99, about 2000 datagrams a
// second, until destroyed (and for two minutes at most).
class Flood {
public:
    explicit Flood(pid_t pid) : ports_(udpPorts(pid)), thread_([this] { run(); }) {}
    ~Flood() {
        stop_ = true;
        thread_.join();
    }
    size_t ports() const { return ports_.size(); }

private:
    void run() {
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(kUlbarPort);  // even the protocol's own port
        ::inet_pton(AF_INET, "127.0.0.99", &from.sin_addr);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
        std::vector<uint8_t> junk = buildUlbarStatusReply(0, 1, 2, {{950, kStatusReset}});
        auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < 20; ++i) {
                for (int port : ports_) {
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_port = htons(static_cast<uint16_t>(port));
                    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    (void)::sendto(fd.get(), junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::vector<int> ports_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(PollingGuard, ForgedStampsAndFloodsDoNotBlindTheDaemon) {
    DaemonHome h;
    const std::string addr = "127.77.9.1";
    SimDevice sim(h.home(), {"--address", addr, "--poll", "ulbar"});
    ASSERT_TRUE(sim.ok());
    int n = pickTtyBase(1);
    h.writeConfig(h.mapping(n, addr, 950));
    ASSERT_EQ(h.start({"-t", "1"}), 0);
    ASSERT_TRUE(h.waitEventLog("IP=127.77.9.1 is alive."));
    ASSERT_TRUE(h.waitPortState(n, 9));

    // A status reply from the device's address with the right identity and
    // a stamp far ahead would have held the silence check off until then: it
    // is a bad reply and counted as one.
    const uint32_t id1 = 0x55000000u | (9u << 8 | 1u);  // the simulator's identity for this address
    std::vector<uint8_t> forged = buildUlbarStatusReply(static_cast<uint32_t>(::time(nullptr)) + 100000, id1, 0x0B17, {});
    ASSERT_EQ(sim.command("send-raw " + addr + " " + hex(forged)), "ok");
    // A port state change writes the state log with the counters.
    ASSERT_EQ(sim.command("drop " + addr + " 0"), "ok");
    EXPECT_TRUE(waitFor([&] { return err1(h.currentStateLog()) >= 1; }, std::chrono::seconds(20)))
        << h.currentStateLog();
    ASSERT_TRUE(h.waitPortState(n, 9));

    // Under a flood from another address the device's replies still arrive:
    // a new identity in its next status reply makes the daemon identify it
    // afresh.
    Flood flood(h.pid());
    ASSERT_EQ(flood.ports(), 2u);
    long long identifies = sim.stat("pollstats " + addr, "ulbar_identify");
    long long statuses = sim.stat("pollstats " + addr, "ulbar_status");
    ASSERT_EQ(sim.command("identity " + addr + " 4660 22136"), "ok");
    EXPECT_TRUE(waitFor([&] { return sim.stat("pollstats " + addr, "ulbar_identify") > identifies; },
                        std::chrono::seconds(45)))
        << "status requests answered meanwhile: " << sim.stat("pollstats " + addr, "ulbar_status") - statuses;
    EXPECT_EQ(countLines(h.eventLog(), "Ports reset of"), 0) << "junk never resets a port";
    EXPECT_GT(h.pid(), 0);
}

}  // namespace
