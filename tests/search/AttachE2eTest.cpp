// From found devices to relayed bytes: simulated device servers in a
// namespace lab (DSCI models known and unknown to the model table, and a
// secure one over mDNS and HTTPS), `corvanectl attach --all` run in the lab's
// host namespace, which applies and starts the daemon there; a serial program
// then talks to every device through the new ports.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <map>

#include "SearchLab.h"
#include "tty_client.h"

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

// The secure device's HTTPS port answers from the lab's host: its link
// forwards, so the one mDNS question of the search is not lost.
bool httpsReachable(searchtest::SearchLab& lab, const std::string& address) {
    return testsupport::waitFor([&] {
        bool ok = false;
        lab.net().runIn(lab.net().host(), [&] {
            UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(443);
            inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            ok = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        });
        return ok;
    });
}

}  // namespace

TEST_F(AttachE2e, AttachedPortsRelayToTheFoundDevices) {
    SEARCH_LAB(lab);
    ASSERT_TRUE(lab.addDevice("10.77.0.10", {"--dsci", kKnownModel, "--ports", "8"}));
    ASSERT_TRUE(lab.addDevice("10.77.0.11", {"--dsci", kUnknownModel, "--dsci-ports", "2", "--ports", "2"}));
    ASSERT_TRUE(lab.addDevice("10.77.0.12", {"--ports", "2", "--https", "--mdns"}));
    ASSERT_TRUE(httpsReachable(lab, "10.77.0.12"));

    auto r = testsupport::runCaptured(testsupport::NetLab::inNamespace(
        lab.net().host(), {CORVANECTL_BINARY, "attach", "--all", "--timeout", "500", "--json"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = nlohmann::json::parse(r.out);
    ASSERT_EQ(rows.size(), 12u) << r.out;

    // The last port of each device, through the TTY name the attach gave it.
    std::map<std::string, std::string> lastName;
    for (const auto& row : rows) lastName[row["address"].get<std::string>()] = row["tty"].get<std::string>();
    ASSERT_EQ(lastName.size(), 3u);
    for (const auto& [address, name] : lastName) {
        SCOPED_TRACE(address + " " + name);
        const std::string path = dev / name;
        ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::fileExists(path); }, std::chrono::seconds(30)));
        // The device's last port has the daemon's connection.
        const int last = address == "10.77.0.10" ? 7 : 1;
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                const auto answer = lab.control(address, "stats " + address + " " + std::to_string(last));
                return testsupport::simField(answer, "connected").value_or(0) == 1;
            },
            std::chrono::seconds(30)));
        Port port(path);
        ASSERT_TRUE(port.ok());
        const std::string data = testsupport::randomBytes(4096, 7);
        EXPECT_TRUE(port.roundTrip(data, 60) == data);
    }
}
