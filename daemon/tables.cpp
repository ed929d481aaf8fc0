/*
 * Defines the daemon's shared tables and flags, plus helpers that give a port its buffers, change
 * its state, group ports by device address into the server table, and convert the entry address
 * form.
 */
#include "tables.h"

#include <arpa/inet.h>

#include <cstdio>

ttys_entry ttys_info[MAX_TTYS];
ttys_entry chttys_info[MAX_TTYS];
serv_entry serv_info[MAX_TTYS];
int32_t ttys = 0, servers = 0;

int32_t task_state = 0;
// These three flags are volatile sig_atomic_t, so a signal handler may set them and the loop reads
// a current value.
volatile sig_atomic_t Restart_daemon = 0;
volatile sig_atomic_t Config_changed = 0;
volatile sig_atomic_t Timeout = 0;
int32_t Log_Enable = 1, Alarm_Flag = 0;
int32_t Multi_session = 0, ConfigFile_Flag = 0, UserDefine_Flag = 0;
int32_t timeout_time = 0, polling_time = 0;
char filename[50] = {};
char cffile[PATH_LEN] = {}, EventLog[PATH_LEN] = {}, StateLog[PATH_LEN] = {};
int32_t polling_fd = -1, polling_ulbar_fd = -1;
int pipefd[2] = {-1, -1};
int32_t fds = -1;
corvane::OsslPtr<SSL_CTX> sslc_ctx;
int32_t err1_count = 0, err2_count = 0;
int64_t last_log_time = 0, last_rw_time = 0;
int32_t log_tty_state[LOG_PORTS], log_tcp_state[LOG_PORTS];
bool No_tty_defined = false;

bool init_new_entry(ttys_entry& e, int64_t now) {
    // One allocation of BUF_BLOCK (2048) bytes holds both buffers. tx_buf uses bytes 0–1023 and
    // rx_buf uses bytes 1024–2047. When malloc fails, the entry is left unchanged.
    BufferBlock block(static_cast<char*>(std::malloc(BUF_BLOCK)));
    if (!block) return false;
    e.tx_buf = block.get();
    e.rx_buf = block.get() + BUF_HALF;
    // Moving the unique_ptr keeps the same memory, so the two pointers taken above stay valid
    // while the entry owns the block.
    e.block = std::move(block);
    e.state_time = now;
    return true;
}

void set_state(ttys_entry& e, int32_t state, int64_t now) {
    e.state = state;
    e.state_time = now;
}

void build_server_table(int64_t now) {
    servers = 0;
    for (int i = 0; i < ttys; ++i) {
        ttys_entry& port = ttys_info[i];
        int found = -1;
        // A linear search by address. For ports at A, B, A the result is servers = 2 and
        // serv_index values 0, 1, 0. Each port adds at most one entry, so servers never exceeds
        // ttys.
        for (int s = 0; s < servers; ++s) {
            if (serv_info[s].ip == port.ip) {
                found = s;
                break;
            }
        }
        if (found < 0) {
            found = servers++;
            serv_info[found] = serv_entry{};
            serv_info[found].ip = port.ip;
            // Both times start before now, with the alive time one unit earlier than the poll
            // time.
            serv_info[found].alive_time = now - 2;
            serv_info[found].next_poll = now - 1;
        }
        port.serv_index = found;
    }
}

sockaddr_in ipv4_address(uint64_t ip, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The address is already in network order, so only the port goes through htons.
    addr.sin_addr.s_addr = static_cast<uint32_t>(ip);
    addr.sin_port = htons(port);
    return addr;
}

const char* ip_text(uint64_t ip, char (&out)[16]) {
    in_addr a;
    a.s_addr = static_cast<uint32_t>(ip);
    // Sixteen bytes hold the longest dotted form plus its terminator. On failure the text is "?",
    // and out is still returned for use in a format call.
    if (inet_ntop(AF_INET, &a, out, sizeof out) == nullptr) std::snprintf(out, sizeof out, "?");
    return out;
}
