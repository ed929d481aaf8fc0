/*
 * Turns the mapping table file into the daemon's port table. read_table_text loads the file as
 * text, refusing anything that is not a regular file and capping it at MAX_TABLE_BYTES.
 * read_config_file parses that text in the default or user-defined form into consecutive
 * ttys_entry slots. tolvattyd_read_config picks the file from the -f/-u options, sets the log
 * paths and records the file in cffile, which a reload reads again.
 */
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "log.h"
#include "mapping_table.h"
#include "paths.h"
#include "unique_fd.h"

namespace {

// A table is at most 256 lines of 159 bytes; anything past this is not read.
constexpr size_t MAX_TABLE_BYTES = 1 << 20;

enum class ReadOutcome { Ok, CannotOpen, NotRegular };

// Reads at most MAX_TABLE_BYTES of a regular file without ever blocking: a
// FIFO or a device (a link to /dev/zero, say) is refused, not read.
ReadOutcome read_table_text(const char* path, std::string& text) {
    // O_NONBLOCK keeps the open itself from waiting on a FIFO with no writer; the fstat check
    // below then refuses such a file before any read.
    UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return ReadOutcome::CannotOpen;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return ReadOutcome::CannotOpen;
    if (!S_ISREG(st.st_mode)) return ReadOutcome::NotRegular;
    text.clear();
    char buf[16384];
    while (text.size() < MAX_TABLE_BYTES) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // A read cut short by a signal is retried; end of file or any other error ends the loop,
        // keeps what was read and still returns Ok.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    // Short reads can carry the text a little past the cap, so it is cut back to exactly
    // MAX_TABLE_BYTES; the static flag logs this once per process, not on every reload.
    if (text.size() >= MAX_TABLE_BYTES) {
        text.resize(MAX_TABLE_BYTES);
        static bool told = false;
        if (!told) {
            log_event("Configuration file (%s) is larger than 1 MiB: only its first 1 MiB is read", path);
            told = true;
        }
    }
    return ReadOutcome::Ok;
}

}  // namespace

int read_config_file(const char* path, bool user_form, ttys_entry* table) {
    std::string text;
    ReadOutcome outcome = read_table_text(path, text);
    if (outcome != ReadOutcome::Ok) {
        if (outcome == ReadOutcome::NotRegular) log_event("Configuration file (%s) is not a regular file", path);
        if (ConfigFile_Flag || UserDefine_Flag)
            log_event("Can't open configuration file (%s) !", path);
        else
            log_event("Can't open configuration file (tolvattyd.cf) !");
        return -1;
    }
    corvane::MappingTable parsed =
        corvane::parseMappingTable(text, user_form ? corvane::MappingForm::UserDefined : corvane::MappingForm::Default);
    int count = 0;
    int64_t now = time(nullptr);
    for (const corvane::MappingRow& row : parsed.rows) {
        // The table must have room for one entry per parsed row; count, not the row's position,
        // picks the slot, so a skipped row leaves no gap.
        ttys_entry& e = table[count];
        e = ttys_entry{};  // the defaults of a new entry
        // The published name lives in the dev directory, which may be longer than /dev.
        int written = user_form ? std::snprintf(e.name, sizeof e.name, "%s", row.name.c_str())
                                : std::snprintf(e.name, sizeof e.name, "%s/%s", dev_dir(), row.name.c_str());
        // A name that snprintf had to cut short drops the row; count stays, so the next row reuses
        // this slot, which is reset again above.
        if (written < 0 || written >= static_cast<int>(sizeof e.name)) continue;
        e.ip = row.ip;
        e.tcp_port = row.tcpPort;
        e.ssl_mode = row.sslMode;
        // When an entry cannot be set up, the loop stops and only the entries already counted are
        // returned.
        if (!init_new_entry(e, now)) {
            log_event("Alocate memory fail !");
            break;
        }
        ++count;
    }
    return count;
}

int tolvattyd_read_config(const char* argv0, bool new_state_log) {
    const char* dir = daemon_dir(argv0);
    char path[PATH_LEN];
    if (ConfigFile_Flag || UserDefine_Flag)
        std::snprintf(path, sizeof path, "%s/%s", dir, filename);
    else
        std::snprintf(path, sizeof path, "%s/tolvattyd.cf", corvane_home());
    std::snprintf(EventLog, sizeof EventLog, "%s/log/tolvattyd.log", dir);
    if (Log_Enable && new_state_log) statelog_fname(StateLog, sizeof StateLog, dir);
    std::snprintf(cffile, sizeof cffile, "%s", path);
    int n = read_config_file(path, UserDefine_Flag != 0, ttys_info);
    if (n < 0) std::exit(0);
    ttys = n;
    return n;
}
