// The daemon's command line, parsed by its own code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lifecycle.h"
#include "tables.h"

namespace {

OptionAction parse(std::vector<std::string> args) {
    timeout_time = polling_time = 0;
    Log_Enable = 1;
    args.insert(args.begin(), "ulbard");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return parse_options(static_cast<int>(argv.size()), argv.data());
}

TEST(DaemonOptions, SilenceLimitNeverOverflows) {
    struct Case {
        const char* minutes;
        int timeout, polling;
    };
    const Case cases[] = {
        {"1", 60, 10},
        {"5", 300, 70},
        {"0", 0, 0},
        {"-2", -120, 0},
        // Past a year the value is taken as a year, instead of wrapping to a
        // negative limit that would recycle a port on every pass.
        {"35791395", 366 * 24 * 3600, (366 * 24 * 3600 - 20) / 4},
        {"99999999999999999999", 366 * 24 * 3600, (366 * 24 * 3600 - 20) / 4},
        {"-99999999999999999999", -366 * 24 * 3600, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minutes);
        EXPECT_EQ(parse({"-t", c.minutes}), OptionAction::Run);
        EXPECT_EQ(timeout_time, c.timeout);
        EXPECT_EQ(polling_time, c.polling);
    }
}

TEST(DaemonOptions, VersionAndHelpAreSeenOnlyWhereParsingReachesThem) {
    EXPECT_EQ(parse({"--version"}), OptionAction::Version);
    EXPECT_EQ(parse({"-x", "--help"}), OptionAction::Help);
    EXPECT_EQ(parse({"other", "--version"}), OptionAction::Run);
    EXPECT_EQ(parse({"-t", "--version"}), OptionAction::Run);  // "--version" is the value of -t
}

}  // namespace
