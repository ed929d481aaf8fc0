// From found devices to relayed bytes: simulated device servers in a
// namespace lab (DSCI models known and unknown to the model table, and a
// secure one over mDNS and HTTPS), `corvanectl attach --all` run in the lab's
// host namespace, which applies and starts the daemon there; a serial program
// then talks to every device through the new ports.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>

#include "LabRelay.h"
#include "SearchLab.h"

using searchtest::kKnownModel;
using searchtest::kUnknownModel;

namespace {

class AttachE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("CORVANE_HOME", home.path().c_str(), 1);
        ::setenv("CORVANE_DEV_DIR", dev.path().c_str(), 1);
        ASSERT_TRUE(testsupport::copyFile(ULBARD_BINARY, home / "ulbard", 0755));
    }
    void TearDown() override {
        testsupport::killAllUnder("ulbard", home.path());
        ::unsetenv("CORVANE_HOME");
        ::unsetenv("CORVANE_DEV_DIR");
    }
    testsupport::TempDir home{"cve"};
    testsupport::TempDir dev{"cvf"};
};

}  // namespace

TEST_F(AttachE2e, AttachedPortsRelayToTheFoundDevices) {
    SEARCH_LAB(lab);
    ASSERT_TRUE(lab.addDevice("10.77.0.10", {"--dsci", kKnownModel, "--ports", "8"}));
    ASSERT_TRUE(lab.addDevice("10.77.0.11", {"--dsci", kUnknownModel, "--dsci-ports", "2", "--ports", "2"}));
    ASSERT_TRUE(lab.addDevice("10.77.0.12", {"--ports", "2", "--https", "--mdns"}));
    ASSERT_TRUE(lab.httpsReachable("10.77.0.12"));

    auto r = testsupport::runCaptured(testsupport::NetLab::inNamespace(
        lab.net().host(), {CORVANECTL_BINARY, "attach", "--all", "--timeout", "500", "--json"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = nlohmann::json::parse(r.out);
    ASSERT_EQ(rows.size(), 12u) << r.out;

    // The last port of each device, through the TTY name the attach gave it.
    std::map<std::string, std::string> lastName;
    for (const auto& row : rows) lastName[row["address"].get<std::string>()] = row["tty"].get<std::string>();
    ASSERT_EQ(lastName.size(), 3u);
    // The device's last port has the daemon's connection.
    searchtest::expectRelayThroughLastPorts(
        lab, lastName, dev.path(), [](const std::string& a) { return a == "10.77.0.10" ? 7 : 1; }, 7);
}
