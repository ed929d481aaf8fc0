// Daemon control while ulbard.service runs the daemon of the install
// directory: every start, stop, restart and reload goes through systemctl.
// A stand-in systemctl on PATH answers as the service's state says and
// records its calls; no systemd runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "AppTestEnv.h"
#include "ConfigFile.h"
#include "MappingApply.h"
#include "PCH.h"

using namespace corvane;
using namespace corvane::test;

namespace {

const char* kStandIn =
    "#!/bin/sh\n"
    "dir=$(dirname \"$0\")\n"
    "echo \"$*\" >>\"$dir/calls\"\n"
    "state=$(cat \"$dir/state\")\n"
    "case \"$*\" in\n"
    "  *is-active*) [ \"$state\" = active ] ;;\n"
    "  *is-enabled*) [ \"$state\" = active ] || [ \"$state\" = enabled ] ;;\n"
    "  *) if [ -e \"$dir/fail\" ]; then echo 'Job for ulbard.service failed.' >&2; exit 1; fi ;;\n"
    "esac\n";

class ServiceControl : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::writeFile(bin / "systemctl", kStandIn, 0755));
        oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        ::setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
        ::setenv("CORVANE_SERVICE_HOME", env.home.path().c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", oldPath.c_str(), 1);
        ::unsetenv("CORVANE_SERVICE_HOME");
    }
    void serviceState(const std::string& state) { ASSERT_TRUE(testsupport::writeFile(bin / "state", state)); }
    // The systemctl calls that act on the service, without the state queries.
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        std::istringstream calls(testsupport::readFile(bin / "calls"));
        for (std::string line; std::getline(calls, line);)
            if (line.find(" is-") == std::string::npos) out.push_back(line);
        return out;
    }
    bool systemctlAsked() const { return !testsupport::readFile(bin / "calls").empty(); }

    PrivateHome env;  // no ulbard in it: a start of its own would fail
    testsupport::TempDir bin;
    LogCapture log;
    std::string oldPath;
};

const TtyPortItem kRow{"ttys990", "127.0.0.1", 950, 0};

TEST_F(ServiceControl, EveryDaemonControlGoesThroughSystemctlWhileTheServiceIsEnabledOrActive) {
    struct Case {
        const char* what;
        const char* state;
        std::vector<TtyPortItem> table;
        std::function<bool()> control;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"restart with rows", "active", {kRow}, restartUlbard, {"--no-ask-password restart ulbard.service"}},
        {"restart of an empty table", "active", {}, restartUlbard, {"--no-ask-password stop ulbard.service"}},
        {"stop", "enabled", {kRow}, terminateUlbard, {"--no-ask-password stop ulbard.service"}},
        {"reload", "active", {kRow}, reloadUlbard, {"--no-ask-password reload ulbard.service"}},
        {"start", "enabled", {kRow}, [] { return launchUlbard(0); }, {"--no-ask-password start ulbard.service"}},
        {"a change applied", "enabled", {},
         [] { return applyChange({kRow}, {}, true).outcome == ApplyOutcome::Applied; },
         {"--no-ask-password stop ulbard.service", "--no-ask-password start ulbard.service"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serviceState(c.state);
        ASSERT_TRUE(saveConfigWithTtyPortArray(c.table));
        ::unlink((bin / "calls").c_str());
        EXPECT_TRUE(c.control());
        EXPECT_EQ(actions(), c.expected);
        EXPECT_FALSE(log.has("Cannot launch")) << log.all();
    }
}

TEST_F(ServiceControl, WithoutTheServiceTheDaemonIsControlledDirectly) {
    ASSERT_TRUE(saveConfigWithTtyPortArray({kRow}));
    // Neither enabled nor active: the home's own daemon is started, which
    // fails here since the home has none.
    serviceState("inactive");
    EXPECT_FALSE(restartUlbard());
    EXPECT_TRUE(actions().empty());
    EXPECT_TRUE(log.has("Cannot launch"));

    // Another home than the service's never asks systemctl at all.
    ::unlink((bin / "calls").c_str());
    serviceState("active");
    ::unsetenv("CORVANE_SERVICE_HOME");
    EXPECT_FALSE(restartUlbard());
    EXPECT_FALSE(systemctlAsked());
}

TEST_F(ServiceControl, AFailedSystemctlIsAFailureWithItsMessage) {
    serviceState("active");
    ASSERT_TRUE(saveConfigWithTtyPortArray({kRow}));
    ASSERT_TRUE(testsupport::writeFile(bin / "fail", ""));
    EXPECT_FALSE(restartUlbard());
    EXPECT_TRUE(log.has("systemctl restart ulbard.service failed (status 1): Job for ulbard.service failed."))
        << log.all();
    EXPECT_FALSE(log.has("Cannot launch"));
}

}  // namespace
