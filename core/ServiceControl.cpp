/*
 * Decides whether ulbard.service owns this home's daemon and, if so, drives the daemon with
 * systemctl. runSystemctl spawns systemctl through PATH and captures its output. serviceRunsDaemon
 * uses only its exit statuses, while controlService also uses the captured text for the error it
 * logs.
 */
#include "ServiceControl.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AppLog.h"
#include "Paths.h"
#include "install_paths.h"
#include "unique_fd.h"

extern char** environ;

namespace corvane {
namespace {

constexpr const char* kUnit = "ServiceControl";
constexpr const char* kService = "ulbard.service";

// Runs systemctl (found on PATH) with `args`, collecting what it prints.
// Its exit status, or -1 when it could not be run.
int runSystemctl(const std::vector<std::string>& args, std::string& output) {
    // --no-ask-password keeps systemctl from waiting on a password prompt, and stdin from
    // /dev/null below likewise leaves it nothing to read.
    std::vector<std::string> words{"systemctl", "--no-ask-password"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end before reading; otherwise read would never see end of
    // file after systemctl exits.
    writeEnd.reset();
    if (rc != 0) return -1;

    char buf[512];
    for (;;) {
        const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n > 0) {
            // Output past about 4096 bytes is dropped but still read, so systemctl never blocks on
            // a full pipe; one chunk can overshoot the cap by up to 511 bytes.
            if (output.size() < 4096) output.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A systemctl that was ended by a signal counts as not run, giving -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string resolved(const std::string& path) {
    char buf[PATH_MAX];
    // A path that realpath cannot resolve, such as a missing one, is compared as written.
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

const char* actionWord(ServiceAction action) {
    switch (action) {
        case ServiceAction::Start: return "start";
        case ServiceAction::Stop: return "stop";
        case ServiceAction::Restart: return "restart";
        case ServiceAction::Reload: return "reload";
    }
    // Reached only for a value outside the four enumerators.
    return "status";
}

}  // namespace

bool serviceRunsDaemon() {
    const char* setting = std::getenv("CORVANE_SERVICE_HOME");
    // An empty CORVANE_SERVICE_HOME counts as unset.
    const std::string serviceHome = (setting != nullptr && *setting != '\0') ? setting : CORVANE_DEFAULT_HOME;
    if (resolved(corvaneHome()) != resolved(serviceHome)) return false;
    std::string ignored;
    // --quiet leaves only the exit status to check, and is-enabled is asked only when is-active
    // reports the unit not active.
    return runSystemctl({"is-active", "--quiet", kService}, ignored) == 0 ||
           runSystemctl({"is-enabled", "--quiet", kService}, ignored) == 0;
}

bool controlService(ServiceAction action) {
    const char* word = actionWord(action);
    CORVANE_LOG_INFO(kUnit, strprintf("%s runs the daemon of %s: systemctl %s", kService, corvaneHome().c_str(), word));
    std::string output;
    const int status = runSystemctl({word, kService}, output);
    if (status == 0) return true;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    CORVANE_LOG_ERROR(kUnit, strprintf("systemctl %s %s failed (%s): %s", word, kService,
                                       status < 0 ? "not run" : strprintf("status %d", status).c_str(),
                                       output.empty() ? "no message" : output.c_str()));
    return false;
}

}  // namespace corvane
