/*
 * Starts and reaps child processes, reads CPU, run-queue, parent and executable data from /proc,
 * and turns stop signals into exceptions. The signal handlers only set a flag; check_stop(), which
 * wait_until() calls on every poll, throws Interrupted so that destructors such as ~Child() kill
 * and reap what was started. A Child's pid_ becomes -1 once it is moved from, stopped or waited
 * for, so no process is killed or reaped twice.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace cvbench {

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop_signal(int) { stop_requested = 1; }

}  // namespace

void install_stop_handlers() {
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // A relay that closes its side must show up as an error, not kill us.
    signal(SIGPIPE, SIG_IGN);
}

void check_stop() {
    if (stop_requested) throw Interrupted("stopped by a signal");
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& log_path) {
    // The argument and environment arrays are built before fork, so the child does no allocation
    // between fork and execve.
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw Abort("fork failed");
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If this program died before prctl ran, the child has already been reparented and would
        // never get the death signal, so it exits instead.
        if (::getppid() != parent) ::_exit(127);
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::close_range(3, ~0u, 0);
        // install_stop_handlers() ignores SIGPIPE, and an ignored disposition survives execve, so
        // all four signals are set back to default handling for the started program.
        struct sigaction sa{};
        sa.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(sig, &sa, nullptr);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        stop();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

// Polls waitpid with WNOHANG through wait_until. On time-out pid_ is kept, so the destructor still
// kills the child. A Child that owns no pid returns -1 at once, the same as a time-out.
int Child::wait(double limit) {
    int status = -1;
    bool done = wait_until([&] { return pid_ < 0 || ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return -1;
    pid_ = -1;
    return status;
}

// SIGKILL cannot be caught, so the blocking waitpid that follows returns and leaves no zombie.
void Child::stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

namespace {

// Fields after the command name of /proc/PID/stat; field 3 of the man page is [0].
std::vector<std::string> stat_fields(pid_t pid) {
    // The command name in parentheses may hold spaces or ')', so splitting starts after the last
    // ')', with +2 skipping it and the following space. For "42 (a b) S 1 ...", [0] is "S" and [1]
    // is the parent pid 1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return {};
    auto close = line.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

}  // namespace

double cpu_seconds(pid_t pid) {
    auto f = stat_fields(pid);
    if (f.size() < 13) return 0;
    static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // These are man-page fields 14 and 15, counted in clock ticks: 250 + 50 ticks at 100 a second
    // give 3 seconds.
    return (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
}

double run_queue_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double on_cpu = 0, waiting = 0;
    if (!(in >> on_cpu >> waiting)) return 0;
    // The second value in the file is nanoseconds spent waiting on a run queue.
    return waiting / 1e9;
}

pid_t parent_of(pid_t pid) {
    auto f = stat_fields(pid);
    return f.size() < 2 ? -1 : static_cast<pid_t>(std::stol(f[1]));
}

std::string exe_of(pid_t pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : target.string();
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir) return pids;
    while (dirent* d = ::readdir(dir.get())) {
        char* end = nullptr;
        long n = std::strtol(d->d_name, &end, 10);
        // Names such as "self" and "." leave end on a non-null character and are skipped.
        if (*end == '\0' && n > 0) pids.push_back(static_cast<pid_t>(n));
    }
    return pids;
}

bool wait_until(const std::function<bool()>& ready, double limit) {
    auto start = Clock::now();
    for (;;) {
        // ready is tried before the deadline check, so a condition that holds at the very end
        // still counts.
        if (ready()) return true;
        check_stop();
        if (seconds_between(start, Clock::now()) > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void raise_fd_limit(unsigned long want) {
    struct rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    // The soft limit never goes past the hard limit, and one that is already high enough is left
    // as it is.
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) want = rl.rlim_max;
    if (rl.rlim_cur < want) {
        rl.rlim_cur = want;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace cvbench
