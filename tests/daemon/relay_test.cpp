// Bytes through the real daemon: a program on the published TTY name at one
// end, a device data port on a loopback address at the other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

#include "daemon_fixture.h"
#include "fake_device.h"
#include "sim_device.h"
#include "tty_client.h"

using namespace testsupport;

namespace {

class Relay : public ::testing::Test {
protected:
    DaemonHome h;
};

TEST_F(Relay, OneMebibyteEachWayByteExact) {
    FakeDevice dev("127.77.1.1", 9950);
    int n = h.startOnePort("127.77.1.1");
    ASSERT_FALSE(HasFailure());
    Port port(h.ttyPath(n));
    ASSERT_TRUE(port.ok());

    const size_t size = 1 << 20;
    std::string up = randomBytes(size, 1), down = randomBytes(size, 2);
    dev.send(down);
    std::string got;
    std::thread reader([&] { got = port.read(size, 120); });
    bool wrote = port.writeAll(up);
    bool arrived = dev.waitReceived(size, 120);
    reader.join();
    ASSERT_TRUE(wrote);
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(dev.received() == up) << "program -> device bytes differ";
    EXPECT_TRUE(got == down) << "device -> program bytes differ (" << got.size() << " bytes)";
    EXPECT_EQ(dev.accepted(), 1);
}

TEST_F(Relay, RefusedConnectRetriesEveryFiveSecondsAndLogsOncePerSeries) {
    FakeDevice dev("127.77.1.2", 9950);
    dev.refuse();
    int n = pickTtyBase(1);
    h.writeConfig(h.mapping(n, "127.77.1.2", 9950));
    ASSERT_EQ(h.start(), 0);
    const std::string msg = "Socket connect fail (127.77.1.2, TCP port 9950) !";
    ASSERT_TRUE(h.waitEventLog(msg));
    ASSERT_TRUE(h.waitPortState(n, 2));
    // The retries of the next seconds fail again, silently. (A refused retry
    // passes through its states within one pass, so the state log need not
    // show it; the count of connections below proves the retrying.)
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_EQ(countLines(h.eventLog(), msg), 1);

    // Nothing but the daemon's own retry brings the port up once the device
    // listens again.
    dev.listen();
    ASSERT_TRUE(h.waitPortState(n, 9, 20));
    EXPECT_EQ(dev.accepted(), 1);
    // After a success, a new failure series is logged again.
    dev.refuse();
    dev.dropConnection();
    ASSERT_TRUE(h.waitEventLog(msg, 2, 30));
}

TEST_F(Relay, DeviceCloseReconnectsAndRelayGoesOn) {
    FakeDevice dev("127.77.1.3", 9950);
    dev.echo(true);
    int n = h.startOnePort("127.77.1.3");
    ASSERT_FALSE(HasFailure());
    Port port(h.ttyPath(n));
    ASSERT_TRUE(port.writeAll("first"));
    EXPECT_EQ(port.read(5), "first");

    dev.dropConnection();
    ASSERT_TRUE(dev.waitAccepted(2));
    ASSERT_TRUE(h.waitPortState(n, 9)) << h.currentStateLog() << h.eventLog();
    ASSERT_TRUE(port.writeAll("second"));
    EXPECT_EQ(port.read(6), "second");
    EXPECT_TRUE(h.eventLog().find("Socket connect fail") == std::string::npos);
}

TEST_F(Relay, BytesWaitingWhenTheConnectionBreaksAreSentAfterTheReconnect) {
    FakeDevice dev("127.77.1.12", 9950);
    int n = h.startOnePort("127.77.1.12");
    ASSERT_FALSE(HasFailure());
    dev.stall(true);
    // More than every buffer between the program and the stalled device holds.
    std::string data = randomBytes(4 << 20, 21);
    Port port(h.ttyPath(n));
    std::thread writer([&] { port.writeAll(data); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    dev.dropConnection();  // the stalled connection ends with its unread bytes
    bool reconnected = dev.waitAccepted(2);
    dev.stall(false);
    bool drained = waitFor([&] {
        std::string got = dev.received();
        return got.size() >= 1024 && data.compare(data.size() - got.size(), got.size(), got) == 0;
    }, std::chrono::seconds(60));
    writer.join();
    ASSERT_TRUE(reconnected);
    // The new connection carries one unbroken run up to the last byte written:
    // what waited in the daemon and in the pty when the old one broke.
    EXPECT_TRUE(drained) << dev.receivedSize() << " bytes on the new connection";
}

TEST_F(Relay, StalledDeviceDoesNotHoldBackOtherPorts) {
    FakeDevice stalled("127.77.1.4", 9950), lively("127.77.1.5", 9950);
    stalled.stall(true);
    lively.echo(true);
    int n = pickTtyBase(2);
    h.writeConfig(h.mapping(n, "127.77.1.4", 9950) + h.mapping(n + 1, "127.77.1.5", 9950));
    ASSERT_EQ(h.start(), 0);
    ASSERT_TRUE(h.waitPortState(n, 9));
    ASSERT_TRUE(h.waitPortState(n + 1, 9));

    Port stuck(h.ttyPath(n)), ok(h.ttyPath(n + 1));
    // Fill everything between the program and the stalled device.
    std::thread flood([&] {
        int fd = ::open(h.ttyPath(n).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        std::string chunk(4096, 'x');
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (std::chrono::steady_clock::now() < end)
            if (::write(fd, chunk.data(), chunk.size()) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string data = randomBytes(64 * 1024, 3);
    std::string got;
    std::thread reader([&] { got = ok.read(data.size(), 60); });
    ASSERT_TRUE(ok.writeAll(data));
    reader.join();
    flood.join();
    EXPECT_TRUE(got == data);
    EXPECT_EQ(h.portState(n), 9);
}

TEST_F(Relay, ProgramsOpenAndCloseThePortWhileItStaysConnected) {
    FakeDevice dev("127.77.1.6", 9950);
    dev.echo(true);
    int n = h.startOnePort("127.77.1.6");
    ASSERT_FALSE(HasFailure());
    for (int round = 0; round < 5; ++round) {
        Port port(h.ttyPath(n));
        ASSERT_TRUE(port.ok());
        std::string msg = "round " + std::to_string(round);
        ASSERT_TRUE(port.writeAll(msg));
        EXPECT_EQ(port.read(msg.size()), msg);
    }
    EXPECT_EQ(h.portState(n), 9);
    EXPECT_EQ(dev.accepted(), 1);
    // Device bytes while no program has the port open are not echoed back.
    dev.echo(false);
    size_t before = dev.receivedSize();
    dev.send("unread");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(dev.receivedSize(), before);
}

TEST_F(Relay, NameHeldElsewhereIsRetriedUntilFree) {
    FakeDevice dev("127.77.1.7", 9950);
    // Hold a pty the way another program would, and configure its name.
    int held = ::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ::grantpt(held);
    ::unlockpt(held);
    int n = -1;
    ASSERT_EQ(::ioctl(held, TIOCGPTN, &n), 0);
    h.writeConfig(h.mapping(n, "127.77.1.7", 9950));
    ASSERT_EQ(h.start(), 0);
    std::string msg = "Master pseudo tty open fail (" + h.ttyPath(n) + ") !";
    ASSERT_TRUE(h.waitEventLog(msg));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(countLines(h.eventLog(), msg), 1);
    // The state log shows an unchanged port again after at most a minute's
    // rule; the first relay pass starts 50 seconds into that minute.
    EXPECT_TRUE(h.waitPortState(n, 0, 20)) << h.currentStateLog();
    ::close(held);
    EXPECT_TRUE(h.waitPortState(n, 9));
    EXPECT_TRUE(fileExists(h.ttyPath(n)));
}

TEST_F(Relay, ReloadKeepsUntouchedPortsAndDropsRemovedOnes) {
    FakeDevice a("127.77.1.8", 9950), b("127.77.1.9", 9950);
    a.echo(true);
    int n = pickTtyBase(2);
    std::string la = h.mapping(n, "127.77.1.8", 9950), lb = h.mapping(n + 1, "127.77.1.9", 9950);
    h.writeConfig(la + lb);
    ASSERT_EQ(h.start(), 0);
    ASSERT_TRUE(h.waitPortState(n, 9));
    ASSERT_TRUE(h.waitPortState(n + 1, 9));
    Port port(h.ttyPath(n));
    ASSERT_TRUE(port.ok());

    h.signal(SIGUSR1);  // unchanged file
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(a.accepted(), 1);
    EXPECT_EQ(b.accepted(), 1);

    h.writeConfig(la);
    h.signal(SIGUSR1);
    EXPECT_TRUE(waitFor([&] { return !fileExists(h.ttyPath(n + 1)); }));
    EXPECT_TRUE(waitFor([&] { return !b.connected(); }));
    // The kept port never noticed: same connection, same open program.
    ASSERT_TRUE(port.writeAll("still here"));
    EXPECT_EQ(port.read(10), "still here");
    EXPECT_EQ(a.accepted(), 1);
}

TEST_F(Relay, ConnectThatNeverCompletesIsGivenUpAfterThirtySeconds) {
    // A listener whose accept queue is full drops further SYNs: the
    // connect hangs the way it does for a device that has gone away.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9950);
    ::inet_pton(AF_INET, "127.77.1.10", &a.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 2; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    FakeDevice lively("127.77.1.11", 9950);
    lively.echo(true);
    int n = pickTtyBase(2);
    h.writeConfig(h.mapping(n, "127.77.1.10", 9950) + h.mapping(n + 1, "127.77.1.11", 9950));
    ASSERT_EQ(h.start(), 0);
    ASSERT_TRUE(h.waitPortState(n + 1, 9));
    ASSERT_TRUE(h.waitPortState(n, 7));
    Port port(h.ttyPath(n + 1));
    EXPECT_EQ(port.roundTrip("meanwhile", 20), "meanwhile");
    EXPECT_TRUE(h.waitEventLog("Socket connect fail (127.77.1.10, TCP port 9950) !", 1, 45));
    EXPECT_TRUE(h.waitPortState(n, 2, 10));
    for (int c : fillers) ::close(c);
    ::close(listener);
}

TEST_F(Relay, TwoHundredFiftySixPortsAllConnectAndRelay) {
    // 16 simulated devices with 16 serial ports each.
    SimDevice sim(h.home(), {"--addresses", "127.77.4.1-127.77.4.16", "--ports", "16"});
    ASSERT_TRUE(sim.ok());
    int n = pickTtyBase(256);
    ASSERT_GE(n, 0);
    std::string table;
    for (int d = 0; d < 16; ++d)
        for (int k = 0; k < 16; ++k)
            table += h.mapping(n + d * 16 + k, "127.77.4." + std::to_string(d + 1), 950 + k);
    h.writeConfig(table);
    ASSERT_EQ(h.start(), 0);
    ASSERT_TRUE(waitFor([&] { return sim.stat("stats * *", "connected") == 256; }, std::chrono::seconds(120)))
        << sim.command("stats * *") << h.eventLog();
    std::vector<std::unique_ptr<Port>> ports;
    for (int i = 0; i < 256; ++i) {
        ports.push_back(std::make_unique<Port>(h.ttyPath(n + i)));
        ASSERT_TRUE(ports.back()->ok()) << i;
        ASSERT_TRUE(ports.back()->writeAll("port " + std::to_string(i) + ";"));
    }
    for (int i = 0; i < 256; ++i) {
        std::string tag = "port " + std::to_string(i) + ";";
        EXPECT_EQ(ports[static_cast<size_t>(i)]->read(tag.size(), 30), tag);
    }
    EXPECT_EQ(sim.stat("stats * *", "accepted"), 256);
}

}  // namespace
