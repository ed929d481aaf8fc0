#include "pty.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "log.h"
#include "paths.h"
#include "tty_names.h"

namespace {

constexpr int MAX_WALK = 256;
constexpr mode_t DEFAULT_TTY_MODE = 0660;
constexpr const char* DEFAULT_TTY_GROUP = "dialout";  // the group of the machine's serial ports
constexpr int64_t SEARCH_INTERVAL_MS = 1000;

// Who may open a published port: the slave's permission bits and group.
struct SlaveAccess {
    mode_t mode;
    std::string group;
};

bool parse_mode(const char* text, mode_t& mode) {
    if (text == nullptr || *text == '\0' || std::strlen(text) > 4) return false;
    mode_t value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '7') return false;
        value = value * 8 + static_cast<mode_t>(*c - '0');
    }
    if (value > 0777) return false;  // no set-id or sticky bits on a terminal
    mode = value;
    return true;
}

bool valid_group_name(const char* text) {
    if (text == nullptr || *text == '\0' || std::strlen(text) > 32) return false;
    for (const char* c = text; *c != '\0'; ++c)
        if (*c == ':' || *c == '/' || *c == ',' || static_cast<unsigned char>(*c) <= ' ') return false;
    return true;
}

// CORVANE_TTY_MODE (octal) and CORVANE_TTY_GROUP, read once: the environment
// does not change while the daemon runs. A wrong value is logged once and the
// default used.
const SlaveAccess& slave_access() {
    static const SlaveAccess access = [] {
        SlaveAccess a{DEFAULT_TTY_MODE, DEFAULT_TTY_GROUP};
        if (const char* mode = std::getenv("CORVANE_TTY_MODE"); mode != nullptr && !parse_mode(mode, a.mode))
            log_event("Invalid CORVANE_TTY_MODE (%s), using %04o", mode, static_cast<unsigned>(DEFAULT_TTY_MODE));
        if (const char* group = std::getenv("CORVANE_TTY_GROUP"); group != nullptr) {
            if (valid_group_name(group))
                a.group = group;
            else
                log_event("Invalid CORVANE_TTY_GROUP (%s), using %s", group, DEFAULT_TTY_GROUP);
        }
        return a;
    }();
    return access;
}

// Gives the slave the configured group and mode. A daemon that cannot hand it
// to that group (not root, not a member, no such group) keeps it to its own
// user: the group the slave has now is not one anybody chose.
void set_slave_access(const char* slave) {
    const SlaveAccess& access = slave_access();
    bool grouped = false;
    char buf[4096];
    group gr;
    group* found = nullptr;
    if (::getgrnam_r(access.group.c_str(), &gr, buf, sizeof buf, &found) == 0 && found != nullptr)
        grouped = ::chown(slave, static_cast<uid_t>(-1), found->gr_gid) == 0;
    if (!grouped) {
        static bool logged = false;
        if (!logged) {
            log_event("Can't give pseudo ttys the group %s, owner access only", access.group.c_str());
            logged = true;
        }
    }
    ::chmod(slave, grouped ? access.mode : (access.mode & 0700));
}

// The pts number of a kernel slave path "/dev/pts/N", or -1.
long pts_number(const char* slave) {
    if (!corvane::isPtsPath(slave)) return -1;
    return std::strtol(slave + std::strlen("/dev/pts/"), nullptr, 10);
}

// The TTY name path a kernel pty is published under: pts number N is
// "<dev dir>/ttysNNN". Numbers past 999 have no TTY name.
bool tty_path_for(const char* slave, char (&out)[NAME_LEN]) {
    std::string name = corvane::ttyNameFor(static_cast<int>(pts_number(slave)));
    if (name.empty()) return false;
    int len = std::snprintf(out, sizeof out, "%s/%s", dev_dir(), name.c_str());
    return len > 0 && len < static_cast<int>(sizeof out);
}

// The kernel pty a published TTY name stands for: "<dev dir>/ttysNNN" -> /dev/pts/N.
bool pts_for_name(const char* name, char (&out)[PATH_LEN]) {
    const char* base = std::strrchr(name, '/');
    base = base ? base + 1 : name;
    if (std::strncmp(base, "ttys", 4) != 0 || base[4] < '0' || base[4] > '9') return false;
    char* end = nullptr;
    long n = std::strtol(base + 4, &end, 10);
    if (*end != '\0' || n < 0) return false;
    std::snprintf(out, sizeof out, "/dev/pts/%ld", n);
    return true;
}

// Only a link this daemon could have made may be replaced or removed; a
// file, a directory or another user's link at a published name is left alone.
bool removable_link(const char* link) { return corvane::isRemovableTtyLink(link, ::geteuid()); }

// Publishes `link` -> `target`; returns false when the name is held by
// something that is not ours to replace.
bool publish_link(const char* link, const char* target) {
    struct stat st;
    if (::lstat(link, &st) == 0) {
        if (!removable_link(link)) return false;
        ::unlink(link);
    }
    if (::symlink(target, link) != 0) { /* the pty still works by its kernel name */ }
    return true;
}

// Removes the published name, but only while it is our link to our pty.
void unpublish_link(const char* name) {
    char target[PATH_LEN];
    if (!pts_for_name(name, target) || !removable_link(name)) return;
    char current[PATH_LEN];
    ssize_t n = ::readlink(name, current, sizeof current - 1);
    if (n <= 0) return;
    current[n] = '\0';
    if (std::strcmp(current, target) == 0) ::unlink(name);
}

// Whether another row of the running table holds the pty of this name (a
// duplicated row).
bool held_by_other_row(const ttys_entry& e) {
    for (int i = 0; i < ttys; ++i) {
        const ttys_entry& p = ttys_info[i];
        if (&p != &e && p.tty_fd.valid() && std::strcmp(p.name, e.name) == 0) return true;
    }
    return false;
}

// A link of ours at a name whose pty nobody here holds is a leftover (of a
// killed daemon, say). Once the kernel hands that pts number to another
// session, a program opening the name would write into that session's
// terminal, so it goes before the search.
void remove_leftover_link(const ttys_entry& e) {
    if (!held_by_other_row(e) && removable_link(e.name)) ::unlink(e.name);
}

// True when the wanted pts exists already: another program (or another row)
// holds it and no walk can obtain it.
bool wanted_pts_in_use(const ttys_entry& e) {
    char pts[PATH_LEN];
    struct stat st;
    return pts_for_name(e.name, pts) && ::stat(pts, &st) == 0;
}

int64_t monotonic_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int stream_pty_open(ttys_entry& e) {
    UniqueFd held[MAX_WALK];
    int result = -1;
    fds = -1;
    if (wanted_pts_in_use(e)) return -1;
    for (int i = 0; i < MAX_WALK; ++i) {
        UniqueFd master(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!master.valid()) break;
        char slave[PATH_LEN];
        if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
            ::ptsname_r(master.get(), slave, sizeof slave) != 0) {
            held[i] = std::move(master);
            continue;
        }
        char tty_path[NAME_LEN];
        if (tty_path_for(slave, tty_path) && std::strcmp(tty_path, e.name) == 0) {
            set_slave_access(slave);
            // O_NOCTTY: no port may ever become the daemon's controlling terminal.
            fds = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (fds < 0) {
                log_event("stream_pty_open fail");
            } else {
                // Device bytes must not be echoed back to the device while no
                // program has the port open.
                struct termios tio;
                if (::tcgetattr(fds, &tio) == 0) {
                    ::cfmakeraw(&tio);
                    ::tcsetattr(fds, TCSANOW, &tio);
                }
            }
            if (!publish_link(e.name, slave))
                log_event("TTY name %s is held by another file, port not published (%s)", e.name, slave);
            result = master.release();
            break;
        }
        held[i] = std::move(master);
    }
    return result;  // held[] gives back what the walk passed through, last opened first
}

void release_tty(ttys_entry& e) {
    if (e.tty_fd.valid()) unpublish_link(e.name);
    e.tty_fd.reset();
    e.slave_fd.reset();
}

void OpenTty(ttys_entry& e, int64_t now) {
    // A name that cannot be had is searched for at most once a second: every
    // pass of a busy loop would otherwise walk up to 256 ptys.
    int64_t now_ms = monotonic_ms();
    if (!e.tty_fd.valid() && e.tty_search_ms != 0 && now_ms - e.tty_search_ms < SEARCH_INTERVAL_MS) return;
    e.tty_opens++;
    if (e.tty_fd.valid() && e.state == ST_TTY_FAILED) release_tty(e);
    if (!e.tty_fd.valid()) {
        remove_leftover_link(e);
        e.tty_fd.reset(stream_pty_open(e));
        if (!e.tty_fd.valid()) {
            e.tty_search_ms = now_ms;
            if (!(e.msg_flags & MSG_TTY_OPEN)) {
                log_event("Master pseudo tty open fail (%s) !", e.name);
                e.msg_flags |= MSG_TTY_OPEN;
            }
            return;
        }
        e.tty_search_ms = 0;
        e.slave_fd.reset(fds);
    }
    if (e.state == ST_TTY_FAILED) {
        if (e.not_connected == 0) {
            set_state(e, ST_TRANSFER, now);
            e.tty_opens = 0;
            e.sock_opens = 0;
        } else {
            set_state(e, ST_CHILD, now);
        }
    } else if (e.state != ST_NEED_SOCKET) {
        set_state(e, ST_NEED_SOCKET, now);
    }
}
