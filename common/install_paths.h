// The two settings every program reads: where the install directory is
// (CORVANE_HOME) and where the TTY names are published (CORVANE_DEV_DIR).
// Trailing slashes are dropped so paths built by the daemon and by the
// application from the same setting agree.
#pragma once

#include <cstdlib>
#include <string>

inline std::string settingPath(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    std::string path = (value != nullptr && *value != '\0') ? value : fallback;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

inline std::string corvaneHomeSetting() { return settingPath("CORVANE_HOME", CORVANE_DEFAULT_HOME); }
inline std::string devDirSetting() { return settingPath("CORVANE_DEV_DIR", "/dev"); }
