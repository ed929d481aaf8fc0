// The daemon's port states folded into the words the window shows.
#include <gtest/gtest.h>

#include "LinkState.h"

using namespace corvane;

TEST(LinkState, FoldsPortStatesIntoWords) {
    StateSnapshot snapshot{"state_3.log", {{"ttys001", {9, 4}}, {"ttys002", {2, 1}}, {"ttys003", {10, 0}},
                                           {"ttys004", {8, 7}}, {"ttys005", {7, 2}}, {"ttys006", {0, 0}}}};
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"ttys001", "connected"},        {"ttys002", "waiting to retry"},     {"ttys003", "waiting to retry"},
        {"ttys004", "terminal unavailable"}, {"ttys005", "connecting"},      {"ttys006", "connecting"},
        {"ttys007", "connecting"},  // not in the log yet: the daemon has just taken it
    };
    for (const auto& c : cases)
        EXPECT_EQ(linkStateText(linkStateOf(true, snapshot, c.name)), c.text) << c.name;
    EXPECT_EQ(linkStateOf(false, snapshot, "ttys001"), LinkState::DaemonNotRunning);
    EXPECT_EQ(linkStateOf(true, std::nullopt, "ttys001"), LinkState::Connecting);
    EXPECT_EQ(linkStateText(LinkState::DaemonNotRunning), "daemon not running");
}
