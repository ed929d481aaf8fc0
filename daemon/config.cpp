#include "config.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "log.h"
#include "paths.h"

namespace {

constexpr int LINE_LEN = 160;  // lines are read in pieces of at most 159 bytes
constexpr uint32_t BAD_ADDRESS = 0xFFFFFFFFu;

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Splits off the next white-space separated word.
bool next_word(const char*& p, char (&word)[LINE_LEN]) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == '\0') return false;
    size_t n = 0;
    while (*p != '\0' && !(*p == ' ' || (*p >= '\t' && *p <= '\r'))) {
        if (n + 1 < sizeof word) word[n++] = *p;
        ++p;
    }
    word[n] = '\0';
    return true;
}

// The leading decimal integer of `text` (sign allowed, trailing text ignored),
// clamped to the int range; false when it does not start with one.
bool leading_int(const char* text, int& value) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text) return false;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    value = static_cast<int>(v);
    return true;
}

// One line in the default ("%s%s%s%d") or user-defined ("%s%s%s%s%d") form.
// Returns false for a line that is not a valid entry.
bool parse_line(const char* line, bool user_form, ttys_entry& e) {
    char words[4][LINE_LEN];
    const char* p = line;
    int wanted = user_form ? 4 : 3;
    for (int i = 0; i < wanted; ++i)
        if (!next_word(p, words[i])) return false;
    char mode_word[LINE_LEN];
    int ssl_mode = 0;
    if (!next_word(p, mode_word) || !leading_int(mode_word, ssl_mode)) return false;

    const char* name = user_form ? words[1] : words[0];
    const char* address = user_form ? words[2] : words[1];
    const char* port_word = user_form ? words[3] : words[2];
    int written;
    if (user_form) {
        written = std::snprintf(e.name, sizeof e.name, "%s", name);
    } else {
        if (std::strncmp(name, "tty", 3) != 0) return false;
        written = std::snprintf(e.name, sizeof e.name, "%s/%s", dev_dir(), name);
    }
    if (written < 0 || written >= static_cast<int>(sizeof e.name)) return false;  // device path over 39 characters

    uint32_t ip = lib_name2ip(address);
    if (ip == BAD_ADDRESS) return false;
    int port = 0;
    if (!leading_int(port_word, port) || port < 1 || port > 9999) return false;
    if (port <= 16) port += 949;  // a serial-port number on the device
    e.ip = ip;
    e.tcp_port = port;
    e.ssl_mode = ssl_mode;
    return true;
}

}  // namespace

uint32_t lib_name2ip(const char* text) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(text, nullptr, &hints, &res) == 0 && res != nullptr) {
        uint32_t ip = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
        ::freeaddrinfo(res);
        return ip;
    }
    return inet_addr(text);
}

int read_config_file(const char* path, bool user_form, ttys_entry* table) {
    std::unique_ptr<FILE, FileClose> f(std::fopen(path, "re"));
    if (!f) {
        if (ConfigFile_Flag || UserDefine_Flag)
            log_event("Can't open configuration file (%s) !", path);
        else
            log_event("Can't open configuration file (tolvattyd.cf) !");
        return -1;
    }
    int count = 0;
    int64_t now = time(nullptr);
    char line[LINE_LEN];
    while (count < MAX_TTYS && std::fgets(line, sizeof line, f.get()) != nullptr) {
        ttys_entry& e = table[count];
        e = ttys_entry{};  // the defaults of a new entry; a skipped line leaves nothing behind
        if (!parse_line(line, user_form, e)) continue;
        if (!init_new_entry(e, now)) {
            log_event("Alocate memory fail !");
            break;
        }
        ++count;
    }
    return count;
}

int tolvattyd_read_config(const char* argv0) {
    const char* dir = daemon_dir(argv0);
    char path[PATH_LEN];
    if (ConfigFile_Flag || UserDefine_Flag)
        std::snprintf(path, sizeof path, "%s/%s", dir, filename);
    else
        std::snprintf(path, sizeof path, "%s/tolvattyd.cf", corvane_home());
    std::snprintf(EventLog, sizeof EventLog, "%s/log/tolvattyd.log", dir);
    if (Log_Enable) statelog_fname(StateLog, sizeof StateLog, dir);
    std::snprintf(cffile, sizeof cffile, "%s", path);
    int n = read_config_file(path, UserDefine_Flag != 0, ttys_info);
    if (n < 0) std::exit(0);
    ttys = n;
    return n;
}
