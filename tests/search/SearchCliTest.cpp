// corvanectl search, run in the host namespace of a lab with simulated devices.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SearchLab.h"

using searchtest::kKnownModel;
using searchtest::kUnknownModel;

namespace {

// Built at namespace scope, so it exists before any test in this file runs and lasts until the
// test program exits.
testsupport::PrivateCacheHome privateCache;

// Puts the corvanectl binary in front of `args` and runs it inside the lab's host namespace, where
// the simulated devices can be reached. The result carries the exit status plus captured stdout
// and stderr.
testsupport::RunResult corvanectl(searchtest::SearchLab& lab, const std::vector<std::string>& args) {
    std::vector<std::string> argv{CORVANECTL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runCaptured(testsupport::NetLab::inNamespace(lab.net().host(), argv));
}

}  // namespace

TEST(SearchCli, JsonListsKnownAndUnknownModels) {
    SEARCH_LAB(lab);
    ASSERT_TRUE(lab.addDevice("10.77.0.10", {"--dsci", kKnownModel}));
    ASSERT_TRUE(lab.addDevice("10.77.0.11", {"--dsci", kUnknownModel, "--dsci-model", "Sim Box 6", "--dsci-ports", "6"}));
    ASSERT_TRUE(lab.addDevice("10.77.0.12", {"--dsci", kUnknownModel}));
    // A device that reports zero ports. Together with the silenced device at .12, it is one of the
    // two the JSON list must leave out.
    ASSERT_TRUE(lab.addDevice("10.77.0.13", {"--dsci", kUnknownModel, "--dsci-ports", "0"}));
    ASSERT_EQ(lab.control("10.77.0.12", "dsci * info silent"), "ok");
    // The known-model device answers 200 ms late, which is still inside the 700 ms timeout below.
    // The test expects it after .11 even though its address is lower, so the list is not ordered
    // by address.
    ASSERT_EQ(lab.control("10.77.0.10", "dsci * search delay 200"), "ok");

    auto r = corvanectl(lab, {"search", "--json", "--timeout", "700"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto list = nlohmann::json::parse(r.out);
    // Unidentifiable devices (silent, or no serial ports named) are left out.
    ASSERT_EQ(list.size(), 2u) << r.out;
    // The unknown model takes its model name and port count from the device's own reply, so
    // `source` is "device". The known model at .10 is looked up, so its `source` is "table".
    const auto& unknown = list[0];
    EXPECT_EQ(unknown["protocol"], "dsci");
    EXPECT_EQ(unknown["address"], "10.77.0.11");
    EXPECT_EQ(unknown["mac"], "02:55:0a:4d:00:0b");
    EXPECT_EQ(unknown["model"], "Sim Box 6");  // "Model", not the "ModelName" line ahead of it
    EXPECT_EQ(unknown["ports"], 6);
    EXPECT_EQ(unknown["source"], "device");
    const auto& known = list[1];
    EXPECT_EQ(known["address"], "10.77.0.10");
    EXPECT_EQ(known["model"], "Ulbar UR-08");
    EXPECT_EQ(known["ports"], 8);
    EXPECT_EQ(known["source"], "table");

    // The default table output, with only the DSCI search running.
    auto table = corvanectl(lab, {"search", "--dsci", "--timeout", "500"});
    ASSERT_EQ(table.status, 0) << table.err;
    // Pins the column layout: "DSCI" padded to ten characters, then the address.
    EXPECT_NE(table.out.find("DSCI      10.77.0.11"), std::string::npos) << table.out;
}

TEST(SearchCli, NothingFoundAndBadArguments) {
    SEARCH_LAB(lab);
    // Finding nothing is not an error: the exit status is 0 and the output is an empty JSON array.
    auto none = corvanectl(lab, {"search", "--json", "--timeout", "200"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(nlohmann::json::parse(none.out), nlohmann::json::array());

    // Non-numeric, zero, negative, just over 60000, and a value with a unit suffix. Each must be a
    // usage error whose message names the option.
    for (const char* bad : {"abc", "0", "-5", "60001", "10ms"}) {
        auto r = corvanectl(lab, {"search", "--timeout", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--timeout"), std::string::npos) << r.err;
    }
    EXPECT_EQ(corvanectl(lab, {"search", "--bogus"}).status, 2);
    // A secure-only search with no devices also succeeds with an empty list.
    auto secure = corvanectl(lab, {"search", "--secure", "--json", "--timeout", "200"});
    EXPECT_EQ(secure.status, 0) << secure.err;
    EXPECT_EQ(nlohmann::json::parse(secure.out), nlohmann::json::array());
}

// Both searches by default; --dsci or --secure runs one of them.
TEST(SearchCli, DsciAndSecureDevices) {
    SEARCH_LAB(lab);
    ASSERT_TRUE(lab.addDevice("10.77.0.10", {"--dsci", kKnownModel}));
    ASSERT_TRUE(lab.addDevice("10.77.0.20", {"--https", "--mdns", "--ports", "4", "--model", "ULB-Q4"}));
    // `choice` holds the extra selection flags. `protocols` is the exact sequence of `protocol`
    // fields expected, so order and the count of devices are both checked.
    struct Case {
        std::vector<std::string> choice;
        std::vector<std::string> protocols;
    } cases[] = {
        {{}, {"dsci", "secure"}},
        {{"--dsci"}, {"dsci"}},
        {{"--secure"}, {"secure"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"search", "--json", "--timeout", "500"};
        args.insert(args.end(), c.choice.begin(), c.choice.end());
        auto r = corvanectl(lab, args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto list = nlohmann::json::parse(r.out);
        std::vector<std::string> protocols;
        for (const auto& d : list) protocols.push_back(d["protocol"]);
        EXPECT_EQ(protocols, c.protocols) << r.out;
        for (const auto& d : list) {
            if (d["protocol"] != "secure") continue;
            EXPECT_EQ(d["address"], "10.77.0.20");
            EXPECT_EQ(d["mac"], "02:00:0a:4d:00:14");
            EXPECT_EQ(d["model"], "ULB-Q4");
            EXPECT_EQ(d["ports"], 4);
            // Secure devices report `source` "api", unlike the DSCI sources "device" and "table".
            EXPECT_EQ(d["source"], "api");
        }
    }
}

TEST(SearchCli, FailedSearchIsReported) {
    // A plain NetLab with no SearchLab interfaces, so both searches fail instead of just finding
    // nothing.
    testsupport::NetLab lab;  // a host with loopback only
    NETLAB_REQUIRE(lab);
    auto r = testsupport::runCaptured(testsupport::NetLab::inNamespace(lab.host(), {CORVANECTL_BINARY, "search"}));
    // Exit status 1 marks a failed search. Bad arguments give 2, and an empty result gives 0.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("DSCI search failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("secure search failed"), std::string::npos) << r.err;
}
