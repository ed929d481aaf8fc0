// Daemon control against the real ulbard. terminateUlbard kills every process
// named ulbard on the machine, so CTest runs these tests alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include "AppTestEnv.h"
#include "DaemonTestEnv.h"
#include "ConfigFile.h"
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

TEST_F(DaemonControl, TerminateKillsEveryDaemonEachWithItsOwnLine) {
    ASSERT_TRUE(installDaemon(env.home));
    ASSERT_TRUE(installDaemon(other));
    ASSERT_TRUE(testsupport::writeFile(env.configPath(), "ttys991\t127.0.0.1\t950\t0\n"));
    ASSERT_TRUE(testsupport::writeFile(other / "tolvattyd.cf", "ttys992\t127.0.0.1\t950\t0\n"));
    // The daemon reads its table from CORVANE_HOME.
    testsupport::Process a({env.home / "ulbard"});
    testsupport::Process b({other / "ulbard"}, {{"CORVANE_HOME", other.path()}});
    std::vector<pid_t> inHome, inOther;
    ASSERT_TRUE(testsupport::waitFor([&] {
        inHome = daemonsUnder(env.home.path());
        inOther = daemonsUnder(other.path());
        return inHome.size() == 1 && inOther.size() == 1;
    }, 30s));
    const pid_t pa = inHome.front(), pb = inOther.front();

    terminateUlbard();
    EXPECT_TRUE(log.has("[PCH][terminateUlbard]["));
    EXPECT_TRUE(log.has("pname = ulbard;"));
    EXPECT_EQ(log.count(strprintf("[INFO]: Killing pid = %d process\n", pa)), 1);
    EXPECT_EQ(log.count(strprintf("[INFO]: Killing pid = %d process\n", pb)), 1);
    EXPECT_TRUE(testsupport::waitFor([&] { return !processAlive(pa) && !processAlive(pb); }, 30s));

    log.lines.clear();
    terminateUlbard();
    EXPECT_FALSE(log.has(strprintf("Killing pid = %d ", pa)));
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
