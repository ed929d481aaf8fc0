// ulbard's start-up cycle, options, logs, stop/resume and reload, run as the
// real binary from a private directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "daemon_fixture.h"
#include "fake_device.h"

using namespace testsupport;

namespace {

const char* kStart = "TOLVA Fixed TTY daemon program starting (Ver";

TEST(DaemonLogs, EventLineFormatAndMissingConfiguration) {
    DaemonHome h;
    // No tolvattyd.cf: the message, then exit status 0.
    EXPECT_EQ(h.startForeground().wait(), 0);
    std::string log = h.eventLog();
    // The whole log must be exactly one line: date, time, two spaces, the message, and the final
    // newline.
    EXPECT_TRUE(std::regex_search(
        log, std::regex(R"(^\d\d-\d\d-\d{4} \d\d:\d\d:\d\d  Can't open configuration file \(tolvattyd\.cf\) !\n$)")))
        << log;
    // With -f the message names the path; the name is taken relative to the
    // daemon's own directory even when it begins with "/".
    EXPECT_EQ(h.startForeground({"-f", "/other.cf"}).wait(), 0);
    EXPECT_NE(h.eventLog().find("Can't open configuration file (" + h.home() + "//other.cf) !"), std::string::npos);
}

TEST(DaemonLogs, StateLogRingAdvancesOncePerStart) {
    DaemonHome h;
    // ASSERT_EQ is allowed here because the lambda returns void; a failure ends only that call.
    auto startOnce = [&] { ASSERT_EQ(h.startForeground().wait(), 0); };
    startOnce();
    EXPECT_EQ(readFile(h.logDir() + "/logindex"), "1\n");
    // Nine more starts take the index through 2..9 and then wrap: ten starts in all give 0.
    for (int i = 0; i < 9; ++i) startOnce();
    EXPECT_EQ(readFile(h.logDir() + "/logindex"), "0\n");  // after 9 comes 0
    // An index that is not a number counts as 0, so the next start writes 1.
    writeFile(h.logDir() + "/logindex", "x\n");
    startOnce();
    EXPECT_EQ(readFile(h.logDir() + "/logindex"), "1\n");
    writeFile(h.logDir() + "/logindex", "9\n");
    startOnce();
    EXPECT_EQ(readFile(h.logDir() + "/logindex"), "0\n");
}

TEST(DaemonLogs, NoLogsAtAllWithX) {
    DaemonHome h;
    int n = pickTtyBase(1);
    h.writeConfig(h.mapping(n, "127.77.0.1", 9950));
    ASSERT_EQ(h.start({"-x"}), 0);
    // The port is still published with logging off.
    ASSERT_TRUE(waitFor([&] { return fileExists(h.ttyPath(n)); }));
    EXPECT_TRUE(std::filesystem::is_empty(h.logDir()));
}

TEST(DaemonOptions, ParsingStopsAtTheFirstUnknownArgument) {
    DaemonHome h;
    int n = pickTtyBase(1);
    h.writeConfig(h.mapping(n, "127.77.0.1", 9950));
    // "-q" is unknown, so "-x" after it is never parsed: logs are kept and the start line appears.
    ASSERT_EQ(h.start({"-q", "-x"}), 0);
    EXPECT_TRUE(h.waitEventLog(kStart));
}

TEST(DaemonOptions, FileOptionsReadFromTheDaemonsDirectory) {
    struct Case {
        std::vector<std::string> args;
        const char* file;
    };
    int n = pickTtyBase(1);
    // The default table names the tty by its short name, while user.cf rows (below) carry "x" and
    // the full path.
    std::string dflt = DaemonHome::ttyName(n) + " 127.77.0.1 9950 0\n";
    const Case cases[] = {
        {{"-f", "alt.cf"}, "alt.cf"},
        {{"-u", "user.cf"}, "user.cf"},
        // A missing value or a name over 49 characters: the option is ignored
        // and the default table is read.
        {{"-f"}, "tolvattyd.cf"},
        {{"-f", std::string(50, 'a')}, "tolvattyd.cf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::string(c.file));
        DaemonHome h;
        std::string content = dflt;
        if (std::string(c.file) == "user.cf") content = "x " + h.ttyPath(n) + " 127.77.0.1 9950 0\n";
        // Only this file exists, so the link appears only if the file the options select was read.
        h.writeConfig(content, c.file);
        ASSERT_EQ(h.start(c.args), 0);
        EXPECT_TRUE(waitFor([&] { return fileExists(h.ttyPath(n)); })) << h.eventLog();
    }
}

TEST(DaemonStartup, WaitsForAnEntryThenDetaches) {
    DaemonHome h;
    // A table with only a comment counts as having no port.
    h.writeConfig("# This file is used by Corvane. Do not modify it by hand.\n");
    Process p = h.startForeground();
    ASSERT_TRUE(h.waitEventLog("Not any pseudo tty defined"));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(p.running()) << "must not detach without a port";
    // Logged once although the read is retried during the wait.
    EXPECT_EQ(countLines(h.eventLog(), "Not any pseudo tty defined"), 1);
    // Retries pause a second: the state-log ring is not spun through.
    std::string index = readFile(h.logDir() + "/logindex");
    EXPECT_FALSE(index.empty());

    int n = pickTtyBase(1);
    h.writeConfig(h.mapping(n, "127.77.0.1", 9950));
    // Writing a row is enough; the waiting process picks it up and detaches.
    EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0) << "the first process exits when the daemon detaches";
    EXPECT_TRUE(waitFor([&] { return fileExists(h.ttyPath(n)); }));
    EXPECT_TRUE(h.waitEventLog(kStart));
}

TEST(DaemonStartup, DetachedDaemonRunsFromTheRootWithNoFileMask) {
    DaemonHome h;
    int n = pickTtyBase(1);
    h.writeConfig(h.mapping(n, "127.77.0.1", 9950));
    ASSERT_EQ(h.start(), 0);
    pid_t pid = h.pid();
    ASSERT_GT(pid, 0);
    std::error_code ec;
    // The detached daemon's working directory, read through /proc.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec), "/");
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    EXPECT_NE(status.find("Umask:\t0000"), std::string::npos);
    // The detached daemon writes the state log of a running loop.
    EXPECT_TRUE(waitFor([&] { return h.currentStateLog().find("Task state = 8") != std::string::npos; }));
}

TEST(DaemonStartup, StopAndResumeOnSigterm) {
    DaemonHome h;
    // Both devices listen, so each port can reach state 9.
    FakeDevice dev("127.77.0.1", 9950), dev2("127.77.0.1", 9951);
    int n = pickTtyBase(2);
    h.writeConfig(h.mapping(n, "127.77.0.1", 9950) + h.mapping(n + 1, "127.77.0.1", 9951));
    ASSERT_EQ(h.start(), 0);
    ASSERT_TRUE(h.waitPortState(n, 9));
    ASSERT_TRUE(h.waitPortState(n + 1, 9));
    // Kept so that only the lines logged after the stop are examined.
    std::string before = h.eventLog();
    std::string indexBefore = readFile(h.logDir() + "/logindex");

    h.signal(SIGTERM);
    EXPECT_TRUE(waitFor([&] { return !fileExists(h.ttyPath(n)) && !fileExists(h.ttyPath(n + 1)); }));
    EXPECT_TRUE(waitFor([&] { return h.currentStateLog().find("Task state = 21") != std::string::npos; }));
    // The connections went away with the terminals: the pty numbers are free again.
    EXPECT_FALSE(fileExists("/dev/pts/" + std::to_string(n)));

    h.signal(SIGTERM);
    EXPECT_TRUE(waitFor([&] { return fileExists(h.ttyPath(n)) && fileExists(h.ttyPath(n + 1)); }));
    ASSERT_TRUE(h.waitEventLog(kStart, 2));
    // Nothing is logged between the stop and the new start message.
    std::string after = h.eventLog().substr(before.size());
    EXPECT_NE(after.substr(0, after.find('\n')).find(kStart), std::string::npos) << after;
    EXPECT_NE(readFile(h.logDir() + "/logindex"), indexBefore) << "a resume starts a new state log";
}

TEST(DaemonStartup, ReplacesOnlyLeftoverLinksAtTheNamesItPublishes) {
    DaemonHome h;
    FakeDevice dev("127.77.0.2", 9950), dev2("127.77.0.2", 9951);
    int n = pickTtyBase(2);
    // A regular file at a published name stays as it is.
    ASSERT_TRUE(writeFile(h.ttyPath(n), "not a link"));
    // A dangling link to a pty that does not exist.
    ASSERT_EQ(::symlink("/dev/pts/999", h.ttyPath(n + 1).c_str()), 0);  // left by a killed daemon
    h.writeConfig(h.mapping(n, "127.77.0.2", 9950) + h.mapping(n + 1, "127.77.0.2", 9951));
    ASSERT_EQ(h.start(), 0);
    ASSERT_TRUE(h.waitPortState(n, 9));
    ASSERT_TRUE(h.waitPortState(n + 1, 9));
    EXPECT_EQ(readFile(h.ttyPath(n)), "not a link");
    std::error_code ec;
    // The leftover link now points at the port's own pty.
    EXPECT_EQ(std::filesystem::read_symlink(h.ttyPath(n + 1), ec), "/dev/pts/" + std::to_string(n + 1));
    // Stopping removes only what the daemon published.
    h.signal(SIGTERM);
    // The link goes; the regular file at the other name is checked below.
    EXPECT_TRUE(waitFor([&] { return !fileExists(h.ttyPath(n + 1)); }));
    EXPECT_EQ(readFile(h.ttyPath(n)), "not a link");
}

TEST(DaemonStartup, BadTablesNeverCrashTheDaemon) {
    DaemonHome h;
    std::string junk;
    // Deterministic arbitrary bytes: the top byte of each index times an odd constant.
    for (int i = 0; i < 20000; ++i) junk += static_cast<char>((i * 2654435761u) >> 24);
    // A 5000-character line and a row with bad address, port and fields follow the noise.
    junk += "\n" + std::string(5000, 't') + "\nttys 1.2.3 -5 x\n\0\0\0";
    h.writeConfig(junk);
    Process p = h.startForeground();
    // No row is taken from the junk, and the daemon keeps waiting.
    ASSERT_TRUE(h.waitEventLog("Not any pseudo tty defined"));
    EXPECT_TRUE(p.running());
}

}  // namespace
