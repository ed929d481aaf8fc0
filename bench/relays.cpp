#include "relays.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "state_log.h"

namespace cvbench {

namespace fs = std::filesystem;

const char* relay_name(RelayKind kind) { return kind == RelayKind::Ulbard ? "ulbard" : "socat"; }

namespace {

constexpr double LINK_LIMIT = 60;  // seconds for every terminal to appear

void wait_for_links(const std::vector<std::string>& links, const char* who) {
    auto all_there = [&] {
        for (const auto& l : links)
            if (!fs::exists(l)) return false;
        return true;
    };
    if (!wait_until(all_there, LINK_LIMIT)) throw Abort(std::string(who) + ": terminals did not appear");
}

// Picks `count` consecutive free pty numbers for ulbard's names. The daemon
// reaches a number by opening ptys upwards from the lowest free one, at most
// 256 of them, so the block must not start too high. Above every number in use
// is safest (new ptys elsewhere take the lowest free numbers); when that is
// too high, a free gap lower down serves, with a margin below it; -1 if none.
int pick_first_pts(int count) {
    constexpr int MARGIN = 5;
    constexpr int WALK = 256;
    constexpr int NAMES = 1000;  // ttys000..ttys999
    std::set<int> used;
    for (const auto& entry : fs::directory_iterator("/dev/pts")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos) used.insert(std::stoi(name));
    }
    auto walk_ok = [&](int first) {
        auto used_below = std::distance(used.begin(), used.lower_bound(first));
        return first - used_below + 1 <= WALK;
    };
    auto all_free = [&](int from, int to) { return used.lower_bound(from) == used.upper_bound(to); };
    int above = (used.empty() ? 0 : *used.rbegin()) + MARGIN;
    if (above + count <= NAMES && walk_ok(above)) return above;
    for (int first = MARGIN; first + count <= NAMES && walk_ok(first); ++first)
        if (all_free(first - MARGIN, first + count - 1)) return first;
    return -1;
}

// Kills every process that runs `exe`: the daemon and any connection child it
// has at the moment; a member, so a constructor that throws still cleans up.
struct ExeKiller {
    std::string exe;
    ~ExeKiller() {
        for (int pass = 0; pass < 50 && !exe.empty(); ++pass) {
            bool any = false;
            for (pid_t pid : all_pids()) {
                if (exe_of(pid) != exe) continue;
                ::kill(pid, SIGKILL);
                any = true;
            }
            if (!any) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

class UlbardRelay : public Relay {
public:
    UlbardRelay(const std::string& binary, const std::vector<Endpoint>& eps, bool tls) {
        const std::string& d = dir_.path();
        // Not named plain "ulbard": a daemon restart elsewhere on this machine
        // kills every process of that name, and would take ours with it.
        const std::string exe = d + "/ulbard-bench";
        fs::copy_file(binary, exe);
        killer_.exe = exe;
        fs::create_directory(d + "/log");
        fs::create_directory(d + "/dev");
        // The daemon publishes pts N as ttysN, so its names must be free pty numbers.
        // Other programs' ptys come and go; wait for a block rather than fail.
        int first = -1;
        if (!wait_until([&] { return (first = pick_first_pts(static_cast<int>(eps.size()))) >= 0; }, LINK_LIMIT))
            throw Abort("ulbard: no block of " + std::to_string(eps.size()) + " free pty numbers");
        {
            std::ofstream cf(d + "/tolvattyd.cf");
            for (size_t i = 0; i < eps.size(); ++i) {
                char name[16];
                std::snprintf(name, sizeof name, "ttys%03d", first + static_cast<int>(i));
                cf << name << '\t' << eps[i].address << '\t' << eps[i].tcp_port << '\t' << (tls ? 1 : 0) << '\n';
                ttys_.push_back(d + "/dev/" + name);
            }
        }
        Child starter({exe}, {"CORVANE_HOME=" + d, "CORVANE_DEV_DIR=" + d + "/dev"}, d + "/ulbard.out");
        if (starter.wait(10) != 0) throw Abort("ulbard did not start (see " + d + ")");
        if (!wait_until([&] { return (daemon_ = find_daemon()) > 0; }, 10)) throw Abort("ulbard daemon not found");
        wait_for_links(ttys_, "ulbard");
    }

    double cpu_seconds() const override { return cvbench::cpu_seconds(daemon_); }
    double wait_seconds() const override { return run_queue_seconds(daemon_); }

    bool transferring() const override {
        const std::string log = state_log();
        for (const auto& t : ttys_) {
            auto port = corvane::findStatePort(log, t);
            if (!port || port->state != 9) return false;
        }
        return true;
    }

    std::string describe(size_t port) const override {
        const std::string log = state_log();
        auto at = log.find(ttys_.at(port) + " ");
        if (at == std::string::npos) return ttys_[port] + " (not in the state log)";
        return log.substr(at, log.find('\n', at) - at);
    }

private:
    std::string state_log() const {
        std::ifstream in(dir_.path() + "/log/state_0.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The detached daemon: runs our copy and its parent does not.
    pid_t find_daemon() const {
        for (pid_t pid : all_pids())
            if (exe_of(pid) == killer_.exe && exe_of(parent_of(pid)) != killer_.exe) return pid;
        return -1;
    }

    RunDir dir_;
    ExeKiller killer_;
    pid_t daemon_ = -1;
};

class SocatRelay : public Relay {
public:
    SocatRelay(const std::string& binary, const std::vector<Endpoint>& eps, bool tls) {
        for (size_t i = 0; i < eps.size(); ++i) {
            std::string link = dir_.path() + "/s" + std::to_string(i);
            std::string device = (tls ? "openssl:" : "tcp:") + eps[i].address + ":" + std::to_string(eps[i].tcp_port) +
                                 (tls ? ",verify=0" : "");
            procs_.emplace_back(std::vector<std::string>{binary, "pty,link=" + link + ",raw,echo=0", device},
                                std::vector<std::string>{}, dir_.path() + "/socat.log");
            ttys_.push_back(link);
        }
        wait_for_links(ttys_, "socat");
    }

    double cpu_seconds() const override { return sum_over_procs(cvbench::cpu_seconds); }
    double wait_seconds() const override { return sum_over_procs(run_queue_seconds); }

    // socat connects before it reads the pty, so bytes written early wait there.
    bool transferring() const override { return true; }

private:
    double sum_over_procs(double (*f)(pid_t)) const {
        double sum = 0;
        for (const auto& p : procs_) sum += f(p.pid());
        return sum;
    }

    RunDir dir_;
    std::vector<Child> procs_;
};

}  // namespace

std::unique_ptr<Relay> start_relay(RelayKind kind, const RelayTools& tools, const std::vector<Endpoint>& eps,
                                   bool tls) {
    if (kind == RelayKind::Ulbard) return std::make_unique<UlbardRelay>(tools.ulbard, eps, tls);
    return std::make_unique<SocatRelay>(tools.socat, eps, tls);
}

}  // namespace cvbench
