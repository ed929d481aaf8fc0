// The limits of what the daemon serves, the reload-or-restart choice and the
// spare-name allocation for new rows.
#include <gtest/gtest.h>

#include "AppTestEnv.h"
#include "MappingApply.h"
#include "MappingChecks.h"
#include "tty_names.h"

using namespace corvane;
using corvane::test::PrivateHome;

namespace {

TEST(Servable, ValuesTheDaemonDropsOrChangesAreRefusedWithTheReason) {
    const std::vector<TtyPortItem> file{{"ttys001", "10.0.0.1", 10000, 0}};  // written earlier, left alone
    struct Case {
        TtyPortItem row;
        bool passes;
        const char* reasonOrNote;
    };
    const Case cases[] = {
        {{"ttys002", "10.0.0.1", 950, 0}, true, ""},
        {{"ttys002", "10.0.0.1", 9999, 0}, true, ""},
        {{"ttys002", "10.0.0.1", 17, 0}, true, ""},
        {{"ttys002", "10.0.0.1", 1, 0}, true, "connects to data port 950"},
        {{"ttys002", "10.0.0.1", 16, 0}, true, "connects to data port 965"},
        {{"ttys002", "10.0.0.1", 0, 0}, false, "data port 0: ulbard serves data ports 1 to 9999 only"},
        {{"ttys002", "10.0.0.1", 10000, 0}, false, "data port 10000"},
        {{"ttys002", "10.0.0.1", 65535, 0}, false, "data port 65535"},
        {{"ttys002", "0.0.0.0", 950, 0}, false, "address 0.0.0.0"},
        {{"ttys002", "255.255.255.255", 950, 0}, false, "address 255.255.255.255: the broadcast address"},
        {{"ttys002", "224.0.0.1", 950, 0}, false, "multicast"},
        {{"ttys002", "239.255.255.250", 950, 0}, false, "multicast"},
        {{"ttys002", "223.255.255.255", 950, 0}, true, ""},
    };
    for (const Case& c : cases) {
        std::vector<TtyPortItem> rows = file;
        rows.push_back(c.row);
        const ServableCheck check = checkServable(rows, file);
        const std::string what = c.row.description();
        EXPECT_EQ(check.passed, c.passes) << what << check.reason;
        if (!c.passes) {
            EXPECT_NE(check.reason.find(c.reasonOrNote), std::string::npos) << what << check.reason;
            EXPECT_EQ(check.offending, std::vector<size_t>{1}) << what;
        } else if (*c.reasonOrNote != '\0') {
            ASSERT_EQ(check.notes.size(), 1u) << what;
            EXPECT_NE(check.notes[0].find(c.reasonOrNote), std::string::npos) << check.notes[0];
        } else {
            EXPECT_TRUE(check.notes.empty()) << what;
        }
    }
}

TEST(Servable, TheTableMayNotGrowPast256Rows) {
    std::vector<TtyPortItem> rows;
    for (int i = 0; i < 256; ++i) rows.push_back({ttyNameFor(i + 1), "10.0.0.1", 100 + i, 0});
    EXPECT_TRUE(checkServable(rows, {}).passed);
    std::vector<TtyPortItem> more = rows;
    more.push_back({"ttys300", "10.0.0.1", 950, 0});
    const ServableCheck check = checkServable(more, rows);
    EXPECT_FALSE(check.passed);
    EXPECT_EQ(check.reason, "257 mappings: ulbard serves at most 256");
    // A table that is already too long may still shrink.
    std::vector<TtyPortItem> fewer(more.begin() + 1, more.end());
    EXPECT_TRUE(checkServable(fewer, more).passed);
}

TEST(SpareNames, NewRowsGetTheLowestNamesNeitherInTheTableNorHeld) {
    PrivateHome env;
    ASSERT_TRUE(testsupport::writeFile(env.dev / "ttys002", ""));  // held by another program
    addTtySet("ttys004");  // the window's own set is neither read nor changed
    auto names = allocateSpareNames({{"ttys001", "10.0.0.1", 950, 0}, {"ttys003", "10.0.0.1", 951, 0}}, 3);
    ASSERT_TRUE(names);
    // Terminals of other sessions hold their pts numbers too.
    std::vector<std::string> expected;
    for (int n = 4; expected.size() < 3; ++n)
        if (!testsupport::fileExists("/dev/pts/" + std::to_string(n))) expected.push_back(ttyNameFor(n));
    EXPECT_EQ(*names, expected);
    EXPECT_TRUE(isTtySetExist("ttys004"));
    EXPECT_FALSE(isTtySetExist("ttys002"));
    clearTtySet();
}

}  // namespace
