// Processes, directories and timing the benchmark needs; everything it starts
// is ended and removed by the owning object, also when the run is cut short.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace cvbench {

using Clock = std::chrono::steady_clock;

inline double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Ends one measurement early; destructors on the way out clean up.
struct Abort : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Ends the whole run: a stop signal arrived.
struct Interrupted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// SIGINT, SIGTERM and SIGHUP only set a flag that check_stop() turns into Interrupted.
void install_stop_handlers();
void check_stop();

// The shared private directory, made or the run aborts.
struct RunDir : TempDir {
    RunDir() : TempDir("cvb") {
        if (!ok()) throw Abort("mkdtemp failed");
    }
};

// A process this program started: killed and reaped on destruction, and
// killed by the kernel should this program die first.
class Child {
public:
    Child() = default;
    // argv[0] is a path; `env` is added to this program's environment; stdout
    // and stderr go to `log_path`.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& log_path);
    ~Child() { stop(); }
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the exit (at most `limit` seconds); its status, -1 on time-out.
    int wait(double limit);
    void stop();

private:
    pid_t pid_ = -1;
};

// User plus system CPU time of a process (from /proc/PID/stat); 0 once gone.
double cpu_seconds(pid_t pid);

// Time a process has spent runnable but waiting for a CPU (/proc/PID/schedstat).
double run_queue_seconds(pid_t pid);

// The executable a process runs, "" when unknown.
std::string exe_of(pid_t pid);
pid_t parent_of(pid_t pid);
std::vector<pid_t> all_pids();

// Calls `ready` every few milliseconds until it holds or `limit` seconds pass.
bool wait_until(const std::function<bool()>& ready, double limit);

void raise_fd_limit(unsigned long want);

}  // namespace cvbench
