#include "HomeLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "AppLog.h"
#include "Paths.h"
#include "unique_fd.h"

namespace corvane {
namespace {

struct LockState {
    int depth = 0;
    UniqueFd fd;
};

LockState& state() {
    static LockState s;
    return s;
}

UniqueFd openLockFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644));
    // A home this user may read but not write: a shared lock file still serves.
    if (!fd && errno != ENOENT) fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    return fd;
}

}  // namespace

HomeLock::HomeLock() {
    LockState& s = state();
    if (s.depth++ > 0) return;
    const std::string path = homeLockPath();
    UniqueFd fd = openLockFile(path);
    if (!fd) {
        if (errno == ENOENT) return;  // no home yet: nothing in it to protect
        logLine(strprintf("Cannot open the lock file \"%s\": %s", path.c_str(), std::strerror(errno)),
                LogLevel::Error);
        return;
    }
    int rc;
    while ((rc = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        logLine(strprintf("Cannot lock \"%s\": %s", path.c_str(), std::strerror(errno)), LogLevel::Error);
        return;
    }
    s.fd = std::move(fd);
}

HomeLock::~HomeLock() {
    LockState& s = state();
    if (--s.depth == 0) s.fd.reset();  // closing the descriptor releases the lock
}

}  // namespace corvane
