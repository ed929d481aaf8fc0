// The rules that turn devices into mapping rows and that modify several rows
// at once, against a private TTY directory.
#include <gtest/gtest.h>

#include "AppLog.h"
#include "AttachRules.h"
#include "ModifyRules.h"
#include "testsupport.h"

using namespace corvane;
using namespace corvane::search;

namespace {

// Each test points CORVANE_DEV_DIR at its own empty directory and empties the set of taken names
// before and after, so names taken by one test never count as taken in the next.
class AttachRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("CORVANE_DEV_DIR", dev.path().c_str(), 1);
        clearTtySet();
    }
    void TearDown() override {
        clearTtySet();
        ::unsetenv("CORVANE_DEV_DIR");
    }
    testsupport::TempDir dev{"cva"};
};

// Collects each row's ttyPort in row order, so a whole port sequence can be checked with one
// comparison.
std::vector<int> ports(const std::vector<TtyPortItem>& rows) {
    std::vector<int> out;
    for (const auto& r : rows) out.push_back(r.ttyPort);
    return out;
}

// The rows from `from` on have distinct names, ascending from `first`, all
// counted as taken. (The machine's own ptys decide which names are spare.)
void expectFreshNames(const std::vector<TtyPortItem>& rows, size_t from, const std::string& first) {
    // Stops the test before rows[from] is read when `from` is past the end.
    ASSERT_LT(from, rows.size());
    EXPECT_EQ(rows[from].ttyName, first);
    for (size_t i = from; i < rows.size(); ++i) {
        EXPECT_TRUE(isTtySetExist(rows[i].ttyName)) << rows[i].ttyName;
        if (i > from) {
            // Names compare as strings; the zero-padded three digits make that match numeric
            // order, e.g. ttys009 before ttys010.
            EXPECT_LT(rows[i - 1].ttyName, rows[i].ttyName);
        }
    }
}

}  // namespace

// The first 16 ports get 950 to 965 and the rest skip to 982; attachDataPort(31) is 982 + (31 -
// 16) = 997.
TEST_F(AttachRulesTest, TwentyPortsGetDataPortsPastTheSixteenthGap) {
    std::vector<TtyPortItem> rows;
    // Read before the attach, since the attach takes this name.
    const std::string first = getTtySetAnySpare().value();
    const AttachOutcome out = attachDevice(rows, "10.0.5.9", 20);
    EXPECT_EQ(out.added, 20);
    std::vector<int> want;
    for (int p = 950; p <= 965; ++p) want.push_back(p);
    for (int p = 982; p <= 985; ++p) want.push_back(p);
    EXPECT_EQ(ports(rows), want);
    expectFreshNames(rows, 0, first);
    EXPECT_EQ(rows[0].ttySSL, 0);
    EXPECT_EQ(attachDataPort(31), 997);
}

TEST_F(AttachRulesTest, AMappedPortIsAClashAndTheOthersAreStillAdded) {
    std::vector<TtyPortItem> rows{{"ttys005", "10.0.5.9", 950, 1}, {"ttys006", "10.0.5.10", 951, 0}};
    addTtySet("ttys005");
    addTtySet("ttys006");
    const std::string held = getTtySetAnySpare().value();
    // A file of that name in the TTY directory makes it count as taken, so the next spare name
    // skips it.
    testsupport::writeFile(dev / held, "");  // held by another program
    const std::string first = getTtySetAnySpare().value();
    EXPECT_TRUE(isTtySetExist(held));
    const AttachOutcome out = attachDevice(rows, "10.0.5.9", 2);
    EXPECT_EQ(out.added, 1);
    EXPECT_EQ(out.clashes, 1);
    ASSERT_EQ(rows.size(), 3u);
    expectFreshNames(rows, 2, first);
    EXPECT_EQ(rows[2].ttyPort, 951);
    // A second attach of the same device clashes on both ports, rows added above included.
    EXPECT_EQ(attachDevice(rows, "10.0.5.9", 2).clashes, 2);
    EXPECT_EQ(clashWarning("Tern 2", "10.0.5.9"),
              "Some tty ports of Tern 2 were not added because the address 10.0.5.9 and port number already exist.");
}

// Manual attach counts up from the start port even when that address and port are already mapped.
TEST_F(AttachRulesTest, ManualAttachCountsUpWithoutAClashTestAndStopsNamingWhenNamesRunOut) {
    std::vector<TtyPortItem> rows{{"ttys001", "10.0.5.9", 4001, 0}};
    addTtySet("ttys001");
    const std::string first = getTtySetAnySpare().value();
    EXPECT_EQ(attachManual(rows, "10.0.5.9", 4001, 3).added, 3);
    EXPECT_EQ(ports(rows), (std::vector<int>{4001, 4001, 4002, 4003}));
    expectFreshNames(rows, 1, first);
    // A count of 0 adds nothing.
    EXPECT_EQ(attachManual(rows, "10.0.5.9", 1, 0).added, 0);

    // With ttys001 to ttys997 taken, only ttys998 is handed out; the other two ports count as
    // noName and get no row.
    for (int n = 1; n <= 997; ++n) addTtySet(strprintf("ttys%03d", n));
    std::vector<TtyPortItem> more;
    const AttachOutcome out = attachManual(more, "10.0.5.9", 5000, 3);
    EXPECT_EQ(out.added, 1);
    EXPECT_EQ(out.noName, 2);
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].ttyName, "ttys998");
    EXPECT_EQ(more[0].ttyPort, 5000);
}

// Names count up from the requested start name, ttys010 then ttys011, and SSL mode 2 prints as
// Encrypted & Authenticated.
TEST(ModifyRules, TheSummaryListsOldAndNewValues) {
    const std::vector<TtyPortItem> rows{{"ttys003", "10.0.0.5", 950, 0}, {"ttys004", "10.0.0.5", 951, 0}};
    ModifyRequest request{"ttys010", "10.0.0.5", "950", 2, true, false, true};
    EXPECT_EQ(modifySummary(rows, request),
              "The selected rows:\n\n"
              "ttys003 | 10.0.0.5 | 950 | Unencrypted\n"
              "ttys004 | 10.0.0.5 | 951 | Unencrypted\n"
              "\nwill be modified as:\n\n"
              "ttys010 | 10.0.0.5 | 950 | Encrypted & Authenticated\n"
              "ttys011 | 10.0.0.5 | 951 | Encrypted & Authenticated\n");
    // With the port box on, the empty start port is read as 0, so the two rows get 0 and 1.
    request.portOn = true;
    request.port = "";  // an empty start port counts as 0
    const auto rowsAfter = modifiedRows(rows, request);
    EXPECT_EQ(ports(rowsAfter), (std::vector<int>{0, 1}));
}

// Each case is compared by its fields alone; the on and off flags do not decide the result.
TEST(ModifyRules, NoChangeTestUsesTheFieldsWhateverTheBoxesSay) {
    const std::vector<TtyPortItem> rows{{"ttys003", "10.0.0.5", 950, 0}, {"ttys004", "10.0.0.5", 951, 0}};
    struct Case {
        const char* what;
        ModifyRequest request;
        bool unchanged;
    } cases[] = {
        {"counting up from the fields gives the rows", {"ttys003", "10.0.0.5", "950", 0, true, false, false}, true},
        {"another address", {"ttys003", "10.0.0.6", "950", 0, false, false, false}, false},
        {"another start name", {"ttys004", "10.0.0.5", "950", 0, false, false, false}, false},
        {"another SSL mode", {"ttys003", "10.0.0.5", "950", 1, false, false, true}, false},
        {"another start port", {"ttys003", "10.0.0.5", "949", 0, false, true, false}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(modifyChangesNothing(rows, c.request), c.unchanged) << c.what;
    // Counting up from 950 gives 951 for the second row, not its 952, so this is a change.
    const std::vector<TtyPortItem> gap{{"ttys003", "10.0.0.5", 950, 0}, {"ttys004", "10.0.0.5", 952, 0}};
    EXPECT_FALSE(modifyChangesNothing(gap, {"ttys003", "10.0.0.5", "950", 0, false, false, true}));
}

// Three rows from ttys997 end at ttys999, inside the range; from ttys998 the third would be
// ttys1000.
TEST(ModifyRules, StartValuesThatRunPastTheRangeNameTheRow) {
    const std::vector<TtyPortItem> rows{
        {"ttys001", "10.0.0.5", 950, 0}, {"ttys002", "10.0.0.5", 951, 0}, {"ttys003", "10.0.0.5", 952, 0}};
    EXPECT_EQ(modifyRangeProblem(rows, {"ttys997", "10.0.0.5", "950", 0, true, false, false}), "");
    EXPECT_EQ(modifyRangeProblem(rows, {"ttys998", "10.0.0.5", "950", 0, true, false, false}),
              "The row ttys003 would be renamed ttys1000.\nValid TTY name ranges from ttys000 to ttys999.");
    // Counting up from 65534 over three rows gives 65536 for the third, past 65535.
    EXPECT_EQ(modifyRangeProblem(rows, {"ttys998", "10.0.0.5", "65534", 0, false, true, false}),
              "The row ttys003 would get the data port 65536.\nThe number should range from 0 to 65535.");
    // A box that is off is not counted up.
    EXPECT_EQ(modifyRangeProblem(rows, {"ttys998", "10.0.0.5", "65534", 0, false, false, true}), "");
    // Leading spaces are skipped and reading stops at the first non-digit; text with no leading
    // digits gives 0.
    EXPECT_EQ(leadingIntValue(" 42abc"), 42);
    EXPECT_EQ(leadingIntValue("x"), 0);
    // A name too short to hold a number gives 0.
    EXPECT_EQ(ttyNumberOf("tt"), 0);
}
