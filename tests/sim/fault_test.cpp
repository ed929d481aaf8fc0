// Faults, set at start or through the control socket, and the control grammar.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <functional>

#include "sim_fixture.h"

using namespace simtest;

namespace {

// Names the same fault two ways. `option` is the start-up spelling and `command` the
// control-socket one; they differ only for closeafter, which uses "=" in one and a space in the
// other. `name` becomes the test-name suffix.
struct FaultCase {
    const char* name;
    std::string option;   // --fault value
    std::string command;  // the same fault on the control socket
    // Checks the behaviour of a fresh connection attempt on the faulty port.
    std::function<void(Sim&, const std::string& address, int port)> check;
};

// The connection attempt itself must fail, with ECONNREFUSED specifically.
void expectRefused(Sim&, const std::string& address, int port) {
    int err = 0;
    EXPECT_FALSE(connectTcp(address, port, &err));
    EXPECT_EQ(err, ECONNREFUSED);
}

// The connection is accepted but closed with no bytes sent, and index 0 of this address no longer
// counts it as connected.
void expectClosedAtOnce(Sim& sim, const std::string& address, int port) {
    Fd fd = connectTcp(address, port);
    ASSERT_TRUE(fd);
    EXPECT_EQ(readAll(fd.get()), "");
    EXPECT_EQ(sim.field(sim.control("stats " + address + " 0"), "connected"), 0u);
}

// Sends up to 256 MiB until a send would block, which shows the simulator reads nothing. It must
// also send nothing back, leave bytes_in at 0 and still count the connection as connected.
void expectStalled(Sim& sim, const std::string& address, int port) {
    Fd fd = connectTcp(address, port);
    ASSERT_TRUE(fd);
    EXPECT_TRUE(sendUntilBlocked(fd.get(), 256 << 20)) << "the kernel buffers never filled";
    EXPECT_FALSE(readable(fd.get(), 300));
    std::string stats = sim.control("stats " + address + " 0");
    EXPECT_EQ(sim.field(stats, "bytes_in"), 0u);
    EXPECT_EQ(sim.field(stats, "connected"), 1u);
}

// Of 5000 bytes sent, exactly the first 1000 must come back before the close.
void expectCloseAfter1000(Sim&, const std::string& address, int port) {
    Fd fd = connectTcp(address, port);
    ASSERT_TRUE(fd);
    std::string payload = randomBytes(5000, 9);
    EXPECT_TRUE(exchange(fd.get(), payload) == payload.substr(0, 1000));
}

// On these plain ports a handshake stall is expected to look the same as a plain stall.
const FaultCase kFaults[] = {
    {"Refuse", "refuse", "refuse", expectRefused},
    {"Close", "close", "close", expectClosedAtOnce},
    {"Stall", "stall", "stall", expectStalled},
    {"HandshakeStallWithoutTls", "handshake-stall", "handshake-stall", expectStalled},
    {"CloseAfter", "closeafter=1000", "closeafter 1000", expectCloseAfter1000},
};

class SimFault : public testing::TestWithParam<FaultCase> {};

TEST_P(SimFault, AppliesFromTheStartOption) {
    const FaultCase& c = GetParam();
    Sim sim(oneDevice({"--fault", c.option}));
    ASSERT_TRUE(sim.started());
    c.check(sim, testAddress(1), basePort());
}

// At run time the fault hits one port only, and "none" restores echo there.
TEST_P(SimFault, AppliesToOnePortAtRunTimeAndClears) {
    const FaultCase& c = GetParam();
    // Two addresses, so one can carry the fault while the other shows that the fault stays on its
    // port.
    Sim sim({"--addresses", testAddress(1) + "-" + testAddress(2), "--base-port", std::to_string(basePort())});
    ASSERT_TRUE(sim.started());
    // Faults only index 0 of the first address.
    ASSERT_EQ(sim.control("fault " + testAddress(1) + " 0 " + c.command), "ok");
    c.check(sim, testAddress(1), basePort());
    Fd other = connectTcp(testAddress(2), basePort());
    EXPECT_EQ(exchange(other.get(), "untouched"), "untouched");
    // "none" must restore plain echo on the faulted port.
    ASSERT_EQ(sim.control("fault " + testAddress(1) + " 0 none"), "ok");
    Fd again = connectTcp(testAddress(1), basePort());
    EXPECT_EQ(exchange(again.get(), "restored"), "restored");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SimFault, testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimControl, DropClosesCurrentConnectionsAndKeepsListening) {
    Sim sim(oneDevice({"--ports", "2"}));
    ASSERT_TRUE(sim.started());
    // Two connections to index 1, the second port of the device.
    Fd a = connectTcp(testAddress(1), basePort() + 1), b = connectTcp(testAddress(1), basePort() + 1);
    EXPECT_EQ(exchange(a.get(), "hello"), "hello");
    EXPECT_EQ(exchange(b.get(), "world!"), "world!");
    std::string stats = sim.control("stats " + testAddress(1) + " 1");
    EXPECT_EQ(sim.field(stats, "accepted"), 2u);
    // 11 = 5 bytes of "hello" plus 6 of "world!". Index 0 saw no traffic, which the next check
    // confirms.
    EXPECT_EQ(sim.field(stats, "bytes_in"), 11u);
    EXPECT_EQ(sim.field(stats, "bytes_out"), 11u);
    EXPECT_EQ(sim.field(stats, "connected"), 2u);
    EXPECT_EQ(sim.field(sim.control("stats " + testAddress(1) + " 0"), "accepted"), 0u);

    // After the drop, both open connections must see end of stream, and the count of connected
    // drops to 0.
    ASSERT_EQ(sim.control("drop " + testAddress(1) + " 1"), "ok");
    EXPECT_EQ(readAll(a.get()), "");
    EXPECT_EQ(readAll(b.get()), "");
    EXPECT_EQ(sim.field(sim.control("stats " + testAddress(1) + " 1"), "connected"), 0u);
    // The listener stays open after the drop.
    Fd c = connectTcp(testAddress(1), basePort() + 1);
    EXPECT_EQ(exchange(c.get(), "again"), "again");
}

TEST(SimControl, MalformedCommandsGetAnErrorAndChangeNothing) {
    Sim sim(oneDevice({"--ports", "2"}));
    ASSERT_TRUE(sim.started());
    std::string a = testAddress(1);
    // The lines include missing arguments, unknown fault kinds, a closeafter with no count, a zero
    // count and a negative count, and trailing words. They also include index 2 on a two-port
    // device, a non-numeric index, an address the simulator does not serve and a host name.
    for (const std::string& line : std::vector<std::string>{
             "", "bogus", "fault", "fault " + a + " 0", "fault " + a + " 0 explode", "fault " + a + " 0 closeafter",
          "fault " + a + " 0 closeafter 0", "fault " + a + " 0 closeafter -5", "fault " + a + " 0 refuse now",
          "fault " + a + " 2 refuse", "fault " + a + " x refuse", "fault 127.1.2.3 0 refuse", "fault nohost 0 refuse",
          "drop " + a, "stats " + a + " 0 extra", "peercert * *", "pollstats " + a, "reset " + a + " 0 once",
          "quit now"}) {
        // rfind with position 0 only tests whether the answer starts with "error ".
        EXPECT_EQ(sim.control(line).rfind("error ", 0), 0u) << "'" << line << "'";
    }
    // Echo still working on index 0 shows that none of the rejected lines applied a fault.
    Fd fd = connectTcp(a, basePort());
    EXPECT_EQ(exchange(fd.get(), "still echoing"), "still echoing");
}

TEST(SimCommandLine, RejectsBadOptionsAndExplainsTheGrammar) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {},
             {"--address", "127.0.0.300"},
             {"--address", "127.0.0.1-127.0.0.2"},
             {"--addresses", "127.0.0.9-127.0.0.1"},
             {"--addresses", "127.0.0.0-127.1.0.0"},
             {"--address", "127.0.0.1", "--ports", "0"},
             {"--address", "127.0.0.1", "--ports", "33"},
             {"--address", "127.0.0.1", "--base-port", "65530", "--ports", "8"},
             {"--address", "127.0.0.1", "--fault", "closeafter"},
             {"--address", "127.0.0.1", "--tls-max-1.2"},
             {"--address", "127.0.0.1", "--tls-cert", "x.pem"},
             {"--address", "127.0.0.1", "--poll", "both"},
             {"--address", "127.0.0.1", "--stdio", "--bridge-pty", "/tmp/x"},
             {"--address", "127.0.0.1", "stray"},
         }) {
        std::vector<std::string> argv = {ULBAR_SIM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        // Exit status 2 marks a rejected command line.
        EXPECT_EQ(testsupport::run(argv), 2) << testing::PrintToString(args);
    }
    std::string help;
    // --help exits 0, and its text must contain each grammar line listed.
    EXPECT_EQ(testsupport::run({ULBAR_SIM_PATH, "--help"}, &help), 0);
    for (const char* needle : {"fault ADDR IDX refuse|close|stall|handshake-stall|closeafter N|none", "drop ADDR IDX",
                               "stats ADDR IDX", "send-raw ADDR HEX", "--tls-max-1.2", "--poll async|ulbar|none"})
        EXPECT_NE(help.find(needle), std::string::npos) << needle;
}

// A port taken by another process is reported, not silently skipped.
TEST(SimCommandLine, FailsWhenAPortIsTaken) {
    // The first simulator already holds testAddress(1) on basePort(), so the second must fail at
    // start-up with status 1, unlike the 2 given for bad options.
    Sim first(oneDevice());
    ASSERT_TRUE(first.started());
    EXPECT_EQ(testsupport::run({ULBAR_SIM_PATH, "--address", testAddress(1), "--base-port", std::to_string(basePort())}),
              1);
}

}  // namespace
