// The mapping table as the daemon reads it, and the server table built from it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config.h"
#include "tables.h"
#include "testsupport.h"

using testsupport::TempDir;
using testsupport::writeFile;

namespace {

class ConfigRead : public ::testing::Test {
protected:
    // The dev directory is overwritten with "/dv", so every accepted name in the expectations
    // carries that prefix.
    void SetUp() override { ::setenv("CORVANE_DEV_DIR", "/dv", 1); }
    // Writes the content to t.cf and parses it into the global chttys_info, returning the number
    // of accepted lines, or -1 when the file cannot be read.
    int parse(const std::string& content, bool user_form = false) {
        EXPECT_TRUE(writeFile(dir_ / "t.cf", content));
        return read_config_file((dir_ / "t.cf").c_str(), user_form, chttys_info);
    }
    TempDir dir_;
};

// One input line with the entry it should produce. The name, address, port and SSL mode fields
// only matter when accepted is true.
struct LineCase {
    const char* line;
    bool accepted;
    const char* name;
    const char* ip;
    int port;
    int ssl;
};

TEST_F(ConfigRead, EachLineFormByTheDaemonsRules) {
    const LineCase cases[] = {
        {"ttys005\t10.0.0.5\t950\t0\n", true, "/dv/ttys005", "10.0.0.5", 950, 0},
        {"ttys005 10.0.0.5 1 0\n", true, "/dv/ttys005", "10.0.0.5", 950, 0},
        {"ttys005 10.0.0.5 16 0\n", true, "/dv/ttys005", "10.0.0.5", 965, 0},
        {"ttys005 10.0.0.5 17 2\n", true, "/dv/ttys005", "10.0.0.5", 17, 2},
        {"ttys005 10.0.0.5 9999 1\n", true, "/dv/ttys005", "10.0.0.5", 9999, 1},
        {"ttys005 10.0.0.5 0 0\n", false, "", "", 0, 0},
        {"ttys005 10.0.0.5 10000 0\n", false, "", "", 0, 0},
        {"ttys005 10.0.0.5 -3 0\n", false, "", "", 0, 0},
        {"ttys005 10.0.0.5 950abc 3\n", true, "/dv/ttys005", "10.0.0.5", 950, 3},
        {"ttys005 10.0.0.5 99999999999999999999 0\n", false, "", "", 0, 0},
        {"ttys005 10.0.0.5 950 7x\n", true, "/dv/ttys005", "10.0.0.5", 950, 7},
        {"ttys005 10.0.0.5 950 -99999999999999999\n", true, "/dv/ttys005", "10.0.0.5", 950, -2147483647 - 1},
        {"ttys005 10.0.0.5 950 x\n", false, "", "", 0, 0},
        {"ttys005 10.0.0.5 950\n", false, "", "", 0, 0},
        {"ttyA 10.0.0.5 950 0\n", true, "/dv/ttyA", "10.0.0.5", 950, 0},
        {"cu.x 10.0.0.5 950 0\n", false, "", "", 0, 0},
        {"ttys005 localhost 950 0\n", true, "/dv/ttys005", "127.0.0.1", 950, 0},
        {"ttys005 127.1 950 0\n", true, "/dv/ttys005", "127.0.0.1", 950, 0},
        {"ttys005 255.255.255.255 950 0\n", false, "", "", 0, 0},
        {"ttys005 10.0.0.5 950 0\r\n", true, "/dv/ttys005", "10.0.0.5", 950, 0},
        {"# This file is used by Corvane. Do not modify it by hand.\n", false, "", "", 0, 0},
        // "/dev/" and 34 characters fill the 39 allowed, whatever the dev
        // directory; one more is too long.
        {"ttys_34567890123456789012345678901 10.0.0.5 950 0\n", true,
         "/dv/ttys_34567890123456789012345678901", "10.0.0.5", 950, 0},
        {"ttys_345678901234567890123456789012 10.0.0.5 950 0\n", false, "", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        int n = parse(c.line);
        // The ASSERT ends the loop at the first wrong count, and SCOPED_TRACE names the line that
        // caused it.
        ASSERT_EQ(n, c.accepted ? 1 : 0);
        if (!c.accepted) continue;
        const ttys_entry& e = chttys_info[0];
        EXPECT_STREQ(e.name, c.name);
        in_addr a{};
        // The entry's ip holds the same value inet_addr produces, so it goes straight into s_addr
        // for inet_ntoa.
        a.s_addr = static_cast<uint32_t>(e.ip);
        EXPECT_STREQ(inet_ntoa(a), c.ip);
        EXPECT_EQ(e.tcp_port, c.port);
        EXPECT_EQ(e.ssl_mode, c.ssl);
        // A new entry starts in state 0 with no descriptors open and all counters at zero. Its
        // rx_buf begins 1024 bytes after tx_buf.
        EXPECT_EQ(e.state, 0);
        EXPECT_EQ(e.tty_fd.get(), -1);
        EXPECT_EQ(e.sock_fd.get(), -1);
        EXPECT_EQ(e.slave_fd.get(), -1);
        EXPECT_EQ(e.rx_buf, e.tx_buf + 1024);
        EXPECT_EQ(e.tx_len + e.tx_pos + e.rx_len + e.rx_pos, 0);
    }
}

TEST_F(ConfigRead, UserDefinedFormTakesTheDevicePathAsWritten) {
    // The user form has a leading field and a device path written out in full. The second line
    // lacks the SSL field and is dropped, and port 2 maps to 951.
    ASSERT_EQ(parse("x /dev/ttys005 10.0.0.5 2 1\nx ttys006 10.0.0.5 950\n", true), 1);
    EXPECT_STREQ(chttys_info[0].name, "/dev/ttys005");
    EXPECT_EQ(chttys_info[0].tcp_port, 951);
    EXPECT_EQ(chttys_info[0].ssl_mode, 1);
}

TEST_F(ConfigRead, TakesTheFirst256ValidLinesAndSkipsTheRest) {
    std::string text = "# header\n";
    // The text holds 300 valid lines, 6 garbage lines (for i = 0, 50, ... 250) and a header. The
    // 256th valid line is i = 255, which gives ttys355.
    for (int i = 0; i < 300; ++i) {
        text += "ttys" + std::to_string(100 + i) + "\t10.0.0.5\t950\t0\n";
        if (i % 50 == 0) text += "garbage line\n";
    }
    ASSERT_EQ(parse(text), 256);
    EXPECT_STREQ(chttys_info[255].name, "/dv/ttys355");
}

TEST_F(ConfigRead, LongLinesAreReadInPiecesAndBinaryIsSkipped) {
    // The rest of a line over 159 bytes is read as a line of its own.
    std::string longLine = "x" + std::string(158, ' ') + "ttys007 10.0.0.5 950 0\n";
    std::string binary;
    // These are filler bytes from a fixed formula. The expected count of 2 shows that none of them
    // forms an accepted line.
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>((i * 7919) & 0xff);
    ASSERT_EQ(parse(longLine + binary + "\nttys008 10.0.0.6 951 0\n"), 2);
    EXPECT_STREQ(chttys_info[0].name, "/dv/ttys007");
    EXPECT_STREQ(chttys_info[1].name, "/dv/ttys008");
    // An empty file yields 0 entries, while a file that cannot be opened yields -1.
    EXPECT_EQ(parse(""), 0);
    EXPECT_EQ(read_config_file((dir_ / "missing.cf").c_str(), false, chttys_info), -1);
}

TEST(ServerTable, OneEntryPerAddressInOrderOfFirstAppearance) {
    const char* addrs[] = {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.1"};
    // The globals are set directly: four ttys, three of them sharing one address.
    ttys = 4;
    for (int i = 0; i < 4; ++i) ttys_info[i].ip = inet_addr(addrs[i]);
    // With 1000 passed in, the expected alive_time is 998 and next_poll is 999, that is, the
    // argument minus 2 and minus 1.
    build_server_table(1000);
    EXPECT_EQ(servers, 2);
    EXPECT_EQ(serv_info[0].ip, inet_addr("10.0.0.1"));
    EXPECT_EQ(serv_info[1].ip, inet_addr("10.0.0.2"));
    // Each tty's serv_index points at the entry for its own address.
    int expected[] = {0, 0, 1, 0};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ttys_info[i].serv_index, expected[i]);
    EXPECT_EQ(serv_info[0].alive_time, 998);
    EXPECT_EQ(serv_info[0].next_poll, 999);
    // With zero ttys there are zero servers. Resetting here also leaves the globals empty for
    // later cases.
    ttys = 0;
    build_server_table(1000);
    EXPECT_EQ(servers, 0);
}

}  // namespace
