// Daemon control against the real ulbard. The daemons take ptys and ports, so
// CTest runs these tests alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AppTestEnv.h"
#include "DaemonTestEnv.h"
#include "ConfigFile.h"
#include "MappingApply.h"
#include "PCH.h"

using namespace corvane;
using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

class DaemonControl : public ::testing::Test {
protected:
    void TearDown() override {
        testsupport::killAllUnder("ulbard", env.home.path());
        testsupport::killAllUnder("ulbard", other.path());
    }
    PrivateHome env;
    testsupport::TempDir other;
    LogCapture log;
};

TEST_F(DaemonControl, MissingOrNonExecutableDaemonIsLoggedAsAnError) {
    EXPECT_FALSE(launchUlbard(0));
    EXPECT_TRUE(log.has("[PCH][launchUlbard]["));
    EXPECT_TRUE(log.has("][ERROR]: Cannot launch \"" + (env.home / "ulbard") + "\""));

    ASSERT_TRUE(testsupport::writeFile(env.home / "ulbard", "#!/bin/sh\n", 0644));
    log.lines.clear();
    EXPECT_FALSE(launchUlbard(0));
    EXPECT_TRUE(log.has("][ERROR]: Cannot launch"));

    // A table with rows needs a daemon: the restart reports the failure.
    ASSERT_TRUE(saveConfigWithTtyPortArray({{"ttys990", "127.0.0.1", 950, 0}}));
    EXPECT_FALSE(restartUlbard());
}

TEST_F(DaemonControl, EmptyTableStopsDaemonsAndStartsNone) {
    // No daemon binary is installed: any attempt to start one would fail.
    ASSERT_TRUE(saveConfigWithTtyPortArray({}));
    EXPECT_TRUE(restartUlbard());
    EXPECT_FALSE(log.has("Cannot launch"));
}

TEST_F(DaemonControl, RestartStartsExactlyOneDaemonWhileTheTableHasRows) {
    ASSERT_TRUE(installDaemon(env.home));
    ASSERT_TRUE(saveConfigWithTtyPortArray({{"ttys990", "127.0.0.1", 950, 0}}));

    ASSERT_TRUE(restartUlbard());
    std::vector<pid_t> pids;
    ASSERT_TRUE(testsupport::waitFor([&] { return (pids = daemonsUnder(env.home.path())).size() == 1; }, 30s));
    const pid_t first = pids.front();
    auto list = getBSDProcessListWithTarget("ulbard");
    ASSERT_TRUE(list);
    bool listed = false;
    for (const auto& entry : *list)
        if (entry.pid == std::to_string(first))
            listed = entry.pname == "ulbard" && entry.uid == std::to_string(::geteuid());
    EXPECT_TRUE(listed) << describeProcessList(*list);

    ASSERT_TRUE(restartUlbard());
    EXPECT_TRUE(log.has(strprintf("[INFO]: Killing pid = %d process\n", first)));
    ASSERT_TRUE(testsupport::waitFor([&] {
        auto pids = daemonsUnder(env.home.path());
        return pids.size() == 1 && pids.front() != first;
    }, 30s));

    ASSERT_TRUE(saveConfigWithTtyPortArray({}));
    ASSERT_TRUE(restartUlbard());
    EXPECT_TRUE(testsupport::waitFor([&] { return daemonsUnder(env.home.path()).empty(); }, 30s));
}

TEST_F(DaemonControl, StopEndsOnlyThisHomesDaemonAndRemovesTheLinksItPublished) {
    ASSERT_TRUE(installDaemon(env.home));
    ASSERT_TRUE(installDaemon(other));
    testsupport::TempDir otherDev;
    // The daemon finds a name by walking the free ptys: take names it reaches.
    const auto names = allocateSpareNames({}, 2);
    ASSERT_TRUE(names);
    const std::string mine = (*names)[0], theirs = (*names)[1];
    ASSERT_TRUE(testsupport::writeFile(env.configPath(), mine + "\t127.0.0.1\t950\t0\n"));
    ASSERT_TRUE(testsupport::writeFile(other / "tolvattyd.cf", theirs + "\t127.0.0.1\t950\t0\n"));
    testsupport::Process a({env.home / "ulbard"});
    testsupport::Process b({other / "ulbard"}, {{"CORVANE_HOME", other.path()}, {"CORVANE_DEV_DIR", otherDev.path()}});
    std::vector<pid_t> inHome, inOther;
    ASSERT_TRUE(testsupport::waitFor([&] {
        inHome = daemonsUnder(env.home.path());
        inOther = daemonsUnder(other.path());
        return inHome.size() == 1 && inOther.size() == 1 && testsupport::fileExists(env.dev / mine) &&
               testsupport::fileExists(otherDev / theirs);
    }, 30s));
    const pid_t pa = inHome.front(), pb = inOther.front();
    auto listed = homeDaemons();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().pid, std::to_string(pa));

    EXPECT_TRUE(terminateUlbard());
    EXPECT_TRUE(log.has("[PCH][stopHomeDaemons]["));
    EXPECT_TRUE(log.has("pname = ulbard;"));
    EXPECT_EQ(log.count(strprintf("[INFO]: Killing pid = %d process\n", pa)), 1);
    EXPECT_FALSE(log.has(strprintf("Killing pid = %d ", pb)));
    // Stopped, and its link no longer leads into whichever session gets the pts next.
    EXPECT_FALSE(processAlive(pa));
    struct stat st;
    EXPECT_NE(::lstat((env.dev / mine).c_str(), &st), 0);
    EXPECT_TRUE(processAlive(pb));
    EXPECT_EQ(::lstat((otherDev / theirs).c_str(), &st), 0);

    log.lines.clear();
    EXPECT_TRUE(terminateUlbard());
    EXPECT_FALSE(log.has("Killing pid"));
}

TEST_F(DaemonControl, ChangesReloadARunningDaemonSoHeldPortsStay) {
    ASSERT_TRUE(installDaemon(env.home));
    const auto names = allocateSpareNames({}, 2);
    ASSERT_TRUE(names);
    const std::vector<TtyPortItem> one{{(*names)[0], "127.0.0.1", 950, 0}};
    ApplyResult r = applyChange(one, {}, true);
    ASSERT_EQ(r.outcome, ApplyOutcome::Applied);
    EXPECT_EQ(r.daemon, DaemonAction::Restarted);
    std::vector<pid_t> pids;
    ASSERT_TRUE(testsupport::waitFor([&] { return (pids = daemonsUnder(env.home.path())).size() == 1; }, 30s));
    const pid_t first = pids.front();

    const std::vector<TtyPortItem> two{one[0], {(*names)[1], "127.0.0.1", 951, 0}};
    r = applyChange(two, one, true);
    EXPECT_EQ(r.daemon, DaemonAction::Reloaded);
    EXPECT_TRUE(log.has(strprintf("Asked pid = %d to reload the table", first)));
    ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::fileExists(env.dev / (*names)[1]); }, 30s));
    EXPECT_EQ(daemonsUnder(env.home.path()), std::vector<pid_t>{first});

    // A kept row whose SSL mode changes is reopened by the same daemon.
    const std::vector<TtyPortItem> secured{{(*names)[0], "127.0.0.1", 950, 1}, two[1]};
    r = applyChange(secured, two, true);
    EXPECT_EQ(r.daemon, DaemonAction::Reloaded);
    EXPECT_EQ(daemonsUnder(env.home.path()), std::vector<pid_t>{first});

    r = applyChange({}, secured, true);
    EXPECT_EQ(r.daemon, DaemonAction::Stopped);
    EXPECT_TRUE(daemonsUnder(env.home.path()).empty());
    struct stat st;
    for (const std::string& name : *names) EXPECT_NE(::lstat((env.dev / name).c_str(), &st), 0) << name;
}

TEST_F(DaemonControl, DaemonReadsEveryRowTheApplicationWrites) {
    ASSERT_TRUE(installDaemon(env.home));
    // Ports 17 to 9999 and all three modes reach the daemon; port 10000 is
    // valid for the application but skipped by the daemon.
    ASSERT_TRUE(saveConfigWithTtyPortArray({{"ttys993", "127.0.0.1", 9999, 2},
                                            {"ttys991", "127.0.0.1", 17, 0},
                                            {"ttys992", "127.0.0.1", 950, 1},
                                            {"ttys994", "127.0.0.1", 10000, 0}}));
    ASSERT_TRUE(restartUlbard());
    const std::string dev = env.dev.path();
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::string state = newestStateLog(env.home.path());
        return state.find(dev + "/ttys993 state=") != std::string::npos;
    }, 60s)) << newestStateLog(env.home.path());
    const std::string state = newestStateLog(env.home.path());
    for (const char* name : {"ttys991", "ttys992", "ttys993"})
        EXPECT_NE(state.find(dev + "/" + name + " state="), std::string::npos) << name << "\n" << state;
    EXPECT_EQ(state.find("ttys994"), std::string::npos) << state;
    EXPECT_NE(state.find("Total_ttys=3"), std::string::npos) << state;
    terminateUlbard();
}

}  // namespace
