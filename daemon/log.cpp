/*
 * Writes the daemon's logs. Each event goes to syslog and, as one dated line, to the event log,
 * which is moved aside to a single .1 copy once it reaches EVENT_LOG_LIMIT. log_state rewrites a
 * state file with a snapshot of the ports; statelog_fname picks that file from a ring of ten and
 * must fill StateLog before log_state writes. Between calls log_state keeps last_log_time and a
 * per-port state snapshot so that it can skip unchanged snapshots.
 */
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "state_log.h"
#include "tables.h"

namespace {

// Log files are for people to read, never for anyone to write.
constexpr mode_t LOG_MODE = 0644;
// Past this the event log moves to tolvattyd.log.1 (one kept) and starts again.
constexpr off_t EVENT_LOG_LIMIT = 4 << 20;

// Opens the event log for appending, moving a full one aside first.
int open_event_log() {
    int fd = ::open(EventLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, LOG_MODE);
    if (fd < 0) return -1;
    struct stat st;
    // When fstat fails the file counts as not full. The rename replaces any earlier .1, and the
    // reopen then creates an empty log.
    if (::fstat(fd, &st) == 0 && st.st_size >= EVENT_LOG_LIMIT) {
        ::close(fd);
        std::string kept = std::string(EventLog) + ".1";
        if (::rename(EventLog, kept.c_str()) != 0) { /* then it goes on growing rather than lose lines */ }
        fd = ::open(EventLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, LOG_MODE);
    }
    return fd;
}

// "MM-DD-YYYY hh:mm:ss  " of the local time.
void date_prefix(char (&out)[80]) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    std::snprintf(out, sizeof out, "%02d-%02d-%4d %02d:%02d:%02d  ", tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void write_all(int fd, const char* text, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, text, len);
        // A failed or zero-byte write ends the loop; the rest of the text is dropped, not retried.
        if (n <= 0) return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

void write_piece(int fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void write_piece(int fd, const char* fmt, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the untruncated length, so a result of 128 bytes or more writes only the
    // 127 that fit before the terminator.
    if (n > 0) write_all(fd, buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

void log_event(const char* fmt, ...) {
    if (Restart_daemon != 0 || Log_Enable == 0) return;
    va_list ap;
    va_start(ap, fmt);
    // The first pass only measures. It consumes the argument list, so the list is started again
    // for the second pass, which fills n + 1 bytes (terminator included) that are then trimmed
    // back to n.
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // Messages carry device paths, which may be as long as PATH_MAX.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, fmt);
    std::vsnprintf(text.data(), text.size(), fmt, ap);
    va_end(ap);
    text.resize(static_cast<size_t>(n));

    std::string quiet = text;
    while (!quiet.empty() && quiet.back() == '\n') quiet.pop_back();
    // syslog gets the text without its trailing newlines and as the argument of "%s", so any %
    // inside the text is printed as it stands.
    syslog(LOG_INFO, "%s", quiet.c_str());

    // The log is opened and closed for each message, so a rotation or a removed file takes effect
    // with the next message.
    int fd = open_event_log();
    if (fd < 0) return;
    char prefix[80];
    date_prefix(prefix);
    // One write per line, so concurrent daemons never interleave inside a line.
    std::string line = prefix + text + "\n";
    write_all(fd, line.data(), line.size());
    ::close(fd);
}

void log_open_syslog() { openlog("ulbard", LOG_PID, LOG_DAEMON); }

void statelog_fname(char* out, size_t outlen, const char* dir) {
    char index[PATH_LEN];
    std::snprintf(index, sizeof index, "%s/log/logindex", dir);
    int fd = ::open(index, O_RDWR | O_CLOEXEC);
    // Without an index the ring starts at state_0.log, and the new index names 1 for the next
    // start.
    if (fd < 0) {
        std::snprintf(out, outlen, "%s/log/state_0.log", dir);
        fd = ::open(index, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, LOG_MODE);
        if (fd >= 0) {
            write_all(fd, "1\n", 2);
            ::close(fd);
        }
        return;
    }
    char current = '0';
    // logindex holds one digit naming the file to use now; an unreadable or non-digit value counts
    // as 0. Example: "9\n" yields state_9.log and writes "0\n" back, closing the ring.
    if (::read(fd, &current, 1) != 1 || current < '0' || current > '9') current = '0';
    char next[2] = {static_cast<char>(current == '9' ? '0' : current + 1), '\n'};
    if (::lseek(fd, 0, SEEK_SET) == 0) write_all(fd, next, sizeof next);
    ::close(fd);
    std::snprintf(out, outlen, "%s/log/state_%c.log", dir, current);
}

void log_state() {
    if (Log_Enable == 0) return;
    int64_t now = time(nullptr);
    // Once the relay runs (task_state 80 or more), the file is rewritten within a minute of the
    // last write only if one of the first LOG_PORTS ports changed state or tcp_state. Example:
    // last written at 100 s, a call at 130 s with nothing changed writes nothing, while one at 160
    // s writes. Before that, every call writes.
    if (now - last_log_time < 60 && task_state >= 80) {
        if (ttys == 0) return;
        int watched = ttys < LOG_PORTS ? ttys : LOG_PORTS;
        bool changed = false;
        for (int i = 0; i < watched; ++i) {
            if (ttys_info[i].state != log_tty_state[i] || ttys_info[i].tcp_state != log_tcp_state[i]) {
                changed = true;
                break;
            }
        }
        if (!changed) return;
    }
    // O_TRUNC leaves only the latest snapshot in the file.
    int fd = ::open(StateLog, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, LOG_MODE);
    if (fd < 0) return;
    last_log_time = now;
    char prefix[80];
    date_prefix(prefix);
    write_piece(fd, "%s", prefix);
    write_piece(fd, "Total_ttys=%d  ", ttys);
    write_piece(fd, "Err1_count=%d Err2_count=%d\n", err1_count, err2_count);
    write_piece(fd, "Task state = %d\n", task_state);
    write_piece(fd, "Last rw for %d seconds\n", static_cast<int>(now - last_rw_time));
    if (task_state >= 80) {
        for (int i = 0; i < ttys; ++i) {
            const ttys_entry& e = ttys_info[i];
            corvane::StatePortLine p;
            p.device = e.name;
            p.state = e.state;
            p.ttyOpens = e.tty_opens;
            p.sockOpens = e.sock_opens;
            p.tcpPort = e.tcp_port;
            p.tcpState = e.tcp_state;
            p.failSeconds = (e.state == ST_RETRY || e.state == ST_RESET) ? static_cast<int>(now - e.fail_time) : 0;
            p.stateSeconds = static_cast<int>(now - e.state_time);
            p.txLen = e.tx_len;
            p.ttySeconds = static_cast<int>(now - e.tty_time);
            p.rxLen = e.rx_len;
            p.sockSeconds = static_cast<int>(now - e.sock_time);
            std::string line = corvane::formatStatePortLine(p);
            write_all(fd, line.data(), line.size());
        }
    }
    // The snapshot covers only the ports that the check above compares.
    for (int i = 0; i < LOG_PORTS && i < ttys; ++i) {
        log_tty_state[i] = ttys_info[i].state;
        log_tcp_state[i] = ttys_info[i].tcp_state;
    }
    ::close(fd);
}
