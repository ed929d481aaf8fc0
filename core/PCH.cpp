#include "PCH.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "AppLog.h"
#include "ConfigFile.h"
#include "FileUtil.h"
#include "Paths.h"
#include "unique_fd.h"

extern char** environ;

namespace corvane {
namespace {

constexpr const char* kUnit = "PCH";

// The first process of a launched daemon exits at once after forking; it is
// reaped on the next call here so no zombie stays behind in a long-lived caller.
std::vector<pid_t>& launchedPids() {
    static std::vector<pid_t> pids;
    return pids;
}

void reapLaunched() {
    auto& pids = launchedPids();
    std::erase_if(pids, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

// Read end of the daemon's standard output. Nobody reads it; it is kept open
// (one at a time) so the daemon's first process never meets a broken pipe.
UniqueFd& unreadStdout() {
    static UniqueFd fd;
    return fd;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The effective uid from a /proc/<pid>/status text, and whether it is a zombie.
bool parseStatus(const std::string& status, std::string& euid, bool& zombie) {
    zombie = status.find("\nState:\tZ") != std::string::npos;
    auto pos = status.find("\nUid:");
    if (pos == std::string::npos) return false;
    const char* p = status.c_str() + pos + 5;
    char* end = nullptr;
    std::strtoul(p, &end, 10);               // real uid
    unsigned long e = std::strtoul(end, &end, 10);  // effective uid
    euid = std::to_string(e);
    return true;
}

}  // namespace

std::string describeProcessList(const std::vector<ProcessEntry>& list) {
    std::string text = "(\n";
    for (size_t i = 0; i < list.size(); ++i) {
        text += strprintf("    {\n        pid = %s;\n        pname = %s;\n        uid = %s;\n    }%s\n",
                          list[i].pid.c_str(), list[i].pname.c_str(), list[i].uid.c_str(),
                          i + 1 < list.size() ? "," : "");
    }
    return text + ")";
}

std::optional<std::vector<ProcessEntry>> getBSDProcessListWithTarget(const std::string& name) {
    std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc) {
        CORVANE_LOG_ERROR(kUnit, strprintf("Failed to read the process table, err = %d", errno));
        return std::nullopt;
    }
    std::vector<ProcessEntry> list;
    while (dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        const std::string base = std::string("/proc/") + entry->d_name;
        std::string comm, status, euid;
        bool zombie = false;
        // A process may end between the listing and these reads: skip it.
        if (readWholeFile(base + "/comm", 4096, comm) != ReadResult::Ok) continue;
        if (firstLine(comm) != name) continue;
        if (readWholeFile(base + "/status", 1 << 16, status) != ReadResult::Ok) continue;
        if (!parseStatus(status, euid, zombie) || zombie) continue;
        list.push_back({name, strprintf("%ld", pid), euid});
    }
    return list;
}

bool launchUlbard(unsigned minutes) {
    reapLaunched();
    const std::string path = ulbardPath();
    if (::access(path.c_str(), X_OK) != 0) {
        CORVANE_LOG_ERROR(kUnit, strprintf("Cannot launch \"%s\": %s", path.c_str(), std::strerror(errno)));
        return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        CORVANE_LOG_ERROR(kUnit, strprintf("Cannot create the output pipe: %s", std::strerror(errno)));
        return false;
    }
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

    std::vector<std::string> args{path};
    if (minutes != 0) {
        args.push_back("-t");
        args.push_back(strprintf("%u", minutes));
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        CORVANE_LOG_ERROR(kUnit, strprintf("Cannot launch \"%s\": %s", path.c_str(), std::strerror(rc)));
        return false;
    }
    launchedPids().push_back(pid);
    unreadStdout() = std::move(readEnd);
    return true;
}

void terminateUlbard() {
    reapLaunched();
    auto list = getBSDProcessListWithTarget("ulbard");
    if (!list) return;
    if (!list->empty()) CORVANE_LOG_INFO(kUnit, describeProcessList(*list));
    for (const ProcessEntry& entry : *list) {
        int pid = std::atoi(entry.pid.c_str());
        CORVANE_LOG_INFO(kUnit, strprintf("Killing pid = %d process\n", pid));
        if (::kill(pid, SIGKILL) != 0)
            logLine(strprintf("errno=%s\n", std::strerror(errno)), LogLevel::Error);
    }
}

bool restartUlbard() {
    terminateUlbard();
    if (getTtyConfig().empty()) return true;
    return launchUlbard(0);
}

}  // namespace corvane
