// One lock per home: every read-modify-write of the mapping table and every
// start, stop or reload of the home's daemon holds it, in corvanectl and in
// the tray application alike, so parallel changes neither lose rows nor leave
// two daemons behind. It is an exclusive flock on <home>/.lock.
#pragma once

namespace corvane {

// Holds the lock for its lifetime, waiting for it as long as another process
// holds it. Nesting in one process is allowed (only the outermost holder
// takes the file lock). Without a home directory there is nothing to lock;
// when the lock file cannot be opened (a home this user cannot write) the
// failure is logged and the work goes on unlocked.
class HomeLock {
public:
    HomeLock();
    ~HomeLock();
    HomeLock(const HomeLock&) = delete;
    HomeLock& operator=(const HomeLock&) = delete;
};

}  // namespace corvane
