#include "pty.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "paths.h"

namespace {

constexpr int MAX_WALK = 256;

// The TTY name path a kernel pty is published under: pts number N is
// "<dev dir>/ttysNNN". Numbers past 999 have no TTY name.
bool tty_path_for(const char* slave, char (&out)[NAME_LEN]) {
    const char* prefix = "/dev/pts/";
    if (std::strncmp(slave, prefix, std::strlen(prefix)) != 0) return false;
    char* end = nullptr;
    long n = std::strtol(slave + std::strlen(prefix), &end, 10);
    if (*end != '\0' || n < 0 || n > 999) return false;
    int len = std::snprintf(out, sizeof out, "%s/ttys%03ld", dev_dir(), n);
    return len > 0 && len < static_cast<int>(sizeof out);
}

// Publishes `link` -> `target`, replacing only a symbolic link left behind
// (by a killed daemon, say), never a file, directory or device node.
void publish_link(const char* link, const char* target) {
    struct stat st;
    if (::lstat(link, &st) == 0) {
        if (!S_ISLNK(st.st_mode)) return;
        ::unlink(link);
    }
    if (::symlink(target, link) != 0) { /* the pty still works by its kernel name */ }
}

// The kernel pty a published TTY name stands for: "<dev dir>/ttysNNN" -> /dev/pts/N.
bool pts_for_name(const char* name, char (&out)[PATH_LEN]) {
    const char* base = std::strrchr(name, '/');
    base = base ? base + 1 : name;
    if (std::strncmp(base, "ttys", 4) != 0) return false;
    char* end = nullptr;
    long n = std::strtol(base + 4, &end, 10);
    if (*end != '\0' || n < 0) return false;
    std::snprintf(out, sizeof out, "/dev/pts/%ld", n);
    return true;
}

// Removes the published name, but only while it still points at our pty.
void unpublish_link(const char* name) {
    char target[PATH_LEN];
    if (!pts_for_name(name, target)) return;
    char current[PATH_LEN];
    ssize_t n = ::readlink(name, current, sizeof current - 1);
    if (n <= 0) return;
    current[n] = '\0';
    if (std::strcmp(current, target) == 0) ::unlink(name);
}

}  // namespace

int stream_pty_open(ttys_entry& e) {
    UniqueFd held[MAX_WALK];
    int result = -1;
    fds = -1;
    for (int i = 0; i < MAX_WALK; ++i) {
        UniqueFd master(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!master.valid()) break;
        char slave[PATH_LEN];
        if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
            ::ptsname_r(master.get(), slave, sizeof slave) != 0) {
            held[i] = std::move(master);
            continue;
        }
        ::chmod(slave, 0666);
        char tty_path[NAME_LEN];
        if (tty_path_for(slave, tty_path) && std::strcmp(tty_path, e.name) == 0) {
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
            publish_link(e.name, slave);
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
    e.tty_opens++;
    if (e.tty_fd.valid() && e.state == ST_TTY_FAILED) release_tty(e);
    if (!e.tty_fd.valid()) {
        e.tty_fd.reset(stream_pty_open(e));
        if (!e.tty_fd.valid()) {
            if (!(e.msg_flags & MSG_TTY_OPEN)) {
                log_event("Master pseudo tty open fail (%s) !", e.name);
                e.msg_flags |= MSG_TTY_OPEN;
            }
            return;
        }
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
