// A port's state-log line: what the daemon writes reads back whole.
#include "state_log.h"

#include <gtest/gtest.h>

using namespace corvane;

namespace {

TEST(StateLogLine, WrittenLinesReadBackAndOthersAreNotPortLines) {
    StatePortLine p;
    // The blank in the path checks that parsing does not cut the device name at the first space.
    p.device = "/run/user/1000/my dev/ttys005";  // a dev directory with a space
    p.state = 9;
    p.tcpPort = 950;
    p.failSeconds = 7;
    p.stateSeconds = 42;
    p.ttySeconds = 3;
    p.sockSeconds = 1;
    const std::string line = formatStatePortLine(p);
    // failSeconds 7 is printed zero-padded to four digits as tout=0007, stateSeconds as time=42,
    // and ttySeconds and sockSeconds after the slash of tk and sk.
    EXPECT_EQ(line, "/run/user/1000/my dev/ttys005 state=9 o1=0 o2=0 tcp=950 ts=0 tout=0007 time=42 tk=0/3 sk=0/1\n");
    auto back = parseStatePortLine(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->device, p.device);
    EXPECT_EQ(back->failSeconds, 7);
    EXPECT_EQ(back->sockSeconds, 1);

    const std::string log = "12-16-2026 08:00:00  Total_ttys=2  Err1_count=0 Err2_count=0\nTask state = 80\n"
                            "Last rw for 1 seconds\n" + line +
                            "/dev/ttys0051 state=2 o1=0 o2=0 tcp=951 ts=0 tout=0000 time=1 tk=0/0 sk=0/0\n";
    // Device names must match whole. /dev/ttys0051 is found, but /dev/ttys005, only its prefix
    // here, is not, because the written line in this log carries the spaced path.
    EXPECT_EQ(findStatePort(log, "/dev/ttys0051")->state, 2);
    EXPECT_FALSE(findStatePort(log, "/dev/ttys005"));
    // A header line, a line with no device before " state=" and a line that stops after tcp= must
    // all fail to parse.
    for (const char* other : {"Task state = 80", "Total_ttys=2  Err1_count=0 Err2_count=0", " state=9 o1=0",
                              "/dev/ttys001 state=9 o1=0 o2=0 tcp=950"})
        EXPECT_FALSE(parseStatePortLine(other)) << other;
}

}  // namespace
