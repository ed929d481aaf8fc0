// corvanectl attach, run in the host namespace of a lab with simulated
// devices, against a private install and TTY directory (no daemon restart).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "SearchLab.h"

using searchtest::kKnownModel;
using searchtest::kUnknownModel;

namespace {

class AttachCli : public ::testing::Test {
protected:
    // Points the tool at the fresh temporary directories, so table() reads the table that the tool
    // wrote during this test.
    void SetUp() override {
        ::setenv("CORVANE_HOME", home.path().c_str(), 1);
        ::setenv("CORVANE_DEV_DIR", dev.path().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("CORVANE_HOME");
        ::unsetenv("CORVANE_DEV_DIR");
    }
    // `args` is taken by value, so the inserts do not change the caller's vector. The binary path
    // goes in front and the fixed timeout and no-restart flags go at the end. The command then
    // runs inside the lab's host namespace, where the simulated devices can be reached.
    testsupport::RunResult corvanectl(searchtest::SearchLab& lab, std::vector<std::string> args) {
        args.insert(args.begin(), CORVANECTL_BINARY);
        args.insert(args.end(), {"--timeout", "500", "--no-restart"});
        return testsupport::runCaptured(testsupport::NetLab::inNamespace(lab.net().host(), args));
    }
    std::string table() const { return testsupport::readFile(home / "tolvattyd.cf"); }

    testsupport::TempDir home{"cvh"};
    testsupport::TempDir dev{"cvd"};
};

// "address port" of each mapping line in the table.
std::vector<std::string> mapped(const std::string& table) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        // A last line without a trailing newline is still read.
        if (end == std::string::npos) end = table.size();
        std::string line = table.substr(start, end - start);
        start = end + 1;
        // Blank lines and '#' lines, such as the header, are skipped.
        if (line.empty() || line[0] == '#') continue;
        const size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
        out.push_back(line.substr(a + 1, b - a - 1) + " " + line.substr(b + 1, c - b - 1));
    }
    // The result is sorted, so comparisons do not depend on the table's line order.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_F(AttachCli, MapsNamedDevicesRefusesUnknownOnesAndClashesAndAttachesTheRestWithAll) {
    SEARCH_LAB(lab);
    ASSERT_TRUE(lab.addDevice("10.77.0.10", {"--dsci", kKnownModel}));
    ASSERT_TRUE(lab.addDevice("10.77.0.11", {"--dsci", kUnknownModel, "--dsci-model", "Heron 2", "--dsci-ports", "2"}));

    // By address and by MAC (any case); --ssl gives the mode of the new rows.
    auto r = corvanectl(lab, {"attach", "10.77.0.10", "02:55:0A:4D:00:0B", "--ssl", "1", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = nlohmann::json::parse(r.out);
    // Ten rows in total come from the two named devices.
    ASSERT_EQ(rows.size(), 10u) << r.out;
    EXPECT_EQ(rows[0]["address"], "10.77.0.10");
    EXPECT_EQ(rows[0]["ssl"], 1);
    EXPECT_EQ(rows[9]["address"], "10.77.0.11");
    EXPECT_EQ(rows[9]["port"], 951);
    // The table after the first attach is kept, so the two failing calls can be shown to leave it
    // unchanged.
    const std::string after = table();
    EXPECT_EQ(mapped(after).size(), 10u);

    // One unknown address fails the whole command with status 3, and nothing is written even for
    // the known 10.77.0.11.
    auto missing = corvanectl(lab, {"attach", "10.77.0.11", "10.77.0.99"});
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("device not found: 10.77.0.99; nothing written"), std::string::npos) << missing.err;
    auto clash = corvanectl(lab, {"attach", "10.77.0.11"});
    EXPECT_EQ(clash.status, 3);
    EXPECT_NE(clash.err.find("Some tty ports of Heron 2 were not added because the address 10.77.0.11 and port "
                             "number already exist."),
              std::string::npos)
        << clash.err;
    EXPECT_EQ(table(), after);

    // The third device adds three ports, so after --all the table holds 10 + 3 = 13 mappings.
    ASSERT_TRUE(lab.addDevice("10.77.0.12", {"--dsci", kUnknownModel, "--dsci-ports", "3"}));
    auto all = corvanectl(lab, {"attach", "--all"});
    ASSERT_EQ(all.status, 0) << all.err;
    std::vector<std::string> added = mapped(table());
    EXPECT_EQ(added.size(), 13u);
    EXPECT_TRUE(std::find(added.begin(), added.end(), "10.77.0.12 952") != added.end());

    // Each of these is a usage error with status 2: no target, a target given together with --all,
    // and --ssl 3.
    for (std::vector<std::string> bad : {std::vector<std::string>{"attach"},
                                         {"attach", "10.77.0.10", "--all"},
                                         {"attach", "10.77.0.10", "--ssl", "3"}}) {
        EXPECT_EQ(corvanectl(lab, bad).status, 2) << bad.back();
    }
}
