// corvanectl with the real ulbard: changes restart it, start and stop control it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "AppTestEnv.h"
#include "CtlRunner.h"
#include "DaemonTestEnv.h"

using namespace corvane::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// Each test gets a fresh PrivateHome with the daemon copied into it; TearDown kills every ulbard
// under that home, so a failed assertion leaves no daemon running.
class CorvanectlDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(installDaemon(env.home));
    }
    void TearDown() override { testsupport::killAllUnder("ulbard", env.home.path()); }

    // Polls for up to 30 s until exactly n detached daemons run from this home; n = 0 confirms a
    // stop.
    bool daemonCount(size_t n) {
        return testsupport::waitFor([&] { return daemonsUnder(env.home.path()).size() == n; }, 30s);
    }

    PrivateHome env;
};

// Writes `bytes` to the open port and reads the device's echo back; true when
// it comes back byte for byte within the time limit.
bool roundTrip(int fd, const std::string& bytes) {
    size_t sent = 0;
    std::string back;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Loops until the whole echo has arrived or 30 s pass; each poll waits at most 100 ms and asks
    // for POLLOUT only while bytes remain to send.
    while (back.size() < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if ((p.revents & POLLOUT) && sent < bytes.size()) {
            // Sends in chunks of at most 512 bytes, interleaved with reads of the echo in the same
            // loop.
            ssize_t n = ::write(fd, bytes.data() + sent, std::min<size_t>(bytes.size() - sent, 512));
            if (n > 0) sent += static_cast<size_t>(n);
        }
        if (p.revents & POLLIN) {
            char buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) back.append(buf, static_cast<size_t>(n));
        }
    }
    // An echo that is short, long or altered when the loop ends compares unequal and fails.
    return back == bytes;
}

// Opens a published port as a serial program does, in raw mode.
UniqueFd openPort(const std::string& path) {
    // O_NONBLOCK lets roundTrip's poll loop drive reads and writes, and O_NOCTTY keeps the port
    // from becoming a controlling terminal; raw mode is set only if the open and tcgetattr
    // succeed, and the caller checks the descriptor.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    termios tio{};
    if (fd && ::tcgetattr(fd.get(), &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd.get(), TCSANOW, &tio);
    }
    return fd;
}

// add with --json prints an array whose first element's tty field names the new mapping.
TEST_F(CorvanectlDaemon, ChangesRestartTheDaemonAndListShowsItsPorts) {
    Json added = Json::parse(ok({"add", "127.0.0.1", "--port", "9", "--json"}).out);
    const std::string name = added[0]["tty"];
    std::vector<pid_t> pids;
    // Assigning inside the predicate keeps the pid list from the successful poll for the checks
    // below.
    ASSERT_TRUE(testsupport::waitFor([&] { return (pids = daemonsUnder(env.home.path())).size() == 1; }, 30s));
    const pid_t pid = pids.front();
    EXPECT_NE(ok({"list"}).out.find("ulbard: running, pid " + std::to_string(pid)), std::string::npos);

    Json listed;
    // The state field stays null until the daemon reports on the mapping, so list is re-run for up
    // to 60 s; the last output is printed on failure.
    ASSERT_TRUE(testsupport::waitFor([&] {
        listed = Json::parse(ok({"list", "--json"}).out);
        return !listed["mappings"][0]["state"].is_null();
    }, 60s)) << listed.dump();
    EXPECT_EQ(listed["daemon"]["running"], true);
    EXPECT_TRUE(listed["mappings"][0]["state"]["text"].is_string());

    ok({"remove", name});  // the table is empty now: stopped, none started
    ASSERT_TRUE(daemonCount(0));
}

TEST_F(CorvanectlDaemon, StartAndStop) {
    // With an empty table, start refuses and says so.
    EXPECT_EQ(ok({"start"}).out, "no mappings: ulbard stopped and not started\n");
    // --no-restart writes the row without starting a daemon, which the empty pid list confirms.
    ok({"add", "127.0.0.1", "--port", "9", "--no-restart"});
    EXPECT_TRUE(daemonsUnder(env.home.path()).empty());
    EXPECT_EQ(ok({"start"}).out, "ulbard started\n");
    ASSERT_TRUE(daemonCount(1));
    ok({"stop"});
    ASSERT_TRUE(daemonCount(0));
    EXPECT_NE(ok({"list"}).out.find("ulbard: not running"), std::string::npos);
}

// Twenty processes add at once, on ports 1000 to 1019; twenty distinct names and ports show no add
// overwrote another, and exactly one daemon must remain.
TEST_F(CorvanectlDaemon, ParallelAddsKeepEveryRowWithItsOwnNameAndLeaveOneDaemon) {
    constexpr int kAdds = 20;
    std::vector<testsupport::Process> adds;
    for (int i = 0; i < kAdds; ++i)
        adds.emplace_back(std::vector<std::string>{CORVANECTL_BINARY, "add", "127.0.0.1", "--port",
                                                   std::to_string(1000 + i)},
                          std::map<std::string, std::string>{}, "/dev/null");
    // All adds are started before any wait, so they run concurrently; each must exit 0 within 120
    // s.
    for (auto& add : adds) EXPECT_EQ(add.wait(120s), 0);
    Json listed = Json::parse(ok({"list", "--json"}).out);
    std::set<std::string> names;
    std::set<int> ports;
    for (const auto& row : listed["mappings"]) {
        names.insert(row["tty"].get<std::string>());
        ports.insert(row["port"].get<int>());
    }
    EXPECT_EQ(names.size(), size_t{kAdds}) << listed.dump();
    EXPECT_EQ(ports.size(), size_t{kAdds}) << listed.dump();
    EXPECT_TRUE(daemonCount(1));
}

TEST_F(CorvanectlDaemon, AnotherUsersDaemonIsReportedAsNotStoppable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run commands as other users";
    // The daemon runs as nobody; corvanectl runs as a second user without root.
    for (const std::string& dir : {env.home.path(), env.dev.path()}) ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    // The log directory and the TTY directory go to the daemon's user so it can write logs and
    // publish ports there.
    for (const std::string& dir : {env.home / "log", env.dev.path()}) ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(testsupport::writeFile(env.configPath(), "ttys001\t127.0.0.1\t950\t0\n"));
    // setpriv drops to the daemon's user with no supplementary groups before running the copied
    // ulbard on the one-row config.
    testsupport::Process daemon({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 env.home / "ulbard"});
    std::vector<pid_t> pids;
    ASSERT_TRUE(testsupport::waitFor([&] { return (pids = daemonsUnder(env.home.path())).size() == 1; }, 30s));

    // stop runs as a second unprivileged user; it must exit 1, name the daemon's pid in its error
    // and leave the process alive.
    const CtlResult r = testsupport::runCaptured({"/usr/bin/setpriv", "--reuid=65533", "--regid=65533",
                                                  "--clear-groups", CORVANECTL_BINARY, "stop"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("ulbard could not be stopped"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::to_string(pids.front())), std::string::npos) << r.err;
    EXPECT_TRUE(processAlive(pids.front()));
}

TEST_F(CorvanectlDaemon, AHeldPortKeepsWorkingWhileOtherMappingsComeAndGo) {
    testsupport::SimProcess sim(ULBAR_SIM_PATH, env.home / "sim", {"--address", "127.77.9.1", "--ports", "3"}, 10s);
    ASSERT_TRUE(sim.ready());
    const std::string held = Json::parse(ok({"add", "127.77.9.1", "--port", "950", "--json"}).out)[0]["tty"];
    const std::string third = Json::parse(ok({"add", "127.77.9.1", "--port", "952", "--json"}).out)[0]["tty"];
    ASSERT_TRUE(daemonCount(1));
    const pid_t daemon = daemonsUnder(env.home.path()).front();
    // The port file appears in the TTY directory under the mapping's name once the daemon
    // publishes it.
    ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::fileExists(env.dev / held); }, 30s));
    UniqueFd port = openPort(env.dev / held);
    ASSERT_TRUE(port);
    ASSERT_TRUE(roundTrip(port.get(), testsupport::randomBytes(4096, 1)));

    // Adding and then removing other mappings on the same device must not interrupt the open port:
    // each later round trip must still echo.
    ok({"add", "127.77.9.1", "--port", "951"});
    EXPECT_TRUE(roundTrip(port.get(), testsupport::randomBytes(4096, 2)));
    ok({"remove", third});
    EXPECT_TRUE(roundTrip(port.get(), testsupport::randomBytes(4096, 3)));
    // The same single pid shows the changes did not replace the daemon process.
    EXPECT_EQ(daemonsUnder(env.home.path()), std::vector<pid_t>{daemon});
    // One connection to the held port all along.
    UniqueFd control = testsupport::connectSimControl(sim.controlPath());
    // simField pulls the accepted-connection count out of the simulator's stats reply.
    EXPECT_EQ(testsupport::simField(testsupport::simCommand(control.get(), "stats 127.77.9.1 0"), "accepted"), 1u);
}

TEST_F(CorvanectlDaemon, TheShellThatStartsAndStopsTheDaemonSurvives) {
    // script(1) gives the shell a session and a controlling terminal of its own.
    const std::string ctl = CORVANECTL_BINARY;
    // One shell line adds, starts, adds, stops, starts and stops; with &&, "survived" prints only
    // if every step exits 0 and the shell lives through each stop.
    const std::string flow = ctl + " add 127.0.0.1 --port 950 >/dev/null && " + ctl + " start && " + ctl +
                             " add 127.0.0.1 --port 951 >/dev/null && " + ctl + " stop && " + ctl +
                             " start && " + ctl + " stop && echo survived";
    std::string out;
    // script -qec runs the line quietly, returns its exit status and discards the typescript into
    // /dev/null.
    EXPECT_EQ(testsupport::run({"/usr/bin/script", "-qec", flow, "/dev/null"}, &out), 0) << out;
    EXPECT_NE(out.find("survived"), std::string::npos) << out;
    // The flow ends with stop, so no daemon may remain.
    EXPECT_TRUE(daemonCount(0));
}

// The detached daemons started from `link` (a per-user home's "ulbard").
std::vector<pid_t> daemonsStartedFrom(const std::string& link) {
    // Matches on argv[0] rather than the executable, because the per-user home holds a symlink to
    // ulbard; only live processes working from / count.
    std::vector<pid_t> pids;
    for (pid_t pid : testsupport::pidsNamed("ulbard")) {
        const std::string cmdline = testsupport::readFile("/proc/" + std::to_string(pid) + "/cmdline");
        std::error_code ec;
        const auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
        if (cmdline.substr(0, cmdline.find('\0')) == link && !ec && cwd == "/" && processAlive(pid))
            pids.push_back(pid);
    }
    return pids;
}

// Runs corvanectl as nobody with no CORVANE_HOME, so it must build its own home under
// XDG_DATA_HOME and publish ports under XDG_RUNTIME_DIR.
TEST_F(CorvanectlDaemon, AUserWithoutRootWorksInAHomeOfTheirOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run commands as other users";
    testsupport::SimProcess sim(ULBAR_SIM_PATH, env.home / "sim", {"--address", "127.77.9.2", "--ports", "1"}, 10s);
    ASSERT_TRUE(sim.ready());
    testsupport::TempDir user("cu");
    ASSERT_EQ(::chown(user.path().c_str(), 65534, 65534), 0);
    const std::string data = user / "data", runtime = user / "run";
    // nobody, with private XDG directories and none of the test's own settings.
    auto asNobody = [&](std::vector<std::string> args) {
        // env removes the test's CORVANE_HOME and CORVANE_DEV_DIR, sets the private HOME and XDG
        // paths and points CORVANE_DAEMON at the built daemon; setpriv then drops to nobody before
        // corvanectl runs with args appended.
        std::vector<std::string> argv{"/usr/bin/env", "-u", "CORVANE_HOME", "-u", "CORVANE_DEV_DIR",
                                      "HOME=" + user.path(), "XDG_DATA_HOME=" + data,
                                      "XDG_RUNTIME_DIR=" + runtime, std::string("CORVANE_DAEMON=") + ULBARD_BINARY,
                                      "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      CORVANECTL_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::runCaptured(argv);
    };
    // The runtime directory must exist, be mode 0700 and belong to nobody before the first command
    // runs.
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);

    CtlResult added = asNobody({"add", "127.77.9.2", "--port", "950", "--json"});
    ASSERT_EQ(added.status, 0) << added.err;
    const std::string name = Json::parse(added.out)[0]["tty"];
    const std::string home = data + "/Corvane";
    // Declared right after the first add, this guard kills any daemon started from the per-user
    // link when the test returns, even through a failed ASSERT.
    struct KillLeftovers {
        std::string link;
        ~KillLeftovers() {
            for (pid_t pid : daemonsStartedFrom(link)) ::kill(pid, SIGKILL);
        }
    } leftovers{home + "/ulbard"};
    // The home is <XDG_DATA_HOME>/Corvane, and its ulbard is a symlink to the built daemon.
    EXPECT_EQ(std::filesystem::read_symlink(home + "/ulbard"), ULBARD_BINARY);
    EXPECT_NE(testsupport::readFile(home + "/tolvattyd.cf").find("127.77.9.2\t950"), std::string::npos);
    CtlResult started = asNobody({"start"});
    ASSERT_EQ(started.status, 0) << started.err;
    std::vector<pid_t> pids;
    ASSERT_TRUE(testsupport::waitFor([&] { return (pids = daemonsStartedFrom(home + "/ulbard")).size() == 1; }, 30s));
    // The status file shows the daemon runs with nobody's user id.
    EXPECT_NE(testsupport::readFile("/proc/" + std::to_string(pids[0]) + "/status").find("Uid:\t65534"),
              std::string::npos);

    // Ports are published as <XDG_RUNTIME_DIR>/corvane/<tty name>.
    const std::string published = runtime + "/corvane/" + name;
    ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::fileExists(published); }, 30s));
    UniqueFd port = openPort(published);
    ASSERT_TRUE(port);
    EXPECT_TRUE(roundTrip(port.get(), testsupport::randomBytes(2048, 4)));
    // The port is closed before stop so the test holds no descriptor on it.
    port.reset();

    CtlResult stopped = asNobody({"stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_TRUE(daemonsStartedFrom(home + "/ulbard").empty());
    struct stat st;
    // lstat must fail, so not even a dangling link to the published port is left.
    EXPECT_NE(::lstat(published.c_str(), &st), 0);
}

}  // namespace
