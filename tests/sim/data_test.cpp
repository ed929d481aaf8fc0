// Data ports: echo, sink, source and the local bridges, at scale.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <thread>

#include "sim_fixture.h"

using namespace simtest;

namespace {

// Every port of every device echoes its own payload byte for byte while all
// connections run at once; the first one sends more than the kernel buffers
// hold without reading, so the echo must push back instead of dropping.
TEST(SimEcho, LargePayloadsOnAllPortsAtOnceComeBackExact) {
    // testAddress(1) to testAddress(4) with 4 ports each gives 16 listeners, one per connection
    // below.
    Sim sim({"--addresses", testAddress(1) + "-" + testAddress(4), "--ports", "4",
             "--base-port", std::to_string(basePort())});
    ASSERT_TRUE(sim.started());
    std::vector<std::thread> threads;
    // Stores int rather than bool, because vector<bool> packs bits and the threads writing their
    // own elements would then race.
    std::vector<int> ok(16, 0);
    bool blocked = false;
    uint64_t total = 0;
    for (int i = 0; i < 16; ++i) {
        // Connection 0 sends 64 MiB (67,108,864 bytes) and the other 15 send 1 MiB each.
        size_t size = i == 0 ? 64 << 20 : 1 << 20;
        total += size;
        threads.emplace_back([&, i, size] {
            // The device is i / 4 and the port is i % 4. For example, i = 5 goes to
            // testAddress(2), port basePort() + 1.
            Fd fd = connectTcp(testAddress(1 + i / 4), basePort() + i % 4);
            std::string payload = randomBytes(size, static_cast<unsigned>(i));
            // Only connection 0 passes `&blocked`, so the backpressure check applies to the big
            // sender alone.
            ok[i] = fd && exchange(fd.get(), payload, i == 0 ? &blocked : nullptr) == payload;
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(ok[i]) << "connection " << i;
    EXPECT_TRUE(blocked) << "the big sender never felt backpressure";
    // "* *" sums over all devices and ports. The expected byte count is 64 MiB + 15 MiB =
    // 83,886,080 in each direction.
    std::string stats = sim.control("stats * *");
    EXPECT_EQ(sim.field(stats, "accepted"), 16u);
    EXPECT_EQ(sim.field(stats, "bytes_in"), total);
    EXPECT_EQ(sim.field(stats, "bytes_out"), total);
}

struct ScaleCase {
    int devices, ports;
};

class SimScale : public testing::TestWithParam<ScaleCase> {};

// All listeners of a large setup accept at once and each connection echoes
// its own tag.
TEST_P(SimScale, EveryPortAcceptsAndEchoesConcurrently) {
    // Devices take testAddress(0) to testAddress(devices - 1), and every device gets the same
    // `ports` count starting at basePort().
    auto [devices, ports] = GetParam();
    // Devices fill 127.A.B.0 upwards; 256 of them use the whole last byte.
    Sim sim({"--addresses", testAddress(0) + "-" + testAddress(devices - 1), "--ports", std::to_string(ports),
             "--base-port", std::to_string(basePort())});
    ASSERT_TRUE(sim.started());
    std::vector<Fd> conns;
    for (int d = 0; d < devices; ++d) {
        for (int p = 0; p < ports; ++p) {
            // Every connection is opened and tagged before any reply is read, so all listeners
            // hold a live connection at the same time.
            conns.push_back(connectTcp(testAddress(d), basePort() + p));
            ASSERT_TRUE(conns.back()) << testAddress(d) << " port " << p;
            // The tag is unique per connection. For example, device 3, port 7 sends "3/7;".
            std::string tag = std::to_string(d) + "/" + std::to_string(p) + ";";
            ASSERT_EQ(send(conns.back().get(), tag.data(), tag.size(), 0), static_cast<ssize_t>(tag.size()));
        }
    }
    for (int i = 0; i < devices * ports; ++i) {
        // The index maps back to the push order i = d * ports + p. In the 16x16 layout, i = 37
        // gives "2/5;".
        std::string tag = std::to_string(i / ports) + "/" + std::to_string(i % ports) + ";";
        EXPECT_EQ(readAll(conns[i].get(), tag.size()), tag);
    }
    // Both layouts open 256 connections, and all of them must still count as connected.
    EXPECT_EQ(sim.field(sim.control("stats * *"), "connected"), static_cast<uint64_t>(devices * ports));
}

// Test names become "256x1" and "16x16".
INSTANTIATE_TEST_SUITE_P(Layouts, SimScale, testing::Values(ScaleCase{256, 1}, ScaleCase{16, 16}),
                         [](const auto& info) {
                             return std::to_string(info.param.devices) + "x" + std::to_string(info.param.ports);
                         });

TEST(SimModes, SinkCountsAndAnswersNothing) {
    Sim sim(oneDevice({"--sink"}));
    ASSERT_TRUE(sim.started());
    Fd fd = connectTcp(testAddress(1), basePort());
    std::string payload = randomBytes(1 << 20, 7);
    ASSERT_EQ(send(fd.get(), payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
    // Waits until the sink has counted all 1 MiB before half-closing, so the later bytes_out check
    // is not racing incoming data.
    EXPECT_TRUE(testsupport::waitFor([&] { return sim.field(sim.control("stats * *"), "bytes_in") == payload.size(); }));
    // Half-closing lets readAll end at the sink's end of stream instead of waiting forever.
    shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(readAll(fd.get()), "");  // end of stream, no byte before it
    EXPECT_EQ(sim.field(sim.control("stats * *"), "bytes_out"), 0u);
}

TEST(SimModes, SourceSendsTheCountedPatternToEachConnection) {
    const size_t count = 3 * 65536 + 17;  // crosses the refill chunks and 251-byte period unevenly
    Sim sim(oneDevice({"--source", std::to_string(count)}));
    ASSERT_TRUE(sim.started());
    std::string expected(count, '\0');
    // Byte i is i % 251, so byte 251 starts the pattern again at 0.
    for (size_t i = 0; i < count; ++i) expected[i] = static_cast<char>(i % 251);
    // A second connection must get the whole count again from byte 0.
    for (int round = 0; round < 2; ++round) {
        Fd fd = connectTcp(testAddress(1), basePort());
        EXPECT_EQ(readAll(fd.get(), count), expected);
        EXPECT_FALSE(readable(fd.get(), 300)) << "more than the counted bytes";
    }
}

TEST(SimBridge, PtyRelaysBothWays) {
    testsupport::TempDir dir;
    std::string link = dir / "port0";
    Sim sim(oneDevice({"--bridge-pty", link}));
    ASSERT_TRUE(sim.started());
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal.
    Fd tty(open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(tty) << link;
    // Bytes written to the pty before any connection wait for it.
    std::string early = "before connect\n";
    ASSERT_EQ(write(tty.get(), early.data(), early.size()), static_cast<ssize_t>(early.size()));
    Fd net = connectTcp(testAddress(1), basePort());
    EXPECT_EQ(readAll(net.get(), early.size()), early);

    std::string toTty = randomBytes(200000, 1);
    // The send runs on its own thread. If the main thread did not drain the pty at the same time,
    // the 200,000 bytes could fill the buffers and stall both sides.
    std::thread writer([&] { send(net.get(), toTty.data(), toTty.size(), 0); });
    std::string got;
    char buf[4096];
    // Each wait allows up to 30 s. The loop stops on a timeout, end of file or a read error, and
    // the check below then reports how many bytes arrived.
    while (got.size() < toTty.size() && readable(tty.get(), 30000)) {
        ssize_t n = read(tty.get(), buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_TRUE(got == toTty) << "pty got " << got.size() << " of " << toTty.size() << " bytes";

    std::string toNet = randomBytes(200000, 2);
    // Loops over partial writes, because a pty accepts less than the whole buffer once it is full.
    std::thread ttyWriter([&] {
        for (size_t at = 0; at < toNet.size();) {
            ssize_t n = write(tty.get(), toNet.data() + at, toNet.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
    });
    EXPECT_TRUE(readAll(net.get(), toNet.size()) == toNet);
    ttyWriter.join();
}

// Standard output redirected to a regular file, which epoll cannot watch.
TEST(SimBridge, StdioWritesNetworkBytesToStdout) {
    testsupport::TempDir dir;
    std::string out = dir / "out";
    std::string ready = dir / "ready";
    // Stdout goes to the file `out`. The simulator creates the ready file once it is listening,
    // which the wait below polls for.
    testsupport::Process sim({ULBAR_SIM_PATH, "--address", testAddress(1), "--base-port", std::to_string(basePort()),
                              "--stdio", "--ready-file", ready},
                             {}, out);
    ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::fileExists(ready); }, std::chrono::seconds(60)));
    Fd net = connectTcp(testAddress(1), basePort());
    std::string payload = randomBytes(100000, 3);
    ASSERT_EQ(send(net.get(), payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
    // Waits until the file holds at least the payload size, then compares its content exactly.
    EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::readFile(out).size() >= payload.size(); }));
    EXPECT_TRUE(testsupport::readFile(out) == payload);
    // SIGTERM must lead to a clean exit with status 0.
    sim.kill(SIGTERM);
    EXPECT_EQ(sim.wait(std::chrono::seconds(30)), 0);
}

}  // namespace
