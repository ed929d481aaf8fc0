/*
 * Runs table-driven checks of the four input validators, the SSL mode labels, and the file
 * helpers' return codes and log messages. Each validator row pairs a function pointer with a label
 * and an input, and the label and input are printed when a row fails. The file helpers run inside
 * a temporary directory while LogCapture collects the log, so each expected message can be looked
 * up afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "AppTestEnv.h"
#include "UiHelpers.h"

using namespace corvane;
using corvane::test::LogCapture;

namespace {

// text is a std::string, so an input with an embedded NUL keeps its full length when passed to a
// validator.
struct ValidatorCase {
    bool (*check)(const std::string&);
    const char* name;
    std::string text;
    bool valid;
};

TEST(UiHelpers, Validators) {
    // A tty name must be lowercase "ttys" plus exactly three digits. An address must be a plain
    // dotted quad with nothing before or after it, not even after a NUL. Port and SSL mode accept
    // an empty string and leading zeros but reject signs. "4294967296" is 2^32, which would wrap
    // to 0 in 32 bits, and "4294967298" would wrap to 2, so both must still be rejected.
    const ValidatorCase cases[] = {
        {isValidTtyName, "tty", "ttys000", true},
        {isValidTtyName, "tty", "ttys999", true},
        {isValidTtyName, "tty", "ttys005", true},
        {isValidTtyName, "tty", "ttysabc", false},
        {isValidTtyName, "tty", "ttys 01", false},
        {isValidTtyName, "tty", "ttys0a1", false},
        {isValidTtyName, "tty", "TTYS001", false},
        {isValidTtyName, "tty", "ttys1000", false},
        {isValidTtyName, "tty", "ttys12", false},
        {isValidTtyName, "tty", "", false},
        {isValidIpAddress, "ip", "10.0.0.5", true},
        {isValidIpAddress, "ip", "255.255.255.255", true},
        {isValidIpAddress, "ip", "10.0.5", false},
        {isValidIpAddress, "ip", "256.1.1.1", false},
        {isValidIpAddress, "ip", " 10.0.0.5", false},
        {isValidIpAddress, "ip", "10.0.0.5 ", false},
        {isValidIpAddress, "ip", "", false},
        {isValidIpAddress, "ip", "localhost", false},
        {isValidIpAddress, "ip", std::string("10.0.0.5\0x", 10), false},
        {isValidPort, "port", "0", true},
        {isValidPort, "port", "65535", true},
        {isValidPort, "port", "", true},
        {isValidPort, "port", "00950", true},
        {isValidPort, "port", "65536", false},
        {isValidPort, "port", "-1", false},
        {isValidPort, "port", "+1", false},
        {isValidPort, "port", "95 0", false},
        {isValidPort, "port", "12345678901234567890", false},
        {isValidPort, "port", "4294967296", false},
        {isValidSslMode, "ssl", "0", true},
        {isValidSslMode, "ssl", "1", true},
        {isValidSslMode, "ssl", "2", true},
        {isValidSslMode, "ssl", "02", true},
        {isValidSslMode, "ssl", "", true},
        {isValidSslMode, "ssl", "3", false},
        {isValidSslMode, "ssl", "1.0", false},
        {isValidSslMode, "ssl", "-0", false},
        {isValidSslMode, "ssl", "4294967298", false},
    };
    // Every row is checked even after a failure, and the message names the validator and the
    // quoted input.
    for (const auto& c : cases)
        EXPECT_EQ(c.check(c.text), c.valid) << c.name << " \"" << c.text << "\"";
}

TEST(UiHelpers, SslModeText) {
    EXPECT_EQ(sslModeText(0), "Unencrypted");
    EXPECT_EQ(sslModeText(1), "Encrypted");
    EXPECT_EQ(sslModeText(2), "Encrypted & Authenticated");
    // A mode outside 0 to 2 yields an empty label, both above and below the range.
    EXPECT_EQ(sslModeText(3), "");
    EXPECT_EQ(sslModeText(-1), "");
}

TEST(UiHelpers, FilePresenceCreateAndDelete) {
    testsupport::TempDir dir;
    LogCapture log;
    ASSERT_TRUE(testsupport::writeFile(dir / "a.pem", "x"));
    // Return codes: 0 when both the directory and the file exist, 1 when the directory is missing,
    // 2 when only the file is missing.
    EXPECT_EQ(checkFilePresence(dir.path(), "a.pem"), 0);  // slash added
    // An empty file name checks the directory alone, and a slash that is already present is not
    // doubled.
    EXPECT_EQ(checkFilePresence(dir.path() + "/", ""), 0);
    EXPECT_EQ(checkFilePresence(dir.path(), "b.pem"), 2);
    EXPECT_TRUE(log.has("The file: \"b.pem\" does not exist."));
    EXPECT_EQ(checkFilePresence(dir / "none", "a.pem"), 1);
    // The directory message shows the path with the slash appended.
    EXPECT_TRUE(log.has("The directory: \"" + (dir / "none") + "/\" does not exist."));

    // A link is followed: a dangling one counts as missing.
    ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "l").c_str()), 0);
    EXPECT_EQ(checkFilePresence(dir.path(), "l"), 2);

    // Intermediate directories x and x/y are created along with z, which the next check confirms.
    EXPECT_TRUE(createDirectory(dir / "x/y/z"));
    EXPECT_EQ(checkFilePresence(dir / "x/y/z", ""), 0);
    EXPECT_TRUE(createDirectory(dir / "a.pem/sub"));  // always true, but logged
    // The failure message ends with the reason appended after the colon.
    EXPECT_TRUE(log.has("The creation of directory failed due to: "));

    EXPECT_TRUE(deleteFile(dir / "a.pem"));
    EXPECT_TRUE(log.has("File deleted successfully at path: " + (dir / "a.pem")));
    // Deleting the same path a second time fails and logs an error with the reason after the
    // colon.
    EXPECT_FALSE(deleteFile(dir / "a.pem"));
    EXPECT_TRUE(log.has("Error deleting file at path " + (dir / "a.pem") + ": "));
}

}  // namespace
