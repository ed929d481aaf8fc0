// The two settings every program reads: where the install directory is
// (CORVANE_HOME) and where the TTY names are published (CORVANE_DEV_DIR).
// Trailing slashes are dropped so paths built by the daemon and by the
// application from the same setting agree.
//
// Who runs what: root, or a user who can write the default install directory,
// works in that directory and publishes in /dev. Any other user gets a home of
// their own, $XDG_DATA_HOME/Corvane (default ~/.local/share/Corvane), and
// publishes in $XDG_RUNTIME_DIR/corvane (without it, in the home's dev/). An
// explicit CORVANE_HOME or CORVANE_DEV_DIR always wins. The daemon computes the
// same answer as its launcher (same user, same environment); the launcher also
// passes both settings explicitly.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

inline std::string trimmedPath(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// An environment variable holding an absolute path (relative values are
// ignored, as the XDG base directory rules say), or empty.
inline std::string absoluteSetting(const char* name) {
    const char* value = std::getenv(name);
    return (value != nullptr && value[0] == '/') ? trimmedPath(value) : std::string();
}

// True for root and for a user who can write the default install directory
// (or create it, when it does not exist yet).
inline bool usesSharedInstall() {
    if (::geteuid() == 0) return true;
    const std::string home = CORVANE_DEFAULT_HOME;
    if (::access(home.c_str(), W_OK) == 0) return true;
    if (errno != ENOENT) return false;
    const std::string parent = home.substr(0, home.find_last_of('/'));
    return ::access(parent.empty() ? "/" : parent.c_str(), W_OK) == 0;
}

// $XDG_DATA_HOME/Corvane, or <home directory>/.local/share/Corvane.
inline std::string perUserHome() {
    std::string data = absoluteSetting("XDG_DATA_HOME");
    if (data.empty()) {
        std::string home = absoluteSetting("HOME");
        if (home.empty())
            if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr)
                home = trimmedPath(pw->pw_dir);
        data = (home == "/" ? "" : home) + "/.local/share";
    }
    return data + "/Corvane";
}

inline std::string corvaneHomeSetting() {
    const char* value = std::getenv("CORVANE_HOME");
    if (value != nullptr && *value != '\0') return trimmedPath(value);
    return usesSharedInstall() ? trimmedPath(CORVANE_DEFAULT_HOME) : perUserHome();
}

inline std::string devDirSetting() {
    const char* value = std::getenv("CORVANE_DEV_DIR");
    if (value != nullptr && *value != '\0') return trimmedPath(value);
    if (usesSharedInstall()) return "/dev";
    const std::string runtime = absoluteSetting("XDG_RUNTIME_DIR");
    return runtime.empty() ? corvaneHomeSetting() + "/dev" : runtime + "/corvane";
}
