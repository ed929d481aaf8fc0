/*
 * Checks the ttys name allocator and the TtyPortItem row type. The Allocator fixture gives each
 * case a private home with its own dev directory, and it skips the case when kernel ptys 900 to
 * 905 exist. Its teardown clears the name set so that taken names do not carry over from one case
 * to the next. Each case first fills the set below a chosen number with takeNamesBelow, then
 * checks which name getTtySetAnySpare offers and whether that name was recorded. The pty case
 * holds real kernel ptys open, and the row cases cover the description text, field-wise equality
 * and the two comparators.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "AppLog.h"
#include "AppTestEnv.h"
#include "TtyPortItem.h"
#include "unique_fd.h"

using namespace corvane;
using corvane::test::PrivateHome;

namespace {

// The number is padded to three digits: 5 gives "ttys005" and 900 gives "ttys900".
std::string ttyName(int n) { return strprintf("ttys%03d", n); }

// The machine's own ptys come and go; the allocator cases work at numbers no
// test run reaches, by marking every lower name as taken.
void takeNamesBelow(int n) {
    // Clearing first leaves the set holding exactly ttys001 through ttys(n-1). The loop starts at
    // 1, so ttys000 is never added here.
    clearTtySet();
    for (int i = 1; i < n; ++i) addTtySet(ttyName(i));
}

// F_OK only asks whether the path exists, which is enough to tell that the kernel has a pty with
// that number.
bool ptsExists(int n) { return ::access(("/dev/pts/" + std::to_string(n)).c_str(), F_OK) == 0; }

class Allocator : public ::testing::Test {
protected:
    void SetUp() override {
        // A live pty at one of these numbers would make the allocator pass over it, so the
        // expected names would no longer hold; the case is skipped rather than failed.
        for (int n = 900; n <= 905; ++n)
            if (ptsExists(n)) GTEST_SKIP() << "/dev/pts/" << n << " exists on this machine";
    }
    // The name set is reached through free functions rather than through the fixture, so it has to
    // be emptied explicitly after each case.
    void TearDown() override { clearTtySet(); }
    std::string dev(const std::string& name) const { return env.dev / name; }
    PrivateHome env;
};

TEST_F(Allocator, FirstFreeNameIsNotAddedToTheSet) {
    takeNamesBelow(900);
    // Asking twice gives the same name, which shows that the spare name is only returned and the
    // caller must record it.
    EXPECT_EQ(getTtySetAnySpare(), "ttys900");
    EXPECT_FALSE(isTtySetExist("ttys900"));
    EXPECT_EQ(getTtySetAnySpare(), "ttys900");
}

TEST_F(Allocator, NamesPresentInTheDevDirectoryAreTakenAndRemembered) {
    takeNamesBelow(900);
    ASSERT_TRUE(testsupport::writeFile(dev("ttys900"), ""));             // a file
    ASSERT_EQ(::mkdir(dev("ttys901").c_str(), 0755), 0);                // a directory
    ASSERT_EQ(::symlink(dev("ttys900").c_str(), dev("ttys902").c_str()), 0);  // a live link
    ASSERT_EQ(::symlink(dev("gone").c_str(), dev("ttys903").c_str()), 0);     // a dangling link
    // The file, the directory and the live link all count as taken. The dangling link is offered,
    // so a name's presence is judged by following the link to its target.
    EXPECT_EQ(getTtySetAnySpare(), "ttys903");
    for (int n : {900, 901, 902}) EXPECT_TRUE(isTtySetExist(ttyName(n))) << n;
    EXPECT_FALSE(isTtySetExist("ttys903"));

    // Found names stay taken without another look until the set is cleared.
    ::unlink(dev("ttys900").c_str());
    // ttys900 is gone from disk but stays taken, because the set is consulted before the
    // directory.
    EXPECT_EQ(getTtySetAnySpare(), "ttys903");
}

TEST_F(Allocator, NoneWhenEveryNameIsTaken) {
    // With ttys001 through ttys998 taken, the result is empty. The names searched therefore run
    // from 001 to 998 only.
    takeNamesBelow(999);
    EXPECT_EQ(getTtySetAnySpare(), std::nullopt);
    addTtySet("ttys000");
    removeTtySet("ttys998");
    addTtySet("ttys999");
    EXPECT_EQ(getTtySetAnySpare(), "ttys998");  // ttys000 and ttys999 never offered
}

TEST(AllocatorPty, KernelPtyHeldByAnotherProgramIsNeverHandedOut) {
    PrivateHome env;
    std::vector<UniqueFd> held;
    int number = -1;
    // The loop opens ptys until one has a number of at least 1, since takeNamesBelow only marks
    // names from 1 upward. Every descriptor stays in held, so each pty remains in use until the
    // case ends.
    while (number < 1) {
        held.emplace_back(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(held.back()) << "cannot open /dev/ptmx";
        ASSERT_EQ(::grantpt(held.back().get()), 0);
        ASSERT_EQ(::unlockpt(held.back().get()), 0);
        int n = 0;
        ASSERT_EQ(::ioctl(held.back().get(), TIOCGPTN, &n), 0);
        number = n;
    }
    // The number must be at most 998 to fall inside the range the allocator searches.
    ASSERT_LE(number, 998);
    takeNamesBelow(number);
    // The set does not hold this name yet, since takeNamesBelow stops below it. Once the allocator
    // passes over the name, it is recorded as taken.
    EXPECT_TRUE(isTtyNameInUse(ttyName(number)));
    auto name = getTtySetAnySpare();
    EXPECT_NE(name, ttyName(number));
    EXPECT_TRUE(isTtySetExist(ttyName(number)));
    // No fixture teardown runs here, so the set is cleared by hand.
    clearTtySet();
}

TEST(TtyPortItem, DefaultsDescriptionAndEquality) {
    TtyPortItem row;
    // The description is the name, two spaces, the address, two spaces, the port, one space, the
    // SSL mode and a newline.
    EXPECT_EQ(row.description(), "NA  0.0.0.0  0 0\n");
    const TtyPortItem base{"ttys005", "10.0.0.5", 950, 0};
    EXPECT_EQ(base.description(), "ttys005  10.0.0.5  950 0\n");
    EXPECT_TRUE(base.isEqualToTty(TtyPortItem{"ttys005", "10.0.0.5", 950, 0}));
    // Each row differs from base in exactly one field, which shows that every field takes part in
    // equality.
    const TtyPortItem differing[] = {
        {"ttys006", "10.0.0.5", 950, 0},
        {"ttys005", "10.0.0.50", 950, 0},
        {"ttys005", "10.0.0.5", 951, 0},
        {"ttys005", "10.0.0.5", 950, 1},
    };
    for (const auto& other : differing) EXPECT_FALSE(base.isEqualToTty(other)) << other.description();
}

TEST(TtyPortItem, ComparatorsUsePlainTextOrderAndNeverReportEqual) {
    const TtyPortItem a{"ttys005", "10.0.0.5", 950, 0};
    const TtyPortItem b{"ttys005", "10.0.0.6", 951, 1};
    // Equal names give Descending in both directions, so a tie never reports equal.
    EXPECT_EQ(compareTtyName(a, b), SortOrder::Descending);
    EXPECT_EQ(compareTtyName(b, a), SortOrder::Descending);
    EXPECT_EQ(compareTtyIp(a, b), SortOrder::Ascending);
    EXPECT_EQ(compareTtyIp(b, a), SortOrder::Descending);

    std::vector<TtyPortItem> rows;
    for (const char* ip : {"9.0.0.1", "192.168.1.9", "10.0.0.2", "192.168.1.10"})
        rows.push_back({"ttys001", ip, 950, 0});
    // The comparator is used as a strict less-than, with Ascending meaning that x sorts before y.
    std::sort(rows.begin(), rows.end(), [](const TtyPortItem& x, const TtyPortItem& y) {
        return compareTtyIp(x, y) == SortOrder::Ascending;
    });
    std::vector<std::string> order;
    for (const auto& r : rows) order.push_back(r.ttyIp);
    EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.2", "192.168.1.10", "192.168.1.9", "9.0.0.1"}));
}

}  // namespace
