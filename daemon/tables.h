// The daemon's working state: the port table, the staging table used by a
// reload, the server table, and the process-wide variables shared by the
// relay loop, the connection routines, polling and the logs.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "openssl_ptr.h"
#include "unique_fd.h"

constexpr int MAX_TTYS = 256;
constexpr int BUF_BLOCK = 2048;
constexpr int BUF_HALF = 1024;
constexpr int NAME_LEN = PATH_MAX;  // a published name: <dev dir>/ttysNNN
constexpr int PATH_LEN = PATH_MAX;
constexpr int LOG_PORTS = 16;

// Port states.
enum : int32_t {
    ST_NEW = 0,
    ST_RETRY = 2,
    ST_NEED_SOCKET = 3,
    ST_SOCKET = 4,
    ST_HANDSHAKE = 5,
    ST_MUST_CLOSE = 6,
    ST_CHILD = 7,
    ST_TTY_FAILED = 8,
    ST_TRANSFER = 9,
    ST_RESET = 10,
};

// Once-per-series message bits of `msg_flags`.
enum : int32_t {
    MSG_TTY_OPEN = 1,
    MSG_SOCKET_OPEN = 2,
    MSG_CONNECT = 4,
    MSG_FORK = 8,
};

struct BlockFree {
    void operator()(char* p) const { std::free(p); }
};
using BufferBlock = std::unique_ptr<char, BlockFree>;

struct ttys_entry {
    char name[NAME_LEN] = {};
    uint64_t ip = 0;  // network byte order in the low 32 bits
    int32_t tcp_port = 0;
    UniqueFd tty_fd;
    UniqueFd sock_fd;
    int32_t state = ST_NEW;
    char* tx_buf = nullptr;
    int32_t tx_len = 0;
    int32_t tx_pos = 0;
    char* rx_buf = nullptr;
    int32_t rx_len = 0;
    int32_t rx_pos = 0;
    int32_t msg_flags = 0;
    int64_t fail_time = 0;
    int32_t serv_index = 0;
    int32_t tcp_state = 0;
    int32_t tty_opens = 0;
    int32_t sock_opens = 0;
    int64_t state_time = 0;
    int64_t tty_time = 0;
    int64_t sock_time = 0;
    int64_t req_time = 0;
    int32_t not_connected = 0;
    int32_t kept = 0;
    corvane::OsslPtr<SSL> ssl;
    int32_t ssl_mode = 0;
    int64_t handshake_time = 0;
    UniqueFd slave_fd;
    int64_t tty_search_ms = 0;  // monotonic time of the last failed pty search, 0 when none
    BufferBlock block;  // owns tx_buf and rx_buf
};

struct serv_entry {
    uint64_t ip = 0;
    uint8_t async_id1[2] = {};
    uint8_t async_id2[2] = {};
    int64_t alive_time = 0;
    int64_t next_poll = 0;
    int32_t poll_count = 0;
    uint32_t ulbar_id = 0;
    uint16_t ulbar_id2 = 0;
    uint8_t ulbar_echo4[4] = {};
    uint8_t ulbar_echo2[2] = {};
};

extern ttys_entry ttys_info[MAX_TTYS];
extern ttys_entry chttys_info[MAX_TTYS];
extern serv_entry serv_info[MAX_TTYS];
extern int32_t ttys, servers;

extern int32_t task_state;
extern volatile sig_atomic_t Restart_daemon;
extern volatile sig_atomic_t Config_changed;
extern volatile sig_atomic_t Timeout;
extern int32_t Log_Enable, Alarm_Flag;
extern int32_t Multi_session, ConfigFile_Flag, UserDefine_Flag;
extern int32_t timeout_time, polling_time;
extern char filename[50];
extern char cffile[PATH_LEN], EventLog[PATH_LEN], StateLog[PATH_LEN];
extern int32_t polling_fd, polling_ulbar_fd;
extern int pipefd[2];
extern int32_t fds;
extern corvane::OsslPtr<SSL_CTX> sslc_ctx;
extern int32_t err1_count, err2_count;
extern int64_t last_log_time, last_rw_time;
extern int32_t log_tty_state[LOG_PORTS], log_tcp_state[LOG_PORTS];
extern bool No_tty_defined;

// Gives a just-parsed entry (otherwise at its defaults) its fresh buffer
// block and the state time now. Returns false when no block can be had.
bool init_new_entry(ttys_entry& e, int64_t now);

// Moves a port to `state` and records the time of the change.
void set_state(ttys_entry& e, int32_t state, int64_t now);

// Builds `serv_info` from the port table: one entry per distinct address in
// order of first appearance, each port's `serv_index` pointing at its entry.
void build_server_table(int64_t now);

// An entry address (network order in the low 32 bits) with a port.
sockaddr_in ipv4_address(uint64_t ip, uint16_t port);

// Dotted form of an entry address (network order in the low 32 bits).
const char* ip_text(uint64_t ip, char (&out)[16]);
