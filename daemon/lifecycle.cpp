#include "lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config.h"
#include "connection.h"
#include "log.h"
#include "polling.h"
#include "pty.h"
#include "relay.h"
#include "tables.h"
#include "tls.h"

#ifndef ULBARD_VERSION
#define ULBARD_VERSION "1.0.0 build 1"
#endif

namespace {

constexpr size_t MAX_FILENAME = sizeof filename - 1;  // 49 characters

int32_t Foreground_Flag = 0;  // -n

void install(int sig, void (*handler)(int)) {
    struct sigaction sa{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

void wait_handle(int) { Restart_daemon = 2; }
void restart_handle(int) {
    Restart_daemon = 1;
    install(SIGTERM, wait_handle);
}
void config_changed_handle(int) { Config_changed = 1; }
void timeout_handle(int) { Timeout = 1; }

// 256 ports hold up to 768 descriptors, and a pty search 256 more.
void raise_fd_limit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    rlim_t want = 4096;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) want = rl.rlim_max;
    if (rl.rlim_cur < want) {
        rl.rlim_cur = want;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// Detaches from the starting program: a child in a session of its own, so a
// hang-up of the starter's terminal never reaches the daemon, and the end of
// the daemon never touches the starter's session. With -n it stays in the
// foreground (systemd, debugging) and keeps its standard descriptors.
void tolvattyd_daemon_start() {
    if (!Foreground_Flag && getppid() != 1) {
        signal(SIGTTOU, SIG_IGN);
        signal(SIGTTIN, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        pid_t pid = fork();
        if (pid < 0) {
            log_event("Can't fork first child !");
            std::exit(0);
        }
        if (pid > 0) _exit(0);
        setsid();
    }
    if (!Foreground_Flag) {
        closelog();  // its socket may sit on 0, 1 or 2
        close(0);
        close(1);
        close(2);
        log_open_syslog();  // connects again with the next line
    }
    errno = 0;
    if (chdir("/") != 0) { /* logs use absolute paths */ }
    umask(0);  // every file the daemon creates names its own mode
}

// Ends a port's connection (TLS session first) and gives its pty back.
void close_port(ttys_entry& e) {
    close_connection(e);
    release_tty(e);
}

// Closes every port's connection and terminal after a stop.
void close_everything() {
    if (pipefd[0] >= 0) close(pipefd[0]);
    if (pipefd[1] >= 0) close(pipefd[1]);
    pipefd[0] = pipefd[1] = -1;
    poll_close_sockets();
    for (int i = 0; i < ttys; ++i) close_port(ttys_info[i]);
}

// Waits for SIGTERM, SIGUSR1 or SIGALRM without losing one that arrives
// between the test and the wait.
void wait_for_signal() {
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGTERM, SIGUSR1, SIGHUP, SIGALRM}) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    // Only a signal that arrives while stopped ends the wait, not an alarm or
    // reload request left over from the last pass.
    Config_changed = 0;
    Timeout = 0;
    while (Restart_daemon == 1 && !Config_changed && !Timeout) sigsuspend(&old);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Minutes of silence before a device's ports are recycled; a larger -t value
// is taken as this (a year), so the seconds always fit.
constexpr long long MAX_MINUTES = 366LL * 24 * 60;

// The leading decimal integer of an option value (0 when there is none),
// clamped to +-`limit` instead of overflowing.
long long option_number(const char* text, long long limit) {
    long long v = std::strtoll(text, nullptr, 10);
    return v > limit ? limit : (v < -limit ? -limit : v);
}

void print_usage() {
    std::printf("Usage: ulbard [-t minutes] [-f file] [-u file] [-d 1] [-k] [-x] [-n]\n"
                "Relays each mapped serial port of the mapping table (tolvattyd.cf) to a pseudo-terminal.\n"
                "  -t N     poll the devices over UDP; recycle a silent device's ports after N minutes\n"
                "  -f FILE  read FILE (in the daemon's directory) in place of the mapping table\n"
                "  -u FILE  as -f, with lines that carry a full device path\n"
                "  -d 1     log operations that take longer than 10 seconds\n"
                "  -k       recycle at most one port per polling reply\n"
                "  -x       write no logs\n"
                "  -n       stay in the foreground (do not detach)\n"
                "  --version, --help  print and exit\n"
                "SIGHUP or SIGUSR1 reloads the table; SIGTERM stops, and a second SIGTERM resumes.\n");
}

}  // namespace

OptionAction parse_options(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* opt = argv[i];
        bool has_value = i + 1 < argc;
        if (std::strcmp(opt, "-t") == 0) {
            if (!has_value) continue;  // a missing value: the option is ignored
            long long minutes = option_number(argv[++i], MAX_MINUTES);
            timeout_time = static_cast<int32_t>(60 * minutes);
            if (minutes > 0) polling_time = static_cast<int32_t>((60 * minutes - 20) / 4);
        } else if (std::strcmp(opt, "-f") == 0 || std::strcmp(opt, "-u") == 0) {
            if (!has_value) continue;
            const char* name = argv[++i];
            if (std::strlen(name) > MAX_FILENAME) continue;  // too long: ignored
            std::snprintf(filename, sizeof filename, "%s", name);
            (opt[1] == 'f' ? ConfigFile_Flag : UserDefine_Flag) = 1;
        } else if (std::strcmp(opt, "-d") == 0) {
            if (!has_value) continue;
            if (option_number(argv[++i], INT32_MAX) == 1) Alarm_Flag = 1;
        } else if (std::strcmp(opt, "-k") == 0) {
            Multi_session = 1;
        } else if (std::strcmp(opt, "-x") == 0) {
            Log_Enable = 0;
        } else if (std::strcmp(opt, "-n") == 0) {
            Foreground_Flag = 1;
        } else if (std::strcmp(opt, "--version") == 0) {
            return OptionAction::Version;
        } else if (std::strcmp(opt, "--help") == 0) {
            return OptionAction::Help;
        } else {
            break;
        }
    }
    return OptionAction::Run;
}

namespace {

// A kept port whose SSL mode changed must not go on with the connection of
// the old mode (a device no longer trusted, say): its connection is closed
// and made anew with the new mode, while its pty stays.
void apply_new_ssl_mode(ttys_entry& e, int32_t mode, int64_t now) {
    if (e.ssl_mode == mode) return;
    e.ssl_mode = mode;
    switch (e.state) {
    case ST_HANDSHAKE:
    case ST_TRANSFER:
    case ST_RESET:
        e.handshake_time = 0;
        set_state(e, ST_MUST_CLOSE, now);
        break;
    case ST_TTY_FAILED:
        // The terminal is reopened anyway: start the port afresh.
        close_port(e);
        set_state(e, ST_NEW, now);
        break;
    default:
        // Not connected yet, or a connect or close under way: the next
        // connection is made with the new mode.
        break;
    }
}

}  // namespace

void tolvattyd_change_config() {
    int n = read_config_file(cffile, UserDefine_Flag != 0, chttys_info);  // the form the start used
    if (n >= 0) {
        int64_t now = time(nullptr);
        bool taken[MAX_TTYS] = {};  // a new entry takes over at most one old one
        for (int i = 0; i < ttys; ++i) {
            ttys_entry& old = ttys_info[i];
            old.kept = 0;
            for (int j = 0; j < n; ++j) {
                ttys_entry& fresh = chttys_info[j];
                if (!taken[j] && std::strcmp(fresh.name, old.name) == 0 && fresh.ip == old.ip &&
                    fresh.tcp_port == old.tcp_port) {
                    int32_t mode = fresh.ssl_mode;
                    fresh = std::move(old);
                    apply_new_ssl_mode(fresh, mode, now);
                    taken[j] = true;
                    old.kept = 1;
                    break;
                }
            }
        }
        for (int i = 0; i < ttys; ++i) {
            ttys_entry& old = ttys_info[i];
            if (old.kept) continue;
            close_port(old);
            old.block.reset();
        }
        for (int j = 0; j < n; ++j) {
            ttys_info[j] = std::move(chttys_info[j]);
            ttys_info[j].kept = 0;
        }
        ttys = n;
    }
    if (poll_async_server_init() != 0) { /* logged; polling resumes at the next reload */ }
}

void run_daemon(int argc, char** argv) {
    // Handlers first: a signal during the first reads only sets a flag.
    install(SIGTERM, restart_handle);
    install(SIGUSR1, config_changed_handle);
    install(SIGHUP, config_changed_handle);
    switch (parse_options(argc, argv)) {
        case OptionAction::Version:
            std::printf("ulbard %s\n", ULBARD_VERSION);
            std::exit(0);
        case OptionAction::Help:
            print_usage();
            std::exit(0);
        case OptionAction::Run:
            break;
    }
    log_open_syslog();
    raise_fd_limit();
    for (int i = 0; i < LOG_PORTS; ++i) log_tty_state[i] = log_tcp_state[i] = -1;
    Restart_daemon = 0;
    polling_fd = polling_ulbar_fd = -1;
    No_tty_defined = false;
    bool detached = false;
    bool stopped = false;
    bool new_state_log = true;  // the ring moves once per start, not per re-read
    for (;;) {
        task_state = 10;
        if (stopped) {
            close_everything();
            stopped = false;
        }
        task_state = 20;
        if (Restart_daemon == 1) {
            install(SIGTERM, wait_handle);
            task_state = 21;
            log_state();
            wait_for_signal();
        }
        task_state = 30;
        parse_options(argc, argv);
        task_state = 40;
        if (tolvattyd_read_config(argv[0], new_state_log) == 0) {
            new_state_log = false;
            if (!No_tty_defined) {
                log_event("Not any pseudo tty defined");
                No_tty_defined = true;
            }
            log_state();
            sleep(1);  // re-read once a second, not in a busy loop
            continue;
        }
        No_tty_defined = false;
        task_state = 50;
        // A daemon stopped before its first table still has to detach.
        if (Restart_daemon == 0 || !detached) {
            log_state();
            if (!detached) {
                tolvattyd_daemon_start();
                detached = true;
            }
            task_state = 51;
            log_state();
        }
        task_state = 60;
        if (polling_time != 0 && poll_async_server_init() != 0) {
            log_state();
            new_state_log = false;
            sleep(1);
            continue;
        }
        task_state = 70;
        if (pipe(pipefd) != 0) {
            pipefd[0] = pipefd[1] = -1;
            log_event("pipe error");
            log_state();
            new_state_log = false;
            sleep(1);
            continue;
        }
        fcntl(pipefd[0], F_SETFL, fcntl(pipefd[0], F_GETFL) | O_NONBLOCK);
        signal(SIGCHLD, SIG_IGN);
        Restart_daemon = 0;
        Timeout = 0;
        log_event("TOLVA Fixed TTY daemon program starting (Ver%s) ...", ULBARD_VERSION);
        install(SIGTERM, restart_handle);
        if (Alarm_Flag) install(SIGALRM, timeout_handle);
        log_state();
        task_state = 80;
        tls_context_setup();
        Config_changed = 0;
        tolvattyd_handle_ttys();
        stopped = true;
        new_state_log = true;  // a resume is a new start
    }
}
