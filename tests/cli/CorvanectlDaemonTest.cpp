// corvanectl with the real ulbard: changes restart it, start and stop control it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "AppTestEnv.h"
#include "CtlRunner.h"
#include "DaemonTestEnv.h"

using namespace corvane::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

class CorvanectlDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(installDaemon(env.home));
    }
    void TearDown() override { testsupport::killAllUnder("ulbard", env.home.path()); }

    bool daemonCount(size_t n) {
        return testsupport::waitFor([&] { return daemonsUnder(env.home.path()).size() == n; }, 30s);
    }

    PrivateHome env;
};

TEST_F(CorvanectlDaemon, ChangesRestartTheDaemonAndListShowsItsPorts) {
    Json added = Json::parse(ok({"add", "127.0.0.1", "--port", "9", "--json"}).out);
    const std::string name = added[0]["tty"];
    std::vector<pid_t> pids;
    ASSERT_TRUE(testsupport::waitFor([&] { return (pids = daemonsUnder(env.home.path())).size() == 1; }, 30s));
    const pid_t pid = pids.front();
    EXPECT_NE(ok({"list"}).out.find("ulbard: running, pid " + std::to_string(pid)), std::string::npos);

    Json listed;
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
    EXPECT_EQ(ok({"start"}).out, "no mappings: ulbard stopped and not started\n");
    ok({"add", "127.0.0.1", "--port", "9", "--no-restart"});
    EXPECT_TRUE(daemonsUnder(env.home.path()).empty());
    EXPECT_EQ(ok({"start"}).out, "ulbard started\n");
    ASSERT_TRUE(daemonCount(1));
    ok({"stop"});
    ASSERT_TRUE(daemonCount(0));
    EXPECT_NE(ok({"list"}).out.find("ulbard: not running"), std::string::npos);
}

TEST_F(CorvanectlDaemon, ParallelAddsKeepEveryRowWithItsOwnNameAndLeaveOneDaemon) {
    constexpr int kAdds = 20;
    std::vector<testsupport::Process> adds;
    for (int i = 0; i < kAdds; ++i)
        adds.emplace_back(std::vector<std::string>{CORVANECTL_BINARY, "add", "127.0.0.1", "--port",
                                                   std::to_string(1000 + i)},
                          std::map<std::string, std::string>{}, "/dev/null");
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
    // The daemon runs as nobody; corvanectl runs as a second user without root.
    for (const std::string& dir : {env.home.path(), env.dev.path()}) ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    for (const std::string& dir : {env.home / "log", env.dev.path()}) ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(testsupport::writeFile(env.configPath(), "ttys001\t127.0.0.1\t950\t0\n"));
    testsupport::Process daemon({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 env.home / "ulbard"});
    std::vector<pid_t> pids;
    ASSERT_TRUE(testsupport::waitFor([&] { return (pids = daemonsUnder(env.home.path())).size() == 1; }, 30s));

    const CtlResult r = testsupport::runCaptured({"/usr/bin/setpriv", "--reuid=65533", "--regid=65533",
                                                  "--clear-groups", CORVANECTL_BINARY, "stop"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("ulbard could not be stopped"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::to_string(pids.front())), std::string::npos) << r.err;
    EXPECT_TRUE(processAlive(pids.front()));
}

}  // namespace
