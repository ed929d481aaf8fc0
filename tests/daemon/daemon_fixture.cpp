#include "daemon_fixture.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace testsupport;

DaemonHome::DaemonHome() {
    ::mkdir((dir_ / "log").c_str(), 0755);
    ::mkdir((dir_ / "dev").c_str(), 0755);
    copyFile(ULBARD_PATH, dir_ / "ulbard", 0755);
}

DaemonHome::~DaemonHome() {
    killAllUnder("ulbard", dir_.path());
    // Sanitizer reports of the detached daemon land in files beside it.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        std::string name = entry.path().filename().string();
        if (name.rfind("asan.", 0) == 0) ADD_FAILURE() << "sanitizer report:\n" << readFile(entry.path().string());
    }
}

std::map<std::string, std::string> DaemonHome::env() const {
    std::map<std::string, std::string> env = extraEnv_;
    env["CORVANE_HOME"] = dir_.path();
    env["CORVANE_DEV_DIR"] = devDir();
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
    return pids.empty() ? -1 : pids.front();
}

void DaemonHome::signal(int sig) const {
    pid_t p = pid();
    ASSERT_GT(p, 0) << "daemon not running";
    ::kill(p, sig);
}

std::string DaemonHome::eventLog() const { return readFile(logDir() + "/tolvattyd.log"); }

std::string DaemonHome::stateLog(int index) const {
    return readFile(logDir() + "/state_" + std::to_string(index) + ".log");
}

std::string DaemonHome::currentStateLog() const {
    std::string index = readFile(logDir() + "/logindex");
    if (index.empty() || index[0] < '0' || index[0] > '9') return "";
    int next = index[0] - '0';
    return stateLog((next + 9) % 10);
}

std::string DaemonHome::portLine(int n) const {
    std::string log = currentStateLog();
    std::string key = ttyPath(n) + " state=";
    auto at = log.find(key);
    if (at == std::string::npos) return "";
    auto end = log.find('\n', at);
    return log.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

int DaemonHome::portState(int n) const {
    std::string line = portLine(n);
    auto at = line.find(" state=");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 7);
}

bool DaemonHome::waitPortState(int n, int state, int seconds) const {
    return waitFor([&] { return portState(n) == state; }, std::chrono::seconds(seconds));
}

bool DaemonHome::waitEventLog(const std::string& needle, int count, int seconds) const {
    return waitFor([&] { return countLines(eventLog(), needle) >= count; }, std::chrono::seconds(seconds));
}

int pickTtyBase(int count) {
    int highest = -1;
    if (DIR* d = ::opendir("/dev/pts")) {
        while (dirent* e = ::readdir(d)) {
            char* end = nullptr;
            long n = std::strtol(e->d_name, &end, 10);
            if (end != e->d_name && *end == '\0' && n > highest) highest = static_cast<int>(n);
        }
        ::closedir(d);
    }
    int base = highest + 5;
    return base + count <= 999 ? base : -1;
}
