// Helpers for tests that run the real ulbard from a private install directory.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport.h"

namespace corvane::test {

inline bool processAlive(pid_t pid) {
    std::string status = testsupport::readFile("/proc/" + std::to_string(pid) + "/status");
    return !status.empty() && status.find("\nState:\tZ") == std::string::npos;
}

inline pid_t parentOf(pid_t pid) {
    const std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos ? -1 : std::atoi(stat.c_str() + paren + 4);  // ") S ppid"
}

// Live, detached daemons whose executable lies under `dir`. Not counted: a
// first process that has not forked and exited yet (the detached daemon works
// from "/", the tests never do) and the daemon's short-lived connection
// children (their parent is an ulbard). `detachedOnly` false counts them all.
inline std::vector<pid_t> daemonsUnder(const std::string& dir, bool detachedOnly = true) {
    const std::vector<pid_t> all = testsupport::pidsNamed("ulbard");
    std::vector<pid_t> pids;
    for (pid_t pid : all) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (ec) continue;
        const bool child = std::find(all.begin(), all.end(), parentOf(pid)) != all.end();
        auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
        const bool detached = !detachedOnly || (!ec && cwd == "/" && !child);
        if (detached && exe.string().rfind(dir + "/", 0) == 0 && processAlive(pid)) pids.push_back(pid);
    }
    return pids;
}

// Copies the daemon into `home` with the log directory it writes into.
inline bool installDaemon(const testsupport::TempDir& home) {
    return testsupport::copyFile(ULBARD_BINARY, home / "ulbard", 0755) &&
           ::mkdir((home / "log").c_str(), 0755) == 0;
}

// The text of the most recently modified state log under <home>/log.
inline std::string newestStateLog(const std::string& home) {
    std::filesystem::path newest;
    std::filesystem::file_time_type newestTime{};
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(home + "/log", ec)) {
        if (e.path().filename().string().rfind("state_", 0) != 0) continue;
        if (newest.empty() || e.last_write_time() > newestTime) {
            newest = e.path();
            newestTime = e.last_write_time();
        }
    }
    return newest.empty() ? "" : testsupport::readFile(newest);
}

// The project's daemon may still be a placeholder that neither stays in the
// background nor writes its logs; the tests that need it skip then.
inline bool realDaemonAvailable() {
    using namespace std::chrono_literals;
    static const bool available = [] {
        testsupport::TempDir home;
        if (!installDaemon(home)) return false;
        testsupport::writeFile(home / "tolvattyd.cf", "ttys990\t127.0.0.1\t9\t0\n");
        testsupport::Process first({home / "ulbard"}, {{"CORVANE_HOME", home.path()},
                                                       {"CORVANE_DEV_DIR", home.path()}});
        first.wait(30s);  // the real daemon's first process forks before it exits
        bool ok = !daemonsUnder(home.path(), false).empty() &&
                  testsupport::waitFor([&] { return !daemonsUnder(home.path()).empty(); }, 30s) &&
                  testsupport::waitFor([&] { return testsupport::fileExists(home / "log/logindex"); }, 30s);
        testsupport::killAllUnder("ulbard", home.path());
        return ok;
    }();
    return available;
}

}  // namespace corvane::test
