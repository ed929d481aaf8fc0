#include "PCH.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "AppLog.h"
#include "ConfigFile.h"
#include "FileUtil.h"
#include "HomeLock.h"
#include "Paths.h"
#include "ServiceControl.h"
#include "tty_names.h"
#include "unique_fd.h"

extern char** environ;

namespace corvane {
namespace {

constexpr const char* kUnit = "PCH";
constexpr const char* kDaemonName = "ulbard";
// How long a started daemon may take to detach, a killed one to end, and a
// fresh one to take its reload signal; each normally takes milliseconds.
constexpr auto kSettleTime = std::chrono::seconds(10);

// The first process of a launched daemon exits after forking; it is reaped
// here so no zombie stays behind in a long-lived caller.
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

bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kSettleTime;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The text after "\n<key>:" in a /proc/<pid>/status text, up to the line end.
std::string statusField(const std::string& status, const char* key) {
    const std::string tag = std::string("\n") + key + ":";
    auto pos = status.find(tag);
    if (pos == std::string::npos) return "";
    pos += tag.size();
    return status.substr(pos, status.find('\n', pos) - pos);
}

struct ProcStatus {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string euid;
    bool zombie = false;
    unsigned long long caught = 0;   // signals with a handler
    unsigned long long blocked = 0;  // signals held back
};

std::optional<ProcStatus> readStatus(pid_t pid) {
    std::string status;
    if (readWholeFile(strprintf("/proc/%d/status", pid), 1 << 16, status) != ReadResult::Ok) return std::nullopt;
    const std::string uids = statusField(status, "Uid");
    if (uids.empty()) return std::nullopt;
    ProcStatus st;
    st.pid = pid;
    char* end = nullptr;
    std::strtoul(uids.c_str(), &end, 10);  // real uid
    st.euid = std::to_string(std::strtoul(end, &end, 10));
    st.zombie = statusField(status, "State").find('Z') != std::string::npos;
    st.parent = static_cast<pid_t>(std::atoi(statusField(status, "PPid").c_str()));
    st.caught = std::strtoull(statusField(status, "SigCgt").c_str(), nullptr, 16);
    st.blocked = std::strtoull(statusField(status, "SigBlk").c_str(), nullptr, 16);
    return st;
}

bool alive(pid_t pid) {
    auto st = readStatus(pid);
    return st && !st->zombie;
}

// Live processes whose command name is `name`, or none when /proc cannot be read.
std::optional<std::vector<ProcStatus>> scanProcesses(const std::string& name) {
    std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc) {
        CORVANE_LOG_ERROR(kUnit, strprintf("Failed to read the process table, err = %d", errno));
        return std::nullopt;
    }
    std::vector<ProcStatus> list;
    while (dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        std::string comm;
        // A process may end between the listing and these reads: skip it.
        if (readWholeFile(strprintf("/proc/%ld/comm", pid), 4096, comm) != ReadResult::Ok) continue;
        if (firstLine(comm) != name) continue;
        auto st = readStatus(static_cast<pid_t>(pid));
        if (st && !st->zombie) list.push_back(*st);
    }
    return list;
}

// The target of a link, or empty (errno tells why).
std::string linkTarget(const std::string& path) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<size_t>(n));
}

std::string canonicalPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// The directory a daemon takes as its own: that of its start path (argv[0]),
// resolved against its working directory when relative, as the daemon does.
std::string startDirectory(pid_t pid) {
    std::string cmdline;
    if (readWholeFile(strprintf("/proc/%d/cmdline", pid), 1 << 16, cmdline) != ReadResult::Ok) return "";
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (argv0.empty()) return "";
    const auto slash = argv0.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : argv0.substr(0, slash);
    if (dir[0] != '/') {
        const std::string cwd = linkTarget(strprintf("/proc/%d/cwd", pid));
        if (cwd.empty()) return "";
        dir = cwd + "/" + dir;
    }
    return canonicalPath(dir);
}

// Whether the process is a daemon of this home. When its executable cannot
// be read (another user's process) its start path alone decides; a kill then
// fails and is reported.
bool belongsToHome(pid_t pid, const std::string& home, const std::string& ownExe) {
    if (home.empty() || startDirectory(pid) != home) return false;
    std::string exe = linkTarget(strprintf("/proc/%d/exe", pid));
    if (exe.empty()) return errno == EACCES || errno == EPERM;
    static constexpr char kDeleted[] = " (deleted)";  // the binary was replaced since it started
    if (exe.size() > sizeof kDeleted - 1 && exe.ends_with(kDeleted)) exe.resize(exe.size() - (sizeof kDeleted - 1));
    return exe == ownExe;
}

// Every process of this home's daemon, connection children included.
std::optional<std::vector<ProcStatus>> homeProcesses() {
    auto all = scanProcesses(kDaemonName);
    if (!all) return std::nullopt;
    const std::string home = canonicalPath(corvaneHome());
    std::string ownExe = canonicalPath(ulbardPath());
    if (ownExe.empty()) ownExe = ulbardPath();
    std::erase_if(*all, [&](const ProcStatus& p) { return !belongsToHome(p.pid, home, ownExe); });
    return all;
}

// The main processes among `all`: those whose parent is not one of them.
std::vector<ProcStatus> mainProcesses(const std::vector<ProcStatus>& all) {
    std::vector<ProcStatus> mains;
    for (const auto& p : all)
        if (std::none_of(all.begin(), all.end(), [&](const ProcStatus& q) { return q.pid == p.parent; }))
            mains.push_back(p);
    return mains;
}

std::vector<ProcessEntry> entries(const std::vector<ProcStatus>& list) {
    std::vector<ProcessEntry> out;
    for (const auto& p : list) out.push_back({kDaemonName, std::to_string(p.pid), p.euid});
    return out;
}

// Removes the links a daemon running as one of `uids` could have published
// at `names`; anything else at those names belongs to someone else.
void removePublishedLinks(const std::set<std::string>& names, const std::set<uid_t>& uids) {
    const std::string dev = devDir();
    for (const std::string& name : names) {
        const std::string path = dev + "/" + name;
        for (uid_t uid : uids) {
            if (!isRemovableTtyLink(path.c_str(), uid)) continue;
            if (::unlink(path.c_str()) == 0)
                CORVANE_LOG_INFO(kUnit, strprintf("Removed the link \"%s\" of the stopped daemon", path.c_str()));
            break;
        }
    }
}

std::set<std::string> tableNames() {
    std::set<std::string> names;
    for (const auto& row : readTtyConfig()) names.insert(row.ttyName);
    return names;
}

// This process's environment with the home and TTY directory set to the
// values computed here, so the daemon works with the same ones.
std::vector<std::string> daemonEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string var = *e;
        if (var.starts_with("CORVANE_HOME=") || var.starts_with("CORVANE_DEV_DIR=")) continue;
        env.push_back(var);
    }
    env.push_back("CORVANE_HOME=" + corvaneHome());
    env.push_back("CORVANE_DEV_DIR=" + devDir());
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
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
    auto list = scanProcesses(name);
    if (!list) return std::nullopt;
    std::vector<ProcessEntry> out = entries(*list);
    for (auto& entry : out) entry.pname = name;
    return out;
}

std::optional<std::vector<ProcessEntry>> homeDaemons() {
    auto all = homeProcesses();
    if (!all) return std::nullopt;
    return entries(mainProcesses(*all));
}

bool launchUlbard(unsigned minutes) {
    HomeLock lock;
    if (serviceRunsDaemon()) return controlService(ServiceAction::Start);
    reapLaunched();
    prepareHome();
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
    std::vector<std::string> env = daemonEnvironment();
    std::vector<char*> argv = pointers(args), envp = pointers(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        CORVANE_LOG_ERROR(kUnit, strprintf("Cannot launch \"%s\": %s", path.c_str(), std::strerror(rc)));
        return false;
    }
    unreadStdout() = std::move(readEnd);
    // Waiting for the detach keeps the next caller (who gets the lock after
    // us) from missing the detached process while it is being forked.
    const bool detached = waitUntil([pid] { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
    if (!detached) launchedPids().push_back(pid);
    return true;
}

bool stopHomeDaemons(const std::set<std::string>& publishedNames) {
    HomeLock lock;
    if (serviceRunsDaemon()) return controlService(ServiceAction::Stop);
    reapLaunched();
    auto list = homeProcesses();
    if (!list) return false;
    if (list->empty()) return true;
    CORVANE_LOG_INFO(kUnit, describeProcessList(entries(*list)));
    bool ok = true;
    std::vector<pid_t> killed;
    std::set<uid_t> killedUids, failedUids;
    for (const ProcStatus& p : *list) {
        CORVANE_LOG_INFO(kUnit, strprintf("Killing pid = %d process\n", p.pid));
        const uid_t uid = static_cast<uid_t>(std::strtoul(p.euid.c_str(), nullptr, 10));
        if (::kill(p.pid, SIGKILL) == 0) {
            killed.push_back(p.pid);
            killedUids.insert(uid);
        } else if (errno != ESRCH) {
            CORVANE_LOG_ERROR(kUnit, strprintf("Cannot stop ulbard pid = %d of user %s: %s", p.pid, p.euid.c_str(),
                                               std::strerror(errno)));
            failedUids.insert(uid);
            ok = false;
        }
    }
    const bool gone = waitUntil([&] {
        reapLaunched();
        return std::none_of(killed.begin(), killed.end(), alive);
    });
    if (!gone) {
        CORVANE_LOG_ERROR(kUnit, "A killed ulbard did not end in time");
        return false;
    }
    // Links of a user whose daemon still runs stay: they may be in use.
    for (uid_t uid : failedUids) killedUids.erase(uid);
    std::set<std::string> names = tableNames();
    names.insert(publishedNames.begin(), publishedNames.end());
    removePublishedLinks(names, killedUids);
    return ok;
}

bool terminateUlbard() { return stopHomeDaemons({}); }

bool reloadUlbard() {
    HomeLock lock;
    if (serviceRunsDaemon()) return controlService(ServiceAction::Reload);
    auto all = homeProcesses();
    if (!all || all->empty()) {
        CORVANE_LOG_ERROR(kUnit, "No ulbard of this home runs to reload");
        return false;
    }
    const unsigned long long usr1 = 1ULL << (SIGUSR1 - 1);
    bool ok = true;
    for (const ProcStatus& p : mainProcesses(*all)) {
        // A daemon that has just started may not handle the signal yet, and
        // would end on it.
        const bool ready = waitUntil([&] {
            auto st = readStatus(p.pid);
            return !st || ((st->caught | st->blocked) & usr1) != 0;
        });
        if (!ready || ::kill(p.pid, SIGUSR1) != 0) {
            CORVANE_LOG_ERROR(kUnit, strprintf("Cannot ask ulbard pid = %d to reload: %s", p.pid,
                                               ready ? std::strerror(errno) : "it does not take the signal"));
            ok = false;
        } else {
            CORVANE_LOG_INFO(kUnit, strprintf("Asked pid = %d to reload the table", p.pid));
        }
    }
    return ok;
}

bool restartUlbard() {
    HomeLock lock;
    if (serviceRunsDaemon())
        return controlService(readTtyConfig().empty() ? ServiceAction::Stop : ServiceAction::Restart);
    if (!terminateUlbard()) return false;
    if (readTtyConfig().empty()) return true;
    return launchUlbard(0);
}

}  // namespace corvane
