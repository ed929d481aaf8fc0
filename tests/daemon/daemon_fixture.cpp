/*
 * Implements DaemonHome, a temporary directory holding its own copy of the ulbard binary together
 * with log/ and dev/, plus the helpers that daemon tests call. start runs the copy with the
 * environment from env(), waits for the first process to exit, then waits for a daemon to appear
 * under the directory. The state queries read logindex to find the newest state log and look up
 * one port's line there, and the wait helpers poll those queries until a match or a timeout. The
 * destructor kills any daemon left under the directory and turns sanitizer report files into
 * failures. pickTtyBase and udpPorts read /dev/pts and /proc.
 */
#include "daemon_fixture.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "state_log.h"

using namespace testsupport;

DaemonHome::DaemonHome() {
    ::mkdir((dir_ / "log").c_str(), 0755);
    ::mkdir((dir_ / "dev").c_str(), 0755);
    // Each home runs its own copy of the binary, so running processes can be matched to this
    // directory by their path.
    copyFile(ULBARD_PATH, dir_ / "ulbard", 0755);
}

DaemonHome::~DaemonHome() {
    killAllUnder("ulbard", dir_.path());
    // Sanitizer reports of the detached daemon land in files beside it.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        std::string name = entry.path().filename().string();
        // rfind with position 0 is a prefix test. It matches the report files that the log_path
        // setting in env() places in this directory.
        if (name.rfind("asan.", 0) == 0) ADD_FAILURE() << "sanitizer report:\n" << readFile(entry.path().string());
    }
}

std::map<std::string, std::string> DaemonHome::env() const {
    // The extra variables go in first, so the four fixed entries below replace any setEnv value
    // with the same name.
    std::map<std::string, std::string> env = extraEnv_;
    env["CORVANE_HOME"] = dir_.path();
    env["CORVANE_DEV_DIR"] = devDir();
    // ASan and UBSan share the "asan" prefix. Both kinds of report therefore end up as asan.*
    // files, which the destructor picks up.
    env["ASAN_OPTIONS"] = "detect_leaks=0:log_path=" + (dir_ / "asan");
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:log_path=" + (dir_ / "asan");
    return env;
}

std::string DaemonHome::ttyName(int n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "ttys%03d", n);
    return buf;
}

std::string DaemonHome::ttyPath(int n) const { return devDir() + "/" + ttyName(n); }

std::string DaemonHome::mapping(int n, const std::string& addr, int port, int ssl) const {
    return ttyName(n) + "\t" + addr + "\t" + std::to_string(port) + "\t" + std::to_string(ssl) + "\n";
}

int DaemonHome::startOnePort(const std::string& addr, int port, int ssl) {
    int n = pickTtyBase(1);
    writeConfig(mapping(n, addr, port, ssl));
    EXPECT_EQ(start(), 0);
    // The event log is printed if the port never reaches state 9.
    EXPECT_TRUE(waitPortState(n, 9)) << eventLog();
    return n;
}

void DaemonHome::writeConfig(const std::string& content, const std::string& name) {
    ASSERT_TRUE(writeFile(dir_ / name, content));
}

int DaemonHome::start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{dir_ / "ulbard"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, env());
    // The first process exits once the daemon has detached. The wait that follows gives the
    // detached daemon up to 5 s to show up, and its outcome is ignored.
    int rc = p.wait(std::chrono::seconds(20));
    waitFor([&] { return this->pid() > 0; }, std::chrono::seconds(5));
    return rc;
}

Process DaemonHome::startForeground(const std::vector<std::string>& args) {
    std::vector<std::string> argv{dir_ / "ulbard"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Process(argv, env());
}

pid_t DaemonHome::pid() const {
    std::vector<pid_t> pids = daemonsUnder(dir_.path());
    // When several daemons match, the first one listed is returned; -1 means none was found.
    return pids.empty() ? -1 : pids.front();
}

void DaemonHome::signal(int sig) const {
    pid_t p = pid();
    // ASSERT returns from this void function, so no signal is sent when no daemon is running.
    ASSERT_GT(p, 0) << "daemon not running";
    ::kill(p, sig);
}

std::string DaemonHome::eventLog() const { return readFile(logDir() + "/tolvattyd.log"); }

std::string DaemonHome::stateLog(int index) const {
    return readFile(logDir() + "/state_" + std::to_string(index) + ".log");
}

std::string DaemonHome::currentStateLog() const {
    std::string index = readFile(logDir() + "/logindex");
    // Only the first character of logindex is read. An empty or non-digit value yields "".
    if (index.empty() || index[0] < '0' || index[0] > '9') return "";
    int next = index[0] - '0';
    // logindex names the next log to be written, so the current one is the previous index modulo
    // 10. A next of 0 gives state_9.log and a next of 3 gives state_2.log.
    return stateLog((next + 9) % 10);
}

std::string DaemonHome::portLine(int n) const {
    // The port is looked up by its full path in the dev directory, the same form the mapping names
    // expand to.
    auto port = corvane::findStatePort(currentStateLog(), ttyPath(n));
    return port ? corvane::formatStatePortLine(*port) : "";
}

int DaemonHome::portState(int n) const {
    auto port = corvane::findStatePort(currentStateLog(), ttyPath(n));
    return port ? port->state : -1;
}

bool DaemonHome::waitPortState(int n, int state, int seconds) const {
    return waitFor([&] { return portState(n) == state; }, std::chrono::seconds(seconds));
}

bool DaemonHome::waitEventLog(const std::string& needle, int count, int seconds) const {
    // The whole event log is reread on every poll and the lines containing needle are counted.
    return waitFor([&] { return countLines(eventLog(), needle) >= count; }, std::chrono::seconds(seconds));
}

int pickTtyBase(int count) {
    int highest = -1;
    if (DIR* d = ::opendir("/dev/pts")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long n = std::strtol(e->d_name, &end, 10);
            // An entry counts only if strtol consumed some digits and reached the end, so names
            // such as ptmx are skipped.
            if (end != e->d_name && *end == '\0' && n > highest) highest = static_cast<int>(n);
        }
        ::closedir(d);
    }
    // The base leaves a gap of 5 above the highest pty in use. With a highest of 12 the base is
    // 17, and with no readable /dev/pts it is 4. If the run would pass 999, the result is -1.
    int base = highest + 5;
    return base + count <= 999 ? base : -1;
}

std::vector<int> udpPorts(pid_t pid) {
    std::vector<int> ports;
    std::string table = readFile("/proc/" + std::to_string(pid) + "/net/udp");
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return ports;
    while (dirent* e = ::readdir(d)) {
        char target[64] = {};
        // readlink does not add a terminator. The zeroed buffer read with size-1 keeps one in
        // place, and entries that are not links are skipped.
        if (::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) <= 0) continue;
        std::string t = target;
        if (t.rfind("socket:[", 0) != 0) continue;
        // Strips the 8-character "socket:[" prefix and the trailing ']', so "socket:[4711]" gives
        // "4711".
        std::string inode = t.substr(8, t.size() - 9);
        // "  sl  local_address rem_address ... inode": the line that names it.
        std::istringstream lines(table);
        std::string line;
        while (std::getline(lines, line)) {
            // The spaces around the inode stop it from matching inside a longer number.
            if (line.find(" " + inode + " ") == std::string::npos) continue;
            // After the slot's colon, the second colon separates the local address from its port,
            // which is hex: "...:03E8" gives 1000.
            auto colon = line.find(':', line.find(':') + 1);
            if (colon != std::string::npos) ports.push_back(static_cast<int>(std::strtol(line.c_str() + colon + 1, nullptr, 16)));
        }
    }
    ::closedir(d);
    return ports;
}
