/*
 * Gives tests child processes, file helpers, simulator control and /proc scans. spawn() builds the
 * environment and stream redirections for posix_spawn; Process owns the resulting pid and kills
 * and reaps it on destruction; run() reads stdout through a pipe while runCaptured() collects
 * stdout and stderr through temporary files. SimProcess starts the simulator with a ready file and
 * control socket path, and simCommand() then sends one line and reads one answer line. The /proc
 * helpers find processes by command name and executable location.
 */
#include "testsupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

// A missing file yields an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The loop handles partial writes; a failed or zero write returns false.
bool writeFile(const std::string& path, const std::string& content, int mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return false;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    ::fchmod(fd.get(), mode);
    // The close result is checked so a write error reported at close still fails.
    return fd.close() == 0;
}

bool fileExists(const std::string& path) {
    struct stat st;
    // lstat, so a dangling symbolic link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

bool copyFile(const std::string& from, const std::string& to, int mode) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return false;
    return ::chmod(to.c_str(), mode) == 0;
}

// cond is checked before the deadline, so it runs at least once even with a zero timeout; it is
// polled every 20 ms.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Where a child's standard streams go; what is left unset is inherited.
struct Streams {
    bool nullStdin = false;
    std::string stdoutFile;
    // Used only when stdoutFile is empty.
    int stdoutFd = -1;
    std::string stderrFile;
};

static pid_t spawn(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& extraEnv, const Streams& io) {
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        // Inherited variables that extraEnv overrides are dropped, then the overrides are
        // appended, so each name appears once.
        if (eq != std::string::npos && extraEnv.count(kv.substr(0, eq))) continue;
        envStore.push_back(kv);
    }
    for (const auto& [k, v] : extraEnv) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The copies keep the char* pointers valid until posix_spawn has used them.
    std::vector<std::string> argStore = argv;
    std::vector<char*> args;
    for (auto& s : argStore) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (io.nullStdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!io.stdoutFile.empty())
        posix_spawn_file_actions_addopen(&fa, 1, io.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    else if (io.stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, io.stdoutFd, 1);
    if (!io.stderrFile.empty())
        posix_spawn_file_actions_addopen(&fa, 2, io.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path; it returns an error number
    // rather than setting errno.
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Blocks until the child ends; its exit status, -1 when it did not exit normally.
static int waitExit(pid_t pid) {
    if (pid <= 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& extraEnv,
                 const std::string& stdoutFile) {
    Streams io;
    io.stdoutFile = stdoutFile;
    pid_ = spawn(argv, extraEnv, io);
}

Process::~Process() { kill(SIGKILL); }

// The moved-from object gets -1, so its destructor signals nothing.
Process::Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // Any process held before the assignment is killed and reaped first.
        kill(SIGKILL);
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

bool Process::running() {
    if (pid_ <= 0) return false;
    int status;
    // waitpid returns 0 while the child runs; a child that has exited is reaped by this call.
    return ::waitpid(pid_, &status, WNOHANG) == 0;
}

int Process::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    int status = 0;
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            // pid_ is cleared only after a reap; -1 also covers death by a signal.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // -1 on timeout or when waitpid fails; the child is then still owned.
        if (r < 0 || std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Process::kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    // Only SIGKILL blocks to reap the child; other signals leave pid_ set.
    if (sig == SIGKILL) {
        int status;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

int run(const std::vector<std::string>& argv, std::string* out,
        const std::map<std::string, std::string>& extraEnv) {
    int fds[2];
    // Both ends close on exec; the child's dup2 copy on stdout does not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    Streams io;
    io.stdoutFd = writeEnd.get();
    pid_t pid = spawn(argv, extraEnv, io);
    // Closing the parent's write end lets read see end of file once the child and anything holding
    // its stdout are gone; if spawn failed, read ends at once and the result is -1.
    writeEnd.reset();
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(readEnd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    if (out) *out = text;
    return waitExit(pid);
}

RunResult runCaptured(const std::vector<std::string>& argv) {
    // The temporary directory and both files go away on return, after they are read.
    TempDir dir;
    Streams io;
    io.nullStdin = true;
    io.stdoutFile = dir / "out";
    io.stderrFile = dir / "err";
    RunResult result;
    result.status = waitExit(spawn(argv, {}, io));
    result.out = readFile(io.stdoutFile);
    result.err = readFile(io.stderrFile);
    return result;
}

SimProcess::SimProcess(const std::string& simPath, const std::string& stem, const std::vector<std::string>& args,
                       std::chrono::milliseconds readyTimeout, const std::vector<std::string>& launcher)
    : control_(stem + ".ctl") {
    const std::string readyFile = stem + ".ready";
    std::vector<std::string> argv = launcher;
    // launcher (e.g. from NetLab::inNamespace) comes first, then the simulator with its ready file
    // and control path, then the caller's options.
    argv.insert(argv.end(), {simPath, "--ready-file", readyFile, "--control", control_});
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = Process(argv);
    // The wait ends early when the process exits, and ready_ also requires it to still be running,
    // so an exit right after writing the file counts as not ready.
    ready_ = waitFor([&] { return fileExists(readyFile) || !process_.running(); }, readyTimeout) &&
             process_.running();
}

UniqueFd connectSimControl(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path instead of overflowing it.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
    return fd;
}

std::string simCommand(int fd, const std::string& line) {
    const std::string text = line + "\n";
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        return "send failed";
    std::string answer;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        char c;
        // One byte per recv, so nothing past the newline is consumed; each byte may take up to 30
        // s.
        if (::poll(&p, 1, 30000) != 1 || ::recv(fd, &c, 1, 0) != 1) return "no answer: " + answer;
        if (c == '\n') return answer;
        answer += c;
    }
}

std::optional<uint64_t> simField(const std::string& answer, const std::string& key) {
    // The leading space keeps "in=" from matching inside "bytes_in=" and means the answer's first
    // token is never a field.
    const auto at = answer.find(" " + key + "=");
    if (at == std::string::npos) return std::nullopt;
    // For "ok handshakes=1 bytes_in=5" with key bytes_in this reads 5; strtoull stops at the first
    // non-digit and gives 0 when there is none.
    return std::strtoull(answer.c_str() + at + key.size() + 2, nullptr, 10);
}

std::vector<pid_t> pidsNamed(const std::string& name) {
    std::vector<pid_t> pids;
    DIR* d = ::opendir("/proc");
    if (!d) return pids;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Only entries whose whole name is a positive number are processes.
        if (pid <= 0 || *end != '\0') continue;
        std::string comm = readFile("/proc/" + std::string(e->d_name) + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
    return pids;
}

bool processAlive(pid_t pid) {
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    // false when the process is gone or a zombie; the newline is needed because State is not the
    // first line.
    return !status.empty() && status.find("\nState:\tZ") == std::string::npos;
}

static pid_t parentOf(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    // Parsing starts after the last ')' because the command name may contain spaces or
    // parentheses; the offset of 4 skips ") ", the state letter and a space.
    return paren == std::string::npos ? -1 : std::atoi(stat.c_str() + paren + 4);  // ") S ppid"
}

std::vector<pid_t> daemonsUnder(const std::string& dir) {
    const std::vector<pid_t> all = pidsNamed("ulbard");
    std::vector<pid_t> pids;
    for (pid_t pid : all) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        // Only ulbard processes whose executable lies under dir.
        if (ec || exe.string().rfind(dir + "/", 0) != 0) continue;
        const bool child = std::find(all.begin(), all.end(), parentOf(pid)) != all.end();
        const auto cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
        // Kept when the cwd is "/", the parent is not another ulbard, and the process is not a
        // zombie.
        if (!ec && cwd == "/" && !child && processAlive(pid)) pids.push_back(pid);
    }
    return pids;
}

void killAllUnder(const std::string& name, const std::string& dir) {
    for (pid_t pid : pidsNamed(name)) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
        // SIGKILL without waiting, so the processes may still exist briefly.
        if (!ec && exe.rfind(dir + "/", 0) == 0) ::kill(pid, SIGKILL);
    }
}

int countLines(const std::string& text, const std::string& needle) {
    int count = 0;
    std::istringstream in(text);
    std::string line;
    // Counts lines containing needle, not occurrences; each line is counted once.
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) ++count;
    return count;
}

std::string randomBytes(size_t n, unsigned seed) {
    // A fixed seed gives the same bytes every run; each byte is the low 8 bits of one generator
    // output.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

}  // namespace testsupport
