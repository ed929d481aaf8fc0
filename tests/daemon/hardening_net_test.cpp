// ulbard against the faults of its surroundings: who may open its ptys, names
// held by others, devices that close at once or never answer a handshake,
// weak device certificates, and reloads of changed or duplicated rows.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "daemon_fixture.h"
#include "fake_device.h"
#include "sim_device.h"
#include "tty_client.h"

using namespace testsupport;
using std::chrono::seconds;

namespace {

const char* kVerifyError = "[ssl_verify_callback][2283] SSL verification error: ";

bool isRoot() { return ::geteuid() == 0; }

// A pty held the way another program holds one; its number in `number`.
UniqueFd holdPty(int& number) {
    UniqueFd fd(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
    number = -1;
    if (fd.valid() && ::grantpt(fd.get()) == 0 && ::unlockpt(fd.get()) == 0) ::ioctl(fd.get(), TIOCGPTN, &number);
    return fd;
}

bool isSymlink(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

std::string linkTarget(const std::string& path) {
    std::error_code ec;
    return std::filesystem::read_symlink(path, ec).string();
}

// Field 7 of /proc/<pid>/stat: the controlling terminal's device, 0 for none.
long controllingTty(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0, ttyNr = -1;
    rest >> state >> ppid >> pgrp >> session >> ttyNr;
    return ttyNr;
}

gid_t groupId(const char* name) {
    group* g = ::getgrnam(name);
    return g ? g->gr_gid : static_cast<gid_t>(-1);
}

// ---------------------------------------------------------------------------
// Who may open a port.

TEST(PtyAccess, SlaveModeAndGroupFollowTheSettings) {
    if (!isRoot()) GTEST_SKIP() << "handing ptys to a group needs root here";
    if (groupId("dialout") == static_cast<gid_t>(-1)) GTEST_SKIP() << "no group dialout on this machine";
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        mode_t mode;
        const char* group;  // nullptr: the group was not handed over
        const char* logged;
    };
    const Case cases[] = {
        {"defaults", {}, 0660, "dialout", nullptr},
        {"both set", {{"CORVANE_TTY_MODE", "640"}, {"CORVANE_TTY_GROUP", "tty"}}, 0640, "tty", nullptr},
        {"bad mode", {{"CORVANE_TTY_MODE", "0689"}}, 0660, "dialout", "Invalid CORVANE_TTY_MODE (0689), using 0660"},
        {"set-id bits", {{"CORVANE_TTY_MODE", "4755"}}, 0660, "dialout", "Invalid CORVANE_TTY_MODE (4755)"},
        {"bad group", {{"CORVANE_TTY_GROUP", "a:b"}}, 0660, "dialout", "Invalid CORVANE_TTY_GROUP (a:b), using dialout"},
        {"missing group",
         {{"CORVANE_TTY_MODE", "0666"}, {"CORVANE_TTY_GROUP", "corvane-no-such-group"}},
         0600,
         nullptr,
         "Can't give pseudo ttys the group corvane-no-such-group, owner access only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DaemonHome h;
        for (const auto& [k, v] : c.env) h.setEnv(k, v);
        int n = pickTtyBase(1);
        h.writeConfig(h.mapping(n, "127.77.21.1", 9950));
        ASSERT_EQ(h.start(), 0);
        ASSERT_TRUE(waitFor([&] { return isSymlink(h.ttyPath(n)); })) << h.eventLog();
        struct stat st {};
        ASSERT_EQ(::stat(("/dev/pts/" + std::to_string(n)).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(st.st_uid, ::geteuid());
        if (c.group != nullptr) {
            EXPECT_EQ(st.st_gid, groupId(c.group));
        }
        if (c.logged != nullptr) {
            EXPECT_EQ(countLines(h.eventLog(), c.logged), 1) << h.eventLog();
        } else {
            EXPECT_EQ(countLines(h.eventLog(), "CORVANE_TTY"), 0) << h.eventLog();
        }
        // No port ever becomes the daemon's controlling terminal.
        EXPECT_EQ(controllingTty(h.pid()), 0);
    }
}

// ---------------------------------------------------------------------------
// A held name costs the other ports nothing.

TEST(HeldName, IsNotSearchedForOnEveryPassOfABusyLoop) {
    FakeDevice dev("127.77.21.2", 9950);
    dev.echo(true);
    int held = -1;
    UniqueFd holder = holdPty(held);
    ASSERT_GE(held, 0);
    DaemonHome h;
    int n = pickTtyBase(1);
    // The held name twice: another program holds it, and a duplicated row.
    h.writeConfig(h.mapping(held, "127.77.21.3", 9950) + h.mapping(n, "127.77.21.2", 9950) +
                  h.mapping(n, "127.77.21.2", 9950));
    ASSERT_EQ(h.start(), 0);
    ASSERT_TRUE(h.waitPortState(n, 9));
    ASSERT_TRUE(h.waitEventLog("Master pseudo tty open fail (" + h.ttyPath(n) + ") !"));

    // Every pty handed out on this machine (each open of the clone device
    // makes a /dev/pts entry), while the healthy port drives the loop through
    // pass after pass with small round trips.
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(::inotify_add_watch(watch.get(), "/dev/pts", IN_CREATE), 0);
    Port port(h.ttyPath(n));
    ASSERT_TRUE(port.ok());
    long ptysMade = 0, roundTrips = 0;
    auto drain = [&] {
        alignas(inotify_event) char buf[4096];
        for (ssize_t got; (got = ::read(watch.get(), buf, sizeof buf)) > 0;)
            for (char* p = buf; p < buf + got; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
                ++ptysMade;
    };
    auto end = std::chrono::steady_clock::now() + seconds(3);
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(port.roundTrip("ping", 20), "ping");
        ++roundTrips;
        drain();
    }
    drain();
    // A walk per pass would make up to 256 ptys for every round trip; a held
    // name searched for at most once a second makes a few hundred in all
    // (other programs' ptys are counted too).
    EXPECT_GT(roundTrips, 0);
    EXPECT_LT(ptysMade, 64 * roundTrips + 256) << ptysMade << " ptys made during " << roundTrips << " round trips";
    EXPECT_EQ(countLines(h.eventLog(), "Master pseudo tty open fail (" + h.ttyPath(held) + ") !"), 1);

    // Once let go, the held name is obtained and published.
    holder.reset();
    EXPECT_TRUE(waitFor([&] { return isSymlink(h.ttyPath(held)); })) << h.eventLog();
}

// ---------------------------------------------------------------------------
// Reconnects.

TEST(Reconnect, DeviceThatClosesAtOnceIsRetriedAtMostOnceASecond) {
    DaemonHome h;
    SimDevice sim(h.home(), {"--address", "127.77.21.4", "--fault", "close"});
    ASSERT_TRUE(sim.ok());
    int n = pickTtyBase(1);
    h.writeConfig(h.mapping(n, "127.77.21.4", 950));
    ASSERT_EQ(h.start(), 0);
    auto accepted = [&] { return sim.stat("stats 127.77.21.4 0", "accepted"); };
    ASSERT_TRUE(waitFor([&] { return accepted() >= 2; }, seconds(30))) << h.eventLog();
    auto t0 = std::chrono::steady_clock::now();
    long long a0 = accepted();
    std::this_thread::sleep_for(seconds(5));  // the window over which connections are counted
    long long a1 = accepted();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LE(a1 - a0, static_cast<long long>(elapsed) + 2) << (a1 - a0) << " connections in " << elapsed << " s";
    EXPECT_GE(a1 - a0, 1) << "the port keeps trying";
}

// ---------------------------------------------------------------------------
// TLS.

class TlsDevices : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir((h.home() + "/local_cert").c_str(), 0755);
        ::mkdir(trustDir().c_str(), 0755);
        ASSERT_EQ(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                           h.home() + "/local_cert/local_key.pem", "-out", h.home() + "/local_cert/local_cert.pem",
                           "-subj", "/CN=Corvane-test-host", "-days", "2"}),
                  0);
    }
    static int openssl(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/openssl");
        return runCaptured(args).status;
    }
    std::string trustDir() const { return h.home() + "/certificate"; }
    void trust(const std::string& cert, const std::string& as) {
        ASSERT_TRUE(copyFile(cert, trustDir() + "/" + as, 0644));
        ASSERT_EQ(openssl({"rehash", trustDir()}), 0);
    }
    // A self-signed device identity `<stem>.key`/`<stem>.pem`.
    std::string selfSigned(const std::string& stem, const std::string& keyType, const std::string& digest) {
        std::string d = h.home() + "/" + stem;
        EXPECT_EQ(openssl({"req", "-x509", "-" + digest, "-newkey", keyType, "-nodes", "-keyout", d + ".key", "-out",
                           d + ".pem", "-subj", "/CN=" + stem, "-days", "2"}),
                  0);
        return d;
    }
    // A device whose certificate a trusted SHA-256 CA signed with SHA-1.
    std::string sha1Leaf(const std::string& stem) {
        std::string ca = selfSigned(stem + "-ca", "rsa:2048", "sha256");
        std::string d = h.home() + "/" + stem;
        EXPECT_EQ(openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + ".key", "-out", d + ".csr", "-subj",
                           "/CN=" + stem}),
                  0);
        EXPECT_EQ(openssl({"x509", "-req", "-sha1", "-in", d + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                           "-set_serial", "9", "-days", "2", "-out", d + ".pem"}),
                  0);
        trust(ca + ".pem", "ca.pem");
        return d;
    }
    // openssl s_server as the device: it loads whatever key it is given and
    // speaks the versions it is told to.
    Process device(const std::string& addr, const std::string& stem, const std::string& version) {
        return Process({"/bin/sh", "-c",
                        "exec /usr/bin/openssl s_server -accept " + addr + ":9950 -cert " + stem + ".pem -key " + stem +
                            ".key -cipher ALL:@SECLEVEL=0 -" + version + " -quiet -rev >" + stem + ".log 2>&1"});
    }
    DaemonHome h;
};

TEST_F(TlsDevices, WeakDeviceCertificatesAreRefusedInVerifiedMode) {
    struct Case {
        const char* what;
        const char* addr;
        std::string stem;
        const char* reason;
    };
    std::string weakKey = selfSigned("rsa512", "rsa:512", "sha256");
    trust(weakKey + ".pem", "rsa512.pem");
    std::string sha1 = sha1Leaf("sha1leaf");
    const Case cases[] = {
        {"RSA-512 key", "127.77.21.21", weakKey, "EE certificate key too weak"},
        {"SHA-1 signature", "127.77.21.22", sha1, "CA signature digest algorithm too weak"},
    };
    std::vector<Process> devices;
    int n = pickTtyBase(2);
    std::string table;
    for (int i = 0; i < 2; ++i) {
        devices.push_back(device(cases[i].addr, cases[i].stem, "tls1_2"));
        table += h.mapping(n + i, cases[i].addr, 9950, 2);
    }
    h.writeConfig(table);
    ASSERT_EQ(h.start(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(h.waitEventLog(std::string(kVerifyError) + c.reason, 2, 40)) << h.eventLog();
    }
    EXPECT_EQ(countLines(h.eventLog(), "SSL_get_verify_result pass"), 0);
    EXPECT_NE(h.portState(n), 9);
    EXPECT_NE(h.portState(n + 1), 9);
}

TEST_F(TlsDevices, OlderDeviceOnTls10StillConnects) {
    std::string dev = selfSigned("tls10", "rsa:2048", "sha256");
    trust(dev + ".pem", "tls10.pem");
    Process server = device("127.77.21.23", dev, "tls1");
    // Wait until it listens; an s_server without TLS 1.0 ends at once.
    bool listening = waitFor([&] {
        UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9950);
        ::inet_pton(AF_INET, "127.77.21.23", &a.sin_addr);
        return ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || !server.running();
    });
    if (!listening || !server.running()) GTEST_SKIP() << "the local OpenSSL does not serve TLS 1.0 at all";
    int n = pickTtyBase(1);
    h.writeConfig(h.mapping(n, "127.77.21.23", 9950, 2));
    ASSERT_EQ(h.start(), 0);
    ASSERT_TRUE(h.waitEventLog("SSL_get_verify_result pass", 1, 30)) << h.eventLog();
    ASSERT_TRUE(h.waitPortState(n, 9));
    Port port(h.ttyPath(n));
    ASSERT_TRUE(port.writeAll("abc\n"));
    EXPECT_EQ(port.read(4, 20), "cba\n");  // s_server -rev answers each line reversed
}

TEST(TlsHandshakes, SilentDevicesHoldBackNoOtherHandshake) {
    DaemonHome h;
    ::mkdir((h.home() + "/local_cert").c_str(), 0755);
    SimDevice silent(h.home(), {"--addresses", "127.77.21.31-127.77.21.36", "--tls-selfsigned", "--fault",
                                "handshake-stall"});
    SimDevice good(h.home(), {"--addresses", "127.77.21.41-127.77.21.48", "--tls-selfsigned"});
    ASSERT_TRUE(silent.ok() && good.ok());
    int n = pickTtyBase(14);
    // The silent devices come first in the table, so every good port meets them.
    std::string table;
    for (int i = 0; i < 6; ++i) table += h.mapping(n + i, "127.77.21." + std::to_string(31 + i), 950, 1);
    for (int i = 0; i < 8; ++i) table += h.mapping(n + 6 + i, "127.77.21." + std::to_string(41 + i), 950, 1);
    h.writeConfig(table);
    ASSERT_EQ(h.start(), 0);
    ASSERT_TRUE(waitFor([&] {
        for (int i = 0; i < 8; ++i)
            if (h.portState(n + 6 + i) != 9) return false;
        return true;
    }, seconds(60))) << h.currentStateLog() << h.eventLog();
    // The good handshakes were done before any silent one reached its
    // 10-second limit: none of them waited for a silent port.
    EXPECT_EQ(countLines(h.eventLog(), "SSL handshake timeout"), 0) << h.eventLog();
    // The silent ones are still given up and retried on their own.
    EXPECT_TRUE(h.waitEventLog("SSL handshake timeout (" + h.ttyPath(n) + ") !", 1, 30)) << h.eventLog();
}

// ---------------------------------------------------------------------------
// Published names.

TEST(PublishedNames, OnlyLinksTheDaemonCouldHaveMadeAreReplacedOrRemoved) {
    if (!isRoot()) GTEST_SKIP() << "a link of another user needs root to make";
    DaemonHome h;
    int n = pickTtyBase(2);
    std::string foreign = h.ttyPath(n), elsewhere = h.ttyPath(n + 1);
    ASSERT_EQ(::symlink(("/dev/pts/" + std::to_string(n)).c_str(), foreign.c_str()), 0);
    ASSERT_EQ(::lchown(foreign.c_str(), 4242, 4242), 0);
    ASSERT_EQ(::symlink("/tmp/somewhere-else", elsewhere.c_str()), 0);
    // A leftover of a killed daemon at a name whose pty another session got.
    int held = -1;
    UniqueFd holder = holdPty(held);
    ASSERT_GE(held, 0);
    std::string stale = h.ttyPath(held);
    ASSERT_EQ(::symlink(("/dev/pts/" + std::to_string(held)).c_str(), stale.c_str()), 0);

    h.writeConfig(h.mapping(n, "127.77.21.5", 9950) + h.mapping(n + 1, "127.77.21.5", 9951) +
                  h.mapping(held, "127.77.21.5", 9952));
    ASSERT_EQ(h.start(), 0);
    EXPECT_TRUE(waitFor([&] { return !isSymlink(stale); })) << "the leftover goes";
    for (const std::string& name : {foreign, elsewhere})
        EXPECT_TRUE(h.waitEventLog("TTY name " + name + " is held by another file, port not published")) << name;
    struct stat st {};
    ASSERT_EQ(::lstat(foreign.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(linkTarget(elsewhere), "/tmp/somewhere-else");

    // Stopping leaves them as they were.
    h.signal(SIGTERM);
    ASSERT_TRUE(waitFor([&] { return h.currentStateLog().find("Task state = 21") != std::string::npos; }));
    EXPECT_TRUE(isSymlink(foreign));
    EXPECT_EQ(linkTarget(elsewhere), "/tmp/somewhere-else");
}

// ---------------------------------------------------------------------------
// Reloads.

TEST(Reload, ChangedSslModeReconnectsThatPortWithTheNewMode) {
    DaemonHome h;
    ::mkdir((h.home() + "/local_cert").c_str(), 0755);
    SimDevice sim(h.home(), {"--address", "127.77.21.6", "--tls-selfsigned"});
    ASSERT_TRUE(sim.ok());
    int n = pickTtyBase(1);
    h.writeConfig(h.mapping(n, "127.77.21.6", 950, 1));
    ASSERT_EQ(h.start(), 0);
    ASSERT_TRUE(h.waitPortState(n, 9)) << h.eventLog();
    Port port(h.ttyPath(n));  // stays open through both reloads
    ASSERT_EQ(port.roundTrip("mode 1", 20), "mode 1");

    // Mode 2 with a device nobody trusts: the connection is made anew and refused.
    h.writeConfig(h.mapping(n, "127.77.21.6", 950, 2));
    h.signal(SIGUSR1);
    ASSERT_TRUE(h.waitEventLog(kVerifyError, 1, 30)) << h.eventLog();
    EXPECT_GE(sim.stat("stats 127.77.21.6 0", "accepted"), 2);

    // Back to mode 1: up again, on the pty the program still has open.
    h.writeConfig(h.mapping(n, "127.77.21.6", 950, 1));
    h.signal(SIGUSR1);
    ASSERT_TRUE(h.waitEventLog("SSL Connect Success!", 2, 30)) << h.eventLog();
    ASSERT_TRUE(h.waitPortState(n, 9));
    EXPECT_EQ(port.roundTrip("mode 1 again", 20), "mode 1 again");
}

TEST(Reload, RepeatedReloadsWithADuplicatedRowKeepTheOpenPort) {
    FakeDevice dev("127.77.21.7", 9950);
    dev.echo(true);
    DaemonHome h;
    int n = pickTtyBase(1);
    std::string row = h.mapping(n, "127.77.21.7", 9950);
    h.writeConfig(row + row);
    ASSERT_EQ(h.start(), 0);
    ASSERT_TRUE(h.waitPortState(n, 9));
    Port port(h.ttyPath(n));
    ASSERT_TRUE(port.ok());
    for (int i = 0; i < 3; ++i) {
        h.signal(SIGUSR1);
        // A reload runs at the start of the next pass, which this round trip needs.
        std::string msg = "after reload " + std::to_string(i);
        EXPECT_EQ(port.roundTrip(msg, 20), msg);
    }
    EXPECT_EQ(dev.accepted(), 1);
    EXPECT_TRUE(dev.connected());
    EXPECT_TRUE(isSymlink(h.ttyPath(n)));
}

}  // namespace
