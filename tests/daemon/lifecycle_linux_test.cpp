// ulbard as a Linux daemon: its own session, signals at any time, foreground
// mode, safe table reading, log files and a long dev directory. The real
// binary from a private directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "daemon_fixture.h"
#include "fake_device.h"
#include "unique_fd.h"

using namespace testsupport;

namespace {

// Matched as a substring of the event log, so any version text after "(Ver" still matches.
const char* kStart = "TOLVA Fixed TTY daemon program starting (Ver";

// Field 6 of /proc/<pid>/stat is the session, 5 the process group.
long statField(pid_t pid, int field) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name inside the parentheses may itself hold spaces or a ')', so the last ')' is
    // taken as its end.
    auto paren = stat.rfind(')');
    // -1 when the text holds no ')' at all.
    if (paren == std::string::npos) return -1;
    std::istringstream rest(stat.substr(paren + 2));
    std::string word;
    // Reading starts at field 3 (the state, the first word after ") "), so for field 6 four words
    // are read (state, parent, group, session) and the last one stays in `word`; a short line
    // leaves the last word read, and no word at all gives atol an empty string and so 0.
    for (int i = 3; i <= field && rest >> word; ++i) {}
    return std::atol(word.c_str());
}

// Written only by the SIGHUP handler in the forked starter; the type lets the handler's write be
// seen safely by that process's main flow.
volatile sig_atomic_t gotHangup = 0;

TEST(DaemonLinux, DetachedDaemonHasASessionOfItsOwn) {
    DaemonHome h;
    int n = pickTtyBase(1);
    h.writeConfig(h.mapping(n, "127.77.8.1", 9950));
    // The starter: a session leader with a pty as its controlling terminal,
    // like a login shell. It starts ulbard, then waits for the word to end
    // and reports (exit status 3) whether it got a hang-up.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::string slave = ::ptsname(master);
    // The parent writes one byte to `go` when its checks are done; until then the starter blocks
    // on it, so it is alive and still holds its terminal while the daemon is killed.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::string exe = h.home() + "/ulbard";
    std::string envHome = "CORVANE_HOME=" + h.home(), envDev = "CORVANE_DEV_DIR=" + h.devDir();
    pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        ::close(go[1]);
        ::setsid();
        int tty = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
        // Codes 4 (terminal not opened) and 5 (execve failed) differ from the 0 the parent
        // expects, so either fails the final check.
        if (tty < 0) _exit(4);
        struct sigaction sa {};
        // A lambda without captures converts to the plain function pointer sa_handler needs;
        // sa_flags stays 0, so there is no SA_RESTART.
        sa.sa_handler = [](int) { gotHangup = 1; };
        ::sigaction(SIGHUP, &sa, nullptr);
        // The daemon's first process inherits the starter's session and terminal; only its own
        // detaching can move it out of them.
        pid_t child = ::fork();
        if (child == 0) {
            // The environment holds just the two variables, so nothing else from the test run
            // reaches the daemon.
            char* argv[] = {exe.data(), nullptr};
            char* envp[] = {envHome.data(), envDev.data(), nullptr};
            ::execve(exe.c_str(), argv, envp);
            _exit(5);
        }
        int status = 0;
        // Retried while a signal, such as a hang-up, interrupts the wait, since the handler was
        // installed without SA_RESTART; the child ends once the daemon has detached.
        while (::waitpid(child, &status, 0) < 0) {}
        char c;
        // The same retry for the read on `go`; it returns once the parent writes its byte.
        while (::read(go[0], &c, 1) < 0) {}
        // 3 if a SIGHUP arrived at any time after the handler was set, including while the daemon
        // was being killed.
        _exit(gotHangup ? 3 : 0);
    }
    ::close(go[0]);
    // The published name is the sign that the detached daemon is up and has read the table.
    ASSERT_TRUE(waitFor([&] { return fileExists(h.ttyPath(n)); }, std::chrono::seconds(20))) << h.eventLog();
    pid_t daemon = h.pid();
    ASSERT_GT(daemon, 0);
    // A session id equal to the pid means the daemon called setsid itself.
    EXPECT_EQ(statField(daemon, 6), daemon) << "the daemon leads a session of its own";
    EXPECT_NE(statField(daemon, 5), statField(starter, 5));
    // Ending the daemon's whole process group, as a service manager does,
    // leaves the starter and its terminal alone.
    ASSERT_EQ(::kill(-static_cast<pid_t>(statField(daemon, 5)), SIGKILL), 0);
    // The starter is checked right after the daemon's group is gone, while it still waits on `go`.
    EXPECT_TRUE(waitFor([&] { return !processAlive(daemon); }));
    EXPECT_TRUE(processAlive(starter));
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    // A starter ended by a signal (SIGKILL or an unhandled one) fails here rather than on the exit
    // code.
    EXPECT_TRUE(WIFEXITED(status)) << "the starter was killed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the starter got a hang-up";
    ::close(go[1]);
    ::close(master);
}

TEST(DaemonLinux, SignalsBeforeTheFirstTableNeverKillTheDaemon) {
    DaemonHome h;
    h.writeConfig("# nothing yet\n");
    // Foreground start: the first process stays visible as `p` until it detaches.
    Process p = h.startForeground();
    ASSERT_TRUE(h.waitEventLog("Not any pseudo tty defined"));
    // Reload requests while there is no table yet: nothing to reload.
    for (int sig : {SIGUSR1, SIGHUP}) p.kill(sig);
    // A stop before the first table: it waits, then the second SIGTERM
    // resumes with the table read afresh, and the daemon detaches.
    p.kill(SIGTERM);
    // The state log reaching 21 shows the first SIGTERM has been acted on.
    ASSERT_TRUE(waitFor([&] { return h.currentStateLog().find("Task state = 21") != std::string::npos; }))
        << h.currentStateLog();
    EXPECT_TRUE(p.running());
    int n = pickTtyBase(1);
    // Written before the second SIGTERM, so the resume reads a table with one row and can detach.
    h.writeConfig(h.mapping(n, "127.77.8.2", 9950));
    p.kill(SIGTERM);
    EXPECT_EQ(p.wait(std::chrono::seconds(20)), 0) << "the first process ends once the daemon detaches";
    EXPECT_TRUE(waitFor([&] { return fileExists(h.ttyPath(n)); }, std::chrono::seconds(20))) << h.eventLog();
    EXPECT_TRUE(h.waitEventLog(kStart));
}

TEST(DaemonLinux, HangupReloadsInTheFormTheStartUsed) {
    DaemonHome h;
    FakeDevice dev("127.77.8.3", 9950), dev2("127.77.8.3", 9951);
    int n = pickTtyBase(2);
    // A user table row: a leading "x", the full tty path, address, port and 0, separated by tabs.
    auto line = [&](int k, int port) {
        return "x\t" + h.ttyPath(k) + "\t127.77.8.3\t" + std::to_string(port) + "\t0\n";
    };
    // The second argument names the table file, which -u below selects.
    h.writeConfig(line(n, 9950) + line(n + 1, 9951), "user.cf");
    ASSERT_EQ(h.start({"-u", "user.cf"}), 0);
    ASSERT_TRUE(h.waitPortState(n, 9)) << h.eventLog();
    ASSERT_TRUE(h.waitPortState(n + 1, 9));
    // One line removed: only that port goes; the other stays connected.
    h.writeConfig(line(n, 9950), "user.cf");
    h.signal(SIGHUP);
    // The removed row's published name goes away; waiting for it shows the reload has been
    // applied.
    ASSERT_TRUE(waitFor([&] { return !fileExists(h.ttyPath(n + 1)); }, std::chrono::seconds(20)));
    EXPECT_TRUE(fileExists(h.ttyPath(n)));
    EXPECT_EQ(h.portState(n), 9);
    // dev saw one accepted connection in all, so the kept port kept its first connection through
    // the reload.
    EXPECT_EQ(dev.accepted(), 1) << "the kept port was not reconnected";
    EXPECT_GT(h.pid(), 0) << "SIGHUP does not end the daemon";
}

TEST(DaemonLinux, ForegroundVersionAndHelp) {
    DaemonHome h;
    for (const char* opt : {"--version", "--help"}) {
        RunResult r = runCaptured({h.home() + "/ulbard", opt});
        EXPECT_EQ(r.status, 0) << opt;
        // The version line and the usage text are each looked for only in the run of their own
        // option.
        EXPECT_NE(r.out.find(std::string(opt) == "--version" ? "ulbard 1." : "Usage: ulbard"), std::string::npos)
            << r.out;
    }
    // An empty log directory shows both options print and exit before any log file is opened.
    EXPECT_TRUE(std::filesystem::is_empty(h.logDir())) << "nothing was started";

    int n = pickTtyBase(1);
    h.writeConfig(h.mapping(n, "127.77.8.4", 9950));
    Process p = h.startForeground({"-n"});
    ASSERT_TRUE(waitFor([&] { return fileExists(h.ttyPath(n)); }, std::chrono::seconds(20))) << h.eventLog();
    EXPECT_TRUE(p.running()) << "-n does not fork and exit";
    // The recorded daemon pid is the foreground process itself.
    EXPECT_EQ(h.pid(), p.pid());
    p.kill(SIGKILL);
}

TEST(DaemonLinux, OnlyARegularTableIsReadAndNeverBlocks) {
    DaemonHome h;
    const std::string cf = h.home() + "/tolvattyd.cf";
    // Opening a FIFO for reading blocks until a writer comes, so a start that returns shows the
    // type was checked before any read.
    ASSERT_EQ(::mkfifo(cf.c_str(), 0644), 0);
    EXPECT_EQ(h.startForeground().wait(std::chrono::seconds(20)), 0) << "a FIFO table ends the start";
    ASSERT_EQ(::unlink(cf.c_str()), 0);
    // A device reached through a link: reading it would never end.
    ASSERT_EQ(::symlink("/dev/zero", cf.c_str()), 0);
    EXPECT_EQ(h.startForeground().wait(std::chrono::seconds(20)), 0) << "so does a device";
    // Two refusals, one per start, each also logged as a table that could not be opened.
    EXPECT_EQ(countLines(h.eventLog(), "is not a regular file"), 2) << h.eventLog();
    EXPECT_EQ(countLines(h.eventLog(), "Can't open configuration file (tolvattyd.cf) !"), 2);

    // A huge table: its first MiB is read, said once.
    ASSERT_EQ(::unlink(cf.c_str()), 0);
    int n = pickTtyBase(1);
    // 3 << 20 is 3 MiB of newlines after the row, so the row lies in the first MiB and is still
    // published.
    h.writeConfig(h.mapping(n, "127.77.8.5", 9950) + std::string(3 << 20, '\n'));
    ASSERT_EQ(h.start(), 0);
    EXPECT_TRUE(waitFor([&] { return fileExists(h.ttyPath(n)); }, std::chrono::seconds(20)));
    EXPECT_EQ(countLines(h.eventLog(), "is larger than 1 MiB"), 1);
}

TEST(DaemonLinux, LogFilesAreNotWorldWritableAndTheEventLogIsCapped) {
    DaemonHome h;
    const std::string event = h.logDir() + "/tolvattyd.log";
    // 4 MiB of old log, ending in a newline.
    std::string old(4 << 20, 'o');
    old.back() = '\n';
    ASSERT_TRUE(writeFile(event, old));
    int n = pickTtyBase(1);
    h.writeConfig(h.mapping(n, "127.77.8.6", 9950));
    ASSERT_EQ(h.start(), 0);
    ASSERT_TRUE(h.waitEventLog(kStart));
    EXPECT_EQ(readFile(event + ".1"), old) << "the full log moved aside whole";
    // The new log holds only this start's lines, well under 4096 bytes.
    EXPECT_LT(readFile(event).size(), 4096u);
    // Waiting for the state log means all three checked files exist.
    ASSERT_TRUE(waitFor([&] { return !h.currentStateLog().empty(); }));
    for (const char* name : {"tolvattyd.log", "logindex", "state_0.log"}) {
        struct stat st {};
        ASSERT_EQ(::stat((h.logDir() + "/" + name).c_str(), &st), 0) << name;
        // The detached daemon runs with umask 0 (see DetachedDaemonRunsFromTheRootWithNoFileMask),
        // so exactly 0644 comes from the modes it asks for.
        EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
    }
}

TEST(DaemonLinux, TheStateLogRingMovesOncePerStartNotPerReRead) {
    DaemonHome h;
    h.writeConfig("# nothing yet\n");
    Process p = h.startForeground();
    // Each re-read rewrites the state log; wait for three of them.
    std::string seen;
    int rewrites = 0;
    // Counts changes of non-empty content of state log 0; a rewrite with identical text would not
    // count.
    ASSERT_TRUE(waitFor([&] {
        std::string now = h.stateLog(0);
        if (!now.empty() && now != seen) {
            seen = now;
            ++rewrites;
        }
        return rewrites >= 3;
    }, std::chrono::seconds(30)));
    // A fresh directory's first start gives index 1, and the re-reads did not move it.
    EXPECT_EQ(readFile(h.logDir() + "/logindex"), "1\n");
    int n = pickTtyBase(1);
    h.writeConfig(h.mapping(n, "127.77.8.7", 9950));
    EXPECT_EQ(p.wait(std::chrono::seconds(20)), 0);
    ASSERT_TRUE(h.waitEventLog(kStart));
    EXPECT_EQ(readFile(h.logDir() + "/logindex"), "1\n") << "the same start";
    // State 8 in the same log, the running loop, after detaching.
    EXPECT_TRUE(waitFor([&] { return h.stateLog(0).find("Task state = 8") != std::string::npos; }));
}

TEST(DaemonLinux, ALongDevDirectoryKeepsEveryRow) {
    DaemonHome h;
    // Longer than /dev, as the per-user runtime directory is.
    std::string dev = h.home() + "/run/user/1000/corvane-links-for-this-machine";
    std::filesystem::create_directories(dev);
    // The daemon takes this directory in place of /dev.
    h.setDevDir(dev);
    FakeDevice device("127.77.8.8", 9950);
    int n = pickTtyBase(1);
    h.writeConfig(h.mapping(n, "127.77.8.8", 9950));
    ASSERT_EQ(h.start(), 0);
    EXPECT_TRUE(h.waitPortState(n, 9)) << h.eventLog();
    EXPECT_TRUE(fileExists(dev + "/" + DaemonHome::ttyName(n)));
    // No "Not any pseudo tty defined": the row was kept despite the long path.
    EXPECT_EQ(countLines(h.eventLog(), "Not any pseudo tty defined"), 0);
}

TEST(DaemonLinux, EventLinesAlsoGoToSyslog) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    DaemonHome h;
    h.writeConfig("# nothing yet\n");
    // Our own /dev/log, seen only inside a private mount namespace where it
    // stands in for /dev; the table has no entry, so no pty is needed.
    const std::string fakeDev = h.home() + "/fakedev";
    ASSERT_EQ(::mkdir(fakeDev.c_str(), 0755), 0);
    UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Bound at fakedev/log, which becomes /dev/log inside the namespace once fakedev is mounted
    // over /dev.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/log", fakeDev.c_str());
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // In the shell $0 is fakeDev and $1 the binary; exec lets ulbard replace the shell, and -n
    // keeps it in the foreground.
    Process p({"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount --bind \"$0\" /dev && exec \"$1\" -n", fakeDev,
               h.home() + "/ulbard"},
              {{"CORVANE_HOME", h.home()}, {"CORVANE_DEV_DIR", h.devDir()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    pollfd pfd{sock.get(), POLLIN, 0};
    bool got = ::poll(&pfd, 1, 20000) == 1;
    // No datagram and the process already gone: the namespace or the mount was refused, not the
    // syslog output.
    if (!got && !p.running()) GTEST_SKIP() << "no private mount namespace here";
    ASSERT_TRUE(got) << "no syslog line";
    EXPECT_TRUE(h.waitEventLog("Not any pseudo tty defined")) << "the event log is kept as it is";
    char buf[512] = {};
    // One byte is kept back so `buf` stays terminated.
    ssize_t n = ::recv(sock.get(), buf, sizeof buf - 1, 0);
    p.kill(SIGKILL);
    ASSERT_GT(n, 0);
    std::string line(buf, static_cast<size_t>(n));
    // Facility daemon (3), level info (6): priority 30.
    EXPECT_EQ(line.rfind("<30>", 0), 0u) << line;
    // The tag is the program name followed by its pid in brackets.
    EXPECT_NE(line.find(" ulbard["), std::string::npos) << line;
    EXPECT_NE(line.find("]: Not any pseudo tty defined"), std::string::npos) << line;
}

}  // namespace
