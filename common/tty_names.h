// The TTY names the daemon publishes and the application hands out: pts
// number N is seen as "ttysNNN", published as a symbolic link
// <dev dir>/ttysNNN -> /dev/pts/N.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace corvane {

constexpr int kMaxTtyNumber = 999;

// "ttys%03d" for 0..999, empty otherwise.
inline std::string ttyNameFor(int number) {
    if (number < 0 || number > kMaxTtyNumber) return {};
    char name[16];
    std::snprintf(name, sizeof name, "ttys%03d", number);
    return name;
}

// True when `target` names a pseudo-terminal slave: "/dev/pts/" and digits.
inline bool isPtsPath(const char* target) {
    static constexpr char kPrefix[] = "/dev/pts/";
    if (std::strncmp(target, kPrefix, sizeof kPrefix - 1) != 0) return false;
    const char* digits = target + sizeof kPrefix - 1;
    if (*digits == '\0') return false;
    for (const char* c = digits; *c != '\0'; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

// True when the path is a symbolic link that a daemon running as `owner`
// could have published: owned by that user and pointing at a /dev/pts entry.
// Only such a link may be replaced or removed; anything else at a published
// name belongs to someone else.
inline bool isRemovableTtyLink(const char* path, uid_t owner) {
    struct stat st {};
    if (::lstat(path, &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != owner) return false;
    char target[64];
    ssize_t n = ::readlink(path, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return isPtsPath(target);
}

}  // namespace corvane
