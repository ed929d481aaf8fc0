// corvanectl with the real ulbard: changes restart it, start and stop control it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

}  // namespace
