// The mapping table as the daemon reads it, as a pure routine: rows served
// and lines skipped, each with its line number.
#include "mapping_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

using namespace corvane;

namespace {

// Resolves only dotted text, so the cases never depend on the machine's names.
uint32_t dottedOnly(const char* text) { return inet_addr(text); }

TEST(MappingTable, RowsAndSkippedLinesWithTheirLineNumbersAndReasons) {
    const std::string text = std::string(kMappingFileHeader) +  // 1: not listed
                             "ttys001\t10.0.0.1\t950\t0\n"          // 2
                             "\n"                                   // 3: blank, not listed
                             "cu.x 10.0.0.1 950 0\n"                // 4
                             "ttys002 nowhere 950 0\n"              // 5
                             "ttys003 10.0.0.1 0 0\n"               // 6
                             "ttys004 10.0.0.1 950\n"               // 7
                             "ttys_34567890123456789012345678901 10.0.0.1 16 3\r\n"   // 8: 39 in all
                             "ttys_345678901234567890123456789012 10.0.0.1 950 0\n"  // 9: 40
                             "ttys005 255.255.255.255 950 0";       // 10, no line end
    MappingTable t = parseMappingTable(text, MappingForm::Default, dottedOnly);
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.rows[0].line, 2);
    EXPECT_EQ(t.rows[0].name, "ttys001");
    EXPECT_EQ(t.rows[0].address, "10.0.0.1");
    EXPECT_EQ(t.rows[0].ip, inet_addr("10.0.0.1"));
    EXPECT_EQ(t.rows[0].tcpPort, 950);
    EXPECT_EQ(t.rows[1].line, 8);
    // The field 16 gives 965 here and 2 gives 951 in the user-defined case, while 950 stays 950.
    // Small numbers come out as 950 plus the field minus one.
    EXPECT_EQ(t.rows[1].tcpPort, 965);
    EXPECT_EQ(t.rows[1].sslMode, 3);

    const std::pair<int, SkipReason> expected[] = {
        {4, SkipReason::NotTtyName},   {5, SkipReason::BadAddress},         {6, SkipReason::BadPort},
        {7, SkipReason::TooFewFields}, {9, SkipReason::DevicePathTooLong}, {10, SkipReason::BadAddress},
    };
    // Skips keep line order, and each one keeps its text without the line end.
    ASSERT_EQ(t.skipped.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(t.skipped[i].line, expected[i].first) << i;
        EXPECT_EQ(t.skipped[i].reason, expected[i].second) << t.skipped[i].text;
    }
    EXPECT_EQ(t.skipped[0].text, "cu.x 10.0.0.1 950 0");
    EXPECT_STRNE(skipReasonText(SkipReason::BadPort), "");
}

TEST(MappingTable, LongLinesAreReadInPiecesOfTheSameLineNumber) {
    // 159 bytes, then the rest of the same line read as a piece of its own.
    const std::string text = "x" + std::string(158, ' ') + "ttys007 10.0.0.5 950 0\n" + "ttys008 10.0.0.6 9 0\n";
    MappingTable t = parseMappingTable(text, MappingForm::Default, dottedOnly);
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.rows[0].line, 1);
    EXPECT_EQ(t.rows[1].line, 2);
    ASSERT_EQ(t.skipped.size(), 1u);
    EXPECT_EQ(t.skipped[0].line, 1);
}

TEST(MappingTable, TheFirst256EntriesAreServedAndTheRestReported) {
    std::string text;
    for (int i = 0; i < 260; ++i) text += "ttys" + std::to_string(100 + i) + " 10.0.0.5 950 0\n";
    MappingTable t = parseMappingTable(text, MappingForm::Default, dottedOnly);
    ASSERT_EQ(t.rows.size(), 256u);
    EXPECT_EQ(t.rows.back().name, "ttys355");
    ASSERT_EQ(t.skipped.size(), 4u);
    EXPECT_EQ(t.skipped[0].line, 257);
    EXPECT_EQ(t.skipped[0].reason, SkipReason::PastRowLimit);
}

// The second word is the whole path, with no "/dev/" added, so the third line's path is 40
// characters long. The second line has only three fields after the leading word.
TEST(MappingTable, UserDefinedFormTakesTheSecondWordAsTheDevicePath) {
    MappingTable t = parseMappingTable("x /dev/ttys005 10.0.0.5 2 1\n"
                                       "x ttys006 10.0.0.5 950\n"
                                       "x /dev/abcdefghijabcdefghijabcdefghij12345 10.0.0.5 950 0\n",
                                       MappingForm::UserDefined, dottedOnly);
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0].name, "/dev/ttys005");
    EXPECT_EQ(t.rows[0].tcpPort, 951);
    ASSERT_EQ(t.skipped.size(), 2u);
    EXPECT_EQ(t.skipped[0].reason, SkipReason::TooFewFields);
    EXPECT_EQ(t.skipped[1].reason, SkipReason::DevicePathTooLong);
    // The default form reads the same lines as names that are not "tty...".
    EXPECT_TRUE(parseMappingTable("x /dev/ttys005 10.0.0.5 2 1\n", MappingForm::Default, dottedOnly).rows.empty());
}

}  // namespace
