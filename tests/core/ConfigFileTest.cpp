/*
 * Tests the in-process reader and writer of the mapping table against a private home, with the
 * application's log lines captured by LogCapture. The writer saveConfigWithTtyPortArray replaces
 * the file with the header and the rows sorted by name. The reader getTtyConfig returns rows in
 * file order and reports a ConfigStatus; it rewrites the file only when a row lacks its SSL mode
 * and no line would be lost. linesLostOnRewrite, given readTableText, names the lines such a
 * rewrite would drop.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "AppTestEnv.h"
#include "ConfigFile.h"

using namespace corvane;
using corvane::test::kHeader;
using corvane::test::LogCapture;
using corvane::test::PrivateHome;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

std::string rowsText(const std::vector<TtyPortItem>& rows) {
    std::string text;
    for (const auto& r : rows) text += r.description();
    return text;
}

class ConfigFile : public ::testing::Test {
protected:
    PrivateHome env;
    LogCapture log;
};

TEST_F(ConfigFile, WriterSortsByNameAfterTheHeader) {
    // Even an empty list writes the header line.
    ASSERT_TRUE(saveConfigWithTtyPortArray({}));
    EXPECT_EQ(readFile(env.configPath()), kHeader);

    ASSERT_TRUE(saveConfigWithTtyPortArray({{"ttys010", "10.0.0.5", 951, 1},
                                            {"ttys002", "10.0.0.5", 950, 0},
                                            {"ttys100", "192.168.1.9", 4001, 2}}));
    EXPECT_EQ(readFile(env.configPath()), std::string(kHeader) +
                                              "ttys002\t10.0.0.5\t950\t0\n"
                                              "ttys010\t10.0.0.5\t951\t1\n"
                                              "ttys100\t192.168.1.9\t4001\t2\n");
    // Only the file itself is left behind: the temporary one was renamed.
    int entries = 0;
    // Counts directory entries: void(e) uses the loop variable, and the comma operator yields 1.
    for (auto& e : std::filesystem::directory_iterator(env.home.path())) entries += (void(e), 1);
    EXPECT_EQ(entries, 1);
}

TEST_F(ConfigFile, ReaderAcceptsOnlyValidLinesInFileOrder) {
    struct Case {
        const char* what;
        std::string file;
        std::string rows;  // descriptions of the expected rows
    };
    // Each case must read with status Ok and leave the file unchanged. Extra fields are ignored,
    // CR and CRLF both end lines, ports 0 and 10000 are kept for the caller to judge, and a row
    // with any bad name, address, port or mode is dropped.
    const Case cases[] = {
        {"empty", "", ""},
        {"header only", kHeader, ""},
        {"file order, any white space",
         std::string(kHeader) + "ttys010 \t10.0.0.5   951  1 extra\n  ttys002\t10.0.0.5\t950\t0  \n",
         "ttys010  10.0.0.5  951 1\nttys002  10.0.0.5  950 0\n"},
        {"CRLF and CR line ends", "ttys001\t10.0.0.1\t950\t0\r\nttys002\t10.0.0.2\t950\t2\rttys003 10.0.0.3 950 1",
         "ttys001  10.0.0.1  950 0\nttys002  10.0.0.2  950 2\nttys003  10.0.0.3  950 1\n"},
        {"ports the daemon would skip are kept", "ttys001 10.0.0.1 0 0\nttys002 10.0.0.1 10000 0\n",
         "ttys001  10.0.0.1  0 0\nttys002  10.0.0.1  10000 0\n"},
        {"bad fields are skipped",
         "ttyA 10.0.0.1 950 0\nttys001 host.local 950 0\nttys002 10.0.0.1 65536 0\n"
         "ttys003 10.0.0.1 950 3\nttys004 10.0.0.1 -950 0\nTTYS005 10.0.0.1 950 0\n"
         "ttys006 10.0.0.1 950 2\n",
         "ttys006  10.0.0.1  950 2\n"},
        {"unicode line and space separators",
         "ttys001\xc2\xa0" "10.0.0.1 950 0\xe2\x80\xa8ttys002 10.0.0.2 950 0\n",
         "ttys001  10.0.0.1  950 0\nttys002  10.0.0.2  950 0\n"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(writeFile(env.configPath(), c.file));
        ConfigStatus status{};
        EXPECT_EQ(rowsText(getTtyConfig(&status)), c.rows) << c.what;
        EXPECT_EQ(status, ConfigStatus::Ok) << c.what;
        EXPECT_EQ(readFile(env.configPath()), c.file) << c.what << ": rewritten without need";
    }
}

TEST_F(ConfigFile, MissingFieldsAreLoggedAndAMissingSslModeRewritesTheFile) {
    ASSERT_TRUE(writeFile(env.configPath(), "ttys005 10.0.0.5 950\nttys003 10.0.0.3 951 1\n"));
    // The row without a mode reads as mode 0 and logs its missing fourth field (index 3); the file
    // is then rewritten with the header and sorted rows.
    EXPECT_EQ(rowsText(getTtyConfig()), "ttys005  10.0.0.5  950 0\nttys003  10.0.0.3  951 1\n");
    EXPECT_TRUE(log.has("getTtyConfig(): There's no index 3 object in componentsList"));
    EXPECT_EQ(readFile(env.configPath()), std::string(kHeader) +
                                              "ttys003\t10.0.0.3\t951\t1\n"
                                              "ttys005\t10.0.0.5\t950\t0\n");
}

TEST_F(ConfigFile, LinesARewriteWouldDropKeepTheFileAsItIs) {
    // Short rows, a host name (which the daemon serves) and a mode the
    // application does not know: the full-form rewrite would lose them.
    const std::string file = std::string(kHeader) +
                             "ttys009\nttys008 10.0.0.8\n"
                             "ttys005 10.0.0.5 950\nttys004 10.0.0.4 950 3\n"
                             "ttys006 device.example 950 0\n\n";
    ASSERT_TRUE(writeFile(env.configPath(), file));
    // Only ttys005 becomes a row, and the short rows log their missing fields. A rewrite would
    // lose four lines, so the file stays as it is.
    EXPECT_EQ(rowsText(getTtyConfig()), "ttys005  10.0.0.5  950 0\n");
    EXPECT_TRUE(log.has("getTtyConfig(): There's no index 1 object in componentsList"));
    EXPECT_TRUE(log.has("getTtyConfig(): There's no index 2 object in componentsList"));
    EXPECT_EQ(readFile(env.configPath()), file);

    std::string lost;
    for (const TableLine& line : linesLostOnRewrite(readTableText()))
        lost += std::to_string(line.number) + ":" + line.text + "\n";
    EXPECT_EQ(lost, "2:ttys009\n3:ttys008 10.0.0.8\n5:ttys004 10.0.0.4 950 3\n6:ttys006 device.example 950 0\n");
}

TEST_F(ConfigFile, UnusableFilesGiveNoRowsAClearErrorAndStayUntouched) {
    ConfigStatus status{};
    // A missing file yields status Missing and logs nothing.
    EXPECT_TRUE(getTtyConfig(&status).empty());
    EXPECT_EQ(status, ConfigStatus::Missing);
    EXPECT_TRUE(log.lines.empty());

    const std::string binary = std::string("ttys001 10.0.0.1 950\n") + std::string("\xff\xfe\x00\x01", 4);
    std::string huge = "ttys001 10.0.0.1 950\n";
    // The 17 MiB case, padded with comment characters, must be refused as too large, per the
    // expected log line.
    huge.resize(17 * 1024 * 1024, '#');
    struct Case {
        const char* what;
        std::string content;
        const char* logged;
    };
    for (const Case& c : {Case{"binary", binary, "is not UTF-8 text"},
                          Case{"huge", huge, "file too large"}}) {
        ASSERT_TRUE(writeFile(env.configPath(), c.content));
        log.lines.clear();
        EXPECT_TRUE(getTtyConfig(&status).empty()) << c.what;
        EXPECT_EQ(status, ConfigStatus::Unreadable) << c.what;
        EXPECT_TRUE(log.has(c.logged)) << c.what << "\n" << log.all();
        EXPECT_EQ(readFile(env.configPath()), c.content) << c.what;
    }

    // Neither a directory, nor a FIFO (whose open would wait for a writer),
    // nor an endless device behind a link is read.
    const std::string fifo = env.dev / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    using MakeFn = bool (*)(const std::string&, const std::string&);
    struct Special {
        const char* what;
        MakeFn make;
    };
    // Each special file is made at the table path in turn, after the previous one is removed.
    // Reading must fail with Unreadable rather than block or read without end.
    for (const Special& c : {
             Special{"directory", [](const std::string& path, const std::string&) { return ::mkdir(path.c_str(), 0755) == 0; }},
             Special{"fifo", [](const std::string& path, const std::string& f) { return ::symlink(f.c_str(), path.c_str()) == 0; }},
             Special{"/dev/zero", [](const std::string& path, const std::string&) { return ::symlink("/dev/zero", path.c_str()) == 0; }},
         }) {
        std::filesystem::remove(env.configPath());
        ASSERT_TRUE(c.make(env.configPath(), fifo)) << c.what;
        log.lines.clear();
        EXPECT_TRUE(getTtyConfig(&status).empty()) << c.what;
        EXPECT_EQ(status, ConfigStatus::Unreadable) << c.what;
        EXPECT_TRUE(log.has("getTtyConfig(): cannot read")) << c.what << "\n" << log.all();
    }
}

TEST_F(ConfigFile, FailedWriteIsLoggedAndReported) {
    ::setenv("CORVANE_HOME", (env.home / "missing").c_str(), 1);
    // CORVANE_HOME now names a directory that does not exist, so the writer cannot create its
    // file; it returns false and logs both lines.
    EXPECT_FALSE(saveConfigWithTtyPortArray({{"ttys001", "10.0.0.1", 950, 0}}));
    EXPECT_TRUE(log.has("Error\n"));
    EXPECT_TRUE(log.has("error creating directory: "));
}

}  // namespace
