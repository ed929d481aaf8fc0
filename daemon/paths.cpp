/*
 * Works out the daemon's absolute directory from the start path once and caches it, and reads the
 * home and device directory settings once each into statics.
 */
#include "paths.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "install_paths.h"
#include "tables.h"

const char* daemon_dir(const char* argv0) {
    static char dir[PATH_LEN];
    // Later calls return the cached value and ignore argv0.
    if (dir[0] != '\0') return dir;
    char cwd[PATH_LEN] = ".";
    if (::getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, ".");
    std::snprintf(dir, sizeof dir, "%s", cwd);
    const char* slash = argv0 ? std::strrchr(argv0, '/') : nullptr;
    if (slash != nullptr && slash != argv0) {
        std::string part(argv0, static_cast<size_t>(slash - argv0));
        char resolved[PATH_LEN];
        // Entering the start path's directory and asking getcwd gives its absolute form: "bin/x"
        // run from /opt yields /opt/bin.
        if (::chdir(part.c_str()) == 0) {
            if (::getcwd(resolved, sizeof resolved) != nullptr) std::snprintf(dir, sizeof dir, "%s", resolved);
            if (::chdir(cwd) != 0) { /* the daemon changes to "/" when it detaches anyway */ }
        }
    }
    return dir;
}

// The environment does not change while the daemon runs: read it once.
const char* corvane_home() {
    static const std::string home = corvaneHomeSetting();
    return home.c_str();
}

const char* dev_dir() {
    static const std::string dir = devDirSetting();
    return dir.c_str();
}
