// Small helpers shared by the integration tests: private directories, child
// processes that are always cleaned up, and polling for a condition.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "unique_fd.h"

namespace testsupport {

using ::TempDir;  // the shared one; see temp_dir.h

std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& content, int mode = 0644);
bool fileExists(const std::string& path);
bool copyFile(const std::string& from, const std::string& to, int mode = 0755);

// Polls `cond` every 20 ms until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A child process started with posix_spawn; killed (SIGKILL) and reaped on
// destruction unless it has already been waited for.
class Process {
public:
    Process() = default;
    Process(const std::vector<std::string>& argv,
            const std::map<std::string, std::string>& extraEnv = {},
            const std::string& stdoutFile = "");
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits for the process to end; returns its exit status, or -1 on timeout
    // or when it was ended by a signal.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void kill(int sig);

private:
    pid_t pid_ = -1;
};

// Runs a command to completion; returns its exit status (-1 on failure) and
// its standard output in `out` when given.
int run(const std::vector<std::string>& argv, std::string* out = nullptr,
        const std::map<std::string, std::string>& extraEnv = {});

struct RunResult {
    int status = -1;  // exit status, -1 when it could not run or was killed
    std::string out;
    std::string err;
};

// Runs a command to completion with standard input from /dev/null, keeping
// its standard output and error apart.
RunResult runCaptured(const std::vector<std::string>& argv);

// The device simulator (ulbar-sim) as a child process, started with a ready
// file and a control socket at `<stem>.ready` and `<stem>.ctl`.
class SimProcess {
public:
    // `launcher` goes ahead of the simulator's path (NetLab::inNamespace({ns}, {})).
    SimProcess(const std::string& simPath, const std::string& stem, const std::vector<std::string>& args,
               std::chrono::milliseconds readyTimeout, const std::vector<std::string>& launcher = {});
    // Whether the ready file appeared while the process still runs.
    bool ready() const { return ready_; }
    const std::string& controlPath() const { return control_; }
    Process& process() { return process_; }

private:
    std::string control_;
    Process process_;
    bool ready_ = false;
};

// A connection to a simulator's control socket; invalid when refused.
UniqueFd connectSimControl(const std::string& path);
// Sends one command line and returns the answer line, or what went wrong.
std::string simCommand(int fd, const std::string& line);
// The number of the " key=N" field of a control answer.
std::optional<uint64_t> simField(const std::string& answer, const std::string& key);

// Process ids whose command name (/proc/<pid>/comm) equals `name`.
std::vector<pid_t> pidsNamed(const std::string& name);

// Whether the process exists and is not a zombie.
bool processAlive(pid_t pid);

// Live, detached daemons (ulbard) whose executable lies under `dir`. Not
// counted: a first process that has not forked and exited yet (the detached
// daemon works from "/", tests never do) and the short-lived connection
// children (their parent is an ulbard).
std::vector<pid_t> daemonsUnder(const std::string& dir);

// Kills every process named `name` whose executable lies under `dir`.
void killAllUnder(const std::string& name, const std::string& dir);

int countLines(const std::string& text, const std::string& needle);

// `n` pseudo-random bytes, the same for the same seed.
std::string randomBytes(size_t n, unsigned seed);

// Points XDG_CACHE_HOME (where the secure search keeps device cookies) at a
// private directory for as long as it lives, also for the programs a test
// starts. One static instance per test program that makes HTTPS requests.
class PrivateCacheHome {
public:
    PrivateCacheHome() { setenv("XDG_CACHE_HOME", dir_.path().c_str(), 1); }
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
};

}  // namespace testsupport
