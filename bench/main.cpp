// ulbar-bench: ulbard against socat, the same devices and the same method,
// each scenario run A B A B; prints a Markdown table of the pooled results.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "measure.h"
#include "process.h"
#include "relays.h"
#include "simulator.h"

using namespace cvbench;

namespace {

// A serial line sends 10 bits per byte (start, 8 data, stop), so 921,600 baud carries 92,160 bytes
// a second.
constexpr double SERIAL_RATE = 921600.0 / 10;  // bytes a second of a 921,600-baud line
constexpr size_t MESSAGE = 16;                   // bytes per request in the many-port round trips
constexpr double MIB = 1024.0 * 1024.0;
// Bounds both the wait for every port to echo a probe and the wait for a relay to connect to a
// sink.
constexpr double START_LIMIT = 60;               // seconds for a relay to pass data on every port

// The names accepted by --only; "bulk" and "tls" each expand to several result keys in Bench::run.
const char* const SCENARIOS[] = {"latency", "bulk", "ports16", "ports64", "tls", "paced64", "paced256"};

struct Options {
    std::string build = "build/release";
    std::string socat = "/usr/bin/socat";
    int rounds = 2;
    int latency_count = 2000;
    uint64_t bulk = 64 * 1024 * 1024;
    double rt_seconds = 5;
    double paced_seconds = 10;
    bool tls12 = false;
    std::set<std::string> only;

    // With no --only given, every scenario runs.
    bool selected(const std::string& s) const { return only.empty() || only.count(s); }
};

void usage() {
    std::cout << "Usage: ulbar-bench [options]\n"
                 "  --quick           one round, shorter runs (under a minute)\n"
                 "  --rounds N        rounds of ulbard then socat per scenario (default 2)\n"
                 "  --only LIST       comma-separated scenarios: latency,bulk,ports16,ports64,tls,paced64,paced256\n"
                 "  --build DIR       build directory with daemon/ulbard and tools/ulbar-sim (default build/release)\n"
                 "  --socat PATH      socat binary (default /usr/bin/socat)\n"
                 "  --tls12           TLS devices offer TLS 1.2 at most (default: 1.3 too)\n";
}

// Options apply left to right, so "--quick --rounds 3" gives three rounds while "--rounds 3
// --quick" gives one. A non-numeric --rounds makes std::stoi throw, which main reports like an
// Abort.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Consumes the next argument as this option's value and advances i past it.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw Abort(a + " needs a value");
            return argv[++i];
        };
        if (a == "--quick") {
            o.rounds = 1;
            o.latency_count = 500;
            o.bulk = 16 * 1024 * 1024;
            o.rt_seconds = 2;
            o.paced_seconds = 3;
        } else if (a == "--rounds") {
            // Rounds below 1 are raised to 1, so every selected scenario runs at least once.
            o.rounds = std::max(1, std::stoi(value()));
        } else if (a == "--only") {
            std::stringstream list(value());
            for (std::string s; std::getline(list, s, ',');) {
                // Each listed name is checked, so a typo stops the run before any device starts.
                if (std::find(std::begin(SCENARIOS), std::end(SCENARIOS), s) == std::end(SCENARIOS))
                    throw Abort("unknown scenario " + s);
                o.only.insert(s);
            }
        } else if (a == "--build") {
            o.build = value();
        } else if (a == "--socat") {
            o.socat = value();
        } else if (a == "--tls12") {
            o.tls12 = true;
        } else if (a == "--help") {
            usage();
            std::exit(0);
        } else {
            usage();
            throw Abort("unknown option " + a);
        }
    }
    return o;
}

// What one relay did in one kind of measurement, over all rounds.
struct Tally {
    // Round-trip or chunk latencies in microseconds, pooled from every round.
    std::vector<double> us;
    // Sums of wall, CPU and run-queue time and bytes over all rounds, so rates are pooled rather
    // than averaged per round.
    Window w;
    // Completed many-port round trips; target, sent and received are filled only by the paced
    // scenarios.
    uint64_t trips = 0;
    uint64_t wrong = 0;
    uint64_t target = 0;
    uint64_t sent = 0;
    uint64_t received = 0;

    void add(const Window& x) {
        w.seconds += x.seconds;
        w.cpu += x.cpu;
        w.wait += x.wait;
        w.bytes += x.bytes;
    }
    // Nearest-rank percentile on a copy, leaving us unsorted: with 500 samples, q = 0.5 gives k =
    // ceil(250) - 1 = 249, the 250th smallest. Returns NaN when there are no samples, which the
    // table prints as a dash.
    double percentile(double q) const {
        if (us.empty()) return NAN;
        std::vector<double> v = us;
        size_t k = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size()))) - 1;
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
        return v[k];
    }
    // Zero seconds or zero bytes yields a non-finite value, which Table::fmt also prints as a
    // dash.
    double mib_per_s() const { return w.bytes / MIB / w.seconds; }
    double cpu_ms_per_mib() const { return w.cpu * 1000 / (w.bytes / MIB); }
};

using Pair = std::array<Tally, 2>;  // indexed by RelayKind

// Index 0 is ulbard and 1 is socat; table_of reads [0] as the ulbard column and [1] as the socat
// column.
size_t idx(RelayKind k) { return k == RelayKind::Ulbard ? 0 : 1; }

// The simulated devices, shared by every scenario and both relays.
struct Devices {
    // Each simulated device gets its own loopback address, and the three TLS devices take the same
    // mode flags as their plain counterparts plus the TLS ones. The bulk size is passed to both
    // sources so they send exactly what a pull reads.
    Devices(const std::string& sim, const std::string& dir, uint64_t bulk, bool tls12)
        : echo(sim, dir, "echo", "127.88.1.1", 16, 16, {}),
          sink(sim, dir, "sink", "127.88.2.1", 1, 1, {"--sink"}),
          source(sim, dir, "source", "127.88.3.1", 1, 1, {"--source", std::to_string(bulk)}),
          tls_echo(sim, dir, "tls-echo", "127.88.4.1", 1, 1, tls({}, tls12)),
          tls_sink(sim, dir, "tls-sink", "127.88.5.1", 1, 1, tls({"--sink"}, tls12)),
          tls_source(sim, dir, "tls-source", "127.88.6.1", 1, 1, tls({"--source", std::to_string(bulk)}, tls12)) {}
    Simulator echo, sink, source, tls_echo, tls_sink, tls_source;

private:
    // Takes mode by value so the caller's list is left untouched; "--tls-max-1.2" is added only
    // when --tls12 was given.
    static std::vector<std::string> tls(std::vector<std::string> mode, bool tls12) {
        mode.push_back("--tls-selfsigned");
        if (tls12) mode.push_back("--tls-max-1.2");
        return mode;
    }
};

// Runs the selected scenarios against both relays and collects pooled tallies in results and
// failed scenario names in failures; main then turns results into the table.
class Bench {
public:
    Bench(const Options& o, const RelayTools& tools, Devices& d) : o_(o), tools_(tools), d_(d) {}

    // Scenarios run in a fixed order whatever the order given to --only. Each key used here must
    // match a key that table_of looks up, or its rows are silently left out.
    void run() {
        if (o_.selected("latency")) alternate("latency", "latency", [&](auto k, auto& t) { latency(k, false, t); });
        if (o_.selected("bulk")) {
            alternate("bulk to device", "push", [&](auto k, auto& t) { push(k, false, t); });
            alternate("bulk from device", "pull", [&](auto k, auto& t) { pull(k, false, t); });
        }
        if (o_.selected("ports16")) alternate("16 ports", "ports16", [&](auto k, auto& t) { ports(k, 16, t); });
        if (o_.selected("ports64")) alternate("64 ports", "ports64", [&](auto k, auto& t) { ports(k, 64, t); });
        if (o_.selected("tls")) {
            alternate("TLS latency", "tls-latency", [&](auto k, auto& t) { latency(k, true, t); });
            alternate("TLS bulk to device", "tls-push", [&](auto k, auto& t) { push(k, true, t); });
            alternate("TLS bulk from device", "tls-pull", [&](auto k, auto& t) { pull(k, true, t); });
        }
        if (o_.selected("paced64")) alternate("paced 64 ports", "paced64", [&](auto k, auto& t) { paced(k, 64, t); });
        if (o_.selected("paced256"))
            alternate("paced 256 ports", "paced256", [&](auto k, auto& t) { paced(k, 256, t); });
    }

    // Keyed by measurement, such as "latency" or "tls-push"; an entry exists only if every round
    // of that measurement succeeded.
    std::map<std::string, Pair> results;
    std::vector<std::string> failures;

private:
    // Runs `body` A B A B into results[key]; a failed measurement drops the
    // whole scenario (one relay's rounds alone would not compare) and the run
    // goes on.
    void alternate(const std::string& what, const std::string& key,
                   const std::function<void(RelayKind, Tally&)>& body) {
        // The try spans all rounds of both relays, so any Abort throws away the rounds already
        // tallied for this key.
        try {
            for (int r = 1; r <= o_.rounds; ++r)
                for (RelayKind k : {RelayKind::Ulbard, RelayKind::Socat}) {
                    std::cerr << "[" << what << "] " << relay_name(k) << ", round " << r << "/" << o_.rounds
                              << std::endl;
                    // operator[] creates the Pair on the first round; later rounds add into the
                    // same Tally.
                    body(k, results[key][idx(k)]);
                }
        } catch (const Abort& e) {
            std::cerr << "[" << what << "] failed: " << e.what() << std::endl;
            failures.push_back(what + ": " + e.what());
            // Erasing keeps table_of from printing a row with only some rounds, or with only one
            // relay's numbers.
            results.erase(key);
        }
    }

    // Starts the relay, opens every one of its terminals into fds, and returns only once each port
    // has echoed a probe. The relay is returned so the caller keeps it alive while measuring on
    // fds.
    std::unique_ptr<Relay> echo_relay(RelayKind k, const Simulator& sim, int ports, std::vector<UniqueFd>& fds) {
        auto relay = start_relay(k, tools_, sim.endpoints(ports), sim.tls());
        fds = open_ttys(*relay);
        wait_for_echo(fds, *relay, START_LIMIT);
        return relay;
    }

    // Uses only the first port; the relay stops when it goes out of scope after this round.
    void latency(RelayKind k, bool tls, Tally& t) {
        std::vector<UniqueFd> fds;
        auto relay = echo_relay(k, tls ? d_.tls_echo : d_.echo, 1, fds);
        auto us = one_byte_round_trips(fds[0].get(), o_.latency_count, t.wrong);
        t.us.insert(t.us.end(), us.begin(), us.end());
    }

    void push(RelayKind k, bool tls, Tally& t) {
        const Simulator& sim = tls ? d_.tls_sink : d_.sink;
        auto eps = sim.endpoints(1);
        // Unlike the echo scenarios, no probe can be sent through a sink, so readiness is taken
        // from the sink's connection count and the relay's own state.
        auto relay = start_relay(k, tools_, eps, sim.tls());
        // Bytes written before ulbard's connection is up would be dropped.
        if (!wait_until([&] { return sim.stats(eps[0]).connected >= 1 && relay->transferring(); }, START_LIMIT))
            throw Abort(std::string(relay_name(k)) + " never connected to the sink: " + relay->describe(0));
        // The terminal is opened only after the connection is up, so nothing is written to it
        // before then.
        UniqueFd fd = open_tty(relay->ttys()[0]);
        t.add(push_to_sink(fd.get(), sim, eps[0], o_.bulk, *relay));
    }

    // No readiness wait here: the source's first bytes arrive whenever the relay connects, and
    // pull_from_source leaves the first quarter out of the timing.
    void pull(RelayKind k, bool tls, Tally& t) {
        const Simulator& sim = tls ? d_.tls_source : d_.source;
        auto relay = start_relay(k, tools_, sim.endpoints(1), sim.tls());
        UniqueFd fd = open_tty(relay->ttys()[0]);
        t.add(pull_from_source(fd.get(), o_.bulk, *relay, t.wrong));
    }

    // Runs a load over `n` echo ports and adds what every echo load has.
    template <class Run>
    auto echo_load(RelayKind k, int n, Tally& t, Run run) {
        std::vector<UniqueFd> fds;
        auto relay = echo_relay(k, d_.echo, n, fds);
        auto r = run(fds, *relay);
        t.add(r.window);
        t.wrong += r.wrong;
        t.us.insert(t.us.end(), r.latency_us.begin(), r.latency_us.end());
        return r;
    }

    // trips is the only field ports adds beyond what echo_load has already taken.
    void ports(RelayKind k, int n, Tally& t) {
        auto r = echo_load(k, n, t, [&](const auto& fds, const Relay& relay) {
            return concurrent_round_trips(fds, MESSAGE, o_.rt_seconds, relay);
        });
        t.trips += r.trips;
    }

    // Adds target, sent and received, which table_of uses for the paced rows on loss and on the
    // share of the pace achieved.
    void paced(RelayKind k, int n, Tally& t) {
        auto r = echo_load(k, n, t, [&](const auto& fds, const Relay& relay) {
            return paced_echo(fds, SERIAL_RATE, o_.paced_seconds, relay);
        });
        t.target += r.target;
        t.sent += r.sent;
        t.received += r.received;
    }

    const Options& o_;
    const RelayTools& tools_;
    Devices& d_;
};

// The required ratio of ulbard's figure to socat's figure for a row; None means the row is shown
// for reference only.
enum class Goal { None, AtMostOne, AtLeastOneAndHalf };

class Table {
public:
    // The ratio is ulbard over socat. For example u = 40 µs and s = 50 µs gives "0.80x", which
    // meets AtMostOne. If either value is non-finite or socat's is not positive, both ratio and
    // Met are left blank.
    void row(const std::string& figure, double u, double s, int digits, Goal goal) {
        std::string ratio = "–", met = "";
        if (std::isfinite(u) && std::isfinite(s) && s > 0) {
            double q = u / s;
            ratio = fmt(q, 2) + "x";
            if (goal == Goal::AtMostOne) met = q <= 1.0 ? "yes" : "**no**";
            if (goal == Goal::AtLeastOneAndHalf) met = q >= 1.5 ? "yes" : "**no**";
        }
        // The goal column is printed even when the ratio cannot be computed, so a missing socat
        // figure still shows what was required.
        const char* g = goal == Goal::AtMostOne ? "≤ 1.0x" : goal == Goal::AtLeastOneAndHalf ? "≥ 1.5x" : "";
        out_ << "| " << figure << " | " << fmt(u, digits) << " | " << fmt(s, digits) << " | " << ratio << " | " << g
             << " | " << met << " |\n";
    }
    // A count that must be zero for the relay under test.
    void must_be_zero(const std::string& figure, uint64_t u, uint64_t s) {
        // Only ulbard's count is judged; socat's count is printed for comparison.
        out_ << "| " << figure << " | " << u << " | " << s << " | – | 0 | " << (u == 0 ? "yes" : "**no**") << " |\n";
    }
    // The header row is added here so rows can be appended in any number before the table is read.
    std::string text() const {
        return "| Figure | ulbard | socat | ulbard/socat | Goal | Met |\n|---|---:|---:|---:|---|---|\n" + out_.str();
    }

private:
    // Non-finite values print as an en dash, the same mark used for a ratio that cannot be
    // computed.
    static std::string fmt(double v, int digits) {
        if (!std::isfinite(v)) return "–";
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", digits, v);
        return buf;
    }
    std::ostringstream out_;
};

// Every lookup through add goes through has first, so operator[] on the non-const map never
// inserts a key that is missing.
std::string table_of(std::map<std::string, Pair>& res) {
    Table t;
    auto has = [&](const std::string& key) { return res.count(key) > 0; };
    auto add = [&](const std::string& key, const std::string& figure, const std::function<double(const Tally&)>& f,
                   int digits, Goal goal) {
        if (has(key)) t.row(figure, f(res[key][0]), f(res[key][1]), digits, goal);
    };
    auto median = [](const Tally& x) { return x.percentile(0.5); };
    auto p99 = [](const Tally& x) { return x.percentile(0.99); };
    auto rate = [](const Tally& x) { return x.mib_per_s(); };
    auto cpu = [](const Tally& x) { return x.cpu_ms_per_mib(); };
    // Run-queue time as a percentage of wall time, summed over rounds.
    auto wait_share = [](const Tally& x) { return 100.0 * x.w.wait / x.w.seconds; };
    // Spells out the message size, giving "16-byte" with MESSAGE at 16.
    const std::string msg = std::to_string(MESSAGE) + "-byte";

    // The goals hold for plain TCP; the TLS rows are for comparison only.
    auto single_port = [&](const std::string& key_prefix, const std::string& figure_prefix, Goal goal) {
        add(key_prefix + "latency", figure_prefix + "1-byte round trip, median (µs)", median, 1, goal);
        add(key_prefix + "latency", figure_prefix + "1-byte round trip, p99 (µs)", p99, 1, Goal::None);
        add(key_prefix + "push", figure_prefix + "program → device (MiB/s)", rate, 1, Goal::None);
        add(key_prefix + "push", figure_prefix + "program → device, relay CPU (ms/MiB)", cpu, 2, goal);
        add(key_prefix + "pull", figure_prefix + "device → program (MiB/s)", rate, 1, Goal::None);
        add(key_prefix + "pull", figure_prefix + "device → program, relay CPU (ms/MiB)", cpu, 2, goal);
    };
    single_port("", "1 port: ", Goal::AtMostOne);
    for (const char* key : {"ports16", "ports64"}) {
        // substr(5) drops "ports", so "ports16" becomes "16 ports: ".
        std::string k = std::string(key).substr(5) + " ports: ";
        // Trips per second over the pooled measuring windows; only the 64-port figure carries a
        // goal, of at least 1.5 times socat's rate.
        add(key, k + msg + " round trips/s, all ports", [&](const Tally& x) { return x.trips / x.w.seconds; }, 0,
            std::string(key) == "ports64" ? Goal::AtLeastOneAndHalf : Goal::None);
        add(key, k + "round trip median (µs)", median, 1, Goal::None);
        add(key, k + "round trip p99 (µs)", p99, 1, Goal::None);
        add(key, k + "relay CPU (ms/MiB, both directions)", cpu, 1, Goal::AtMostOne);
        add(key, k + "relay waiting for a CPU (% of wall time)", wait_share, 1, Goal::None);
    }
    single_port("tls-", "TLS, 1 port: ", Goal::None);
    for (const char* key : {"paced64", "paced256"}) {
        if (!has(key)) continue;
        // substr(5) drops "paced", and the 92 KB/s in the label is SERIAL_RATE, 92,160 bytes a
        // second.
        std::string k = "Paced " + std::string(key).substr(5) + " × 92 KB/s: ";
        const Tally& u = res[key][0];
        const Tally& s = res[key][1];
        // Lost bytes are those sent but never received, counted only when sent exceeds received,
        // added to the bytes that came back wrong.
        t.must_be_zero(k + "bytes lost or out of place",
                       u.wrong + (u.sent > u.received ? u.sent - u.received : 0),
                       s.wrong + (s.sent > s.received ? s.sent - s.received : 0));
        add(key, k + "rate achieved (% of pace)", [](const Tally& x) { return 100.0 * x.sent / x.target; }, 1,
            Goal::None);
        add(key, k + "chunk round trip median (µs)", median, 0, Goal::AtMostOne);
        add(key, k + "chunk round trip p99 (µs)", p99, 0, Goal::None);
        add(key, k + "relay CPU share (%)", [](const Tally& x) { return 100.0 * x.w.cpu / x.w.seconds; }, 1,
            Goal::None);
        add(key, k + "relay CPU (ms/MiB, both directions)", cpu, 2, Goal::AtMostOne);
        add(key, k + "relay waiting for a CPU (% of wall time)", wait_share, 1, Goal::None);
    }
    // Totals the wrong counts of every non-paced key that verifies data. Push is left out because
    // the sink only counts bytes, and the paced keys are left out because their rows above already
    // include them.
    uint64_t wrong[2] = {0, 0};
    for (const char* key : {"latency", "pull", "ports16", "ports64", "tls-latency", "tls-pull"})
        if (has(key))
            for (size_t i = 0; i < 2; ++i) wrong[i] += res[key][i].wrong;
    t.must_be_zero("Echo and source checks: bytes wrong", wrong[0], wrong[1]);
    return t.text();
}

// Reads only the first field of /proc/loadavg, the one-minute average; an unreadable file gives an
// empty string.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

std::string header(const Options& o, const std::string& load_before) {
    std::ostringstream h;
    std::time_t now = std::time(nullptr);
    char when[64];
    // gmtime matches the "UTC" written into the format.
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    // The "(2 cores)" text is fixed and is not read from the machine.
    h << "Run ending " << when << ", " << o.rounds
      << " round(s) per scenario (ulbard, socat alternating); load average " << load_before << " before, "
      << load_average() << " after (2 cores); " << o.latency_count << " round trips for latency, "
      << static_cast<double>(o.bulk) / MIB << " MiB per bulk transfer, " << o.rt_seconds << " s per many-port run, "
      << o.paced_seconds << " s per paced run; TLS devices offer " << (o.tls12 ? "TLS 1.2 at most" : "TLS 1.3")
      << ".\n\n";
    return h.str();
}

}  // namespace

int main(int argc, char** argv) {
    // Installed first so an interrupt during any scenario can be picked up by the measuring loops.
    install_stop_handlers();
    // 256 ports: the daemon's ptys and sockets, 256 socat processes' pipes, our terminals.
    raise_fd_limit(8192);
    try {
        Options o = parse(argc, argv);
        namespace fs = std::filesystem;
        // Absolute paths keep the binaries reachable even if a child process runs from another
        // directory.
        RelayTools tools{fs::absolute(o.build + "/daemon/ulbard").string(), o.socat};
        std::string sim = fs::absolute(o.build + "/tools/ulbar-sim/ulbar-sim").string();
        // All three binaries are checked before any device starts, so a wrong --build or --socat
        // fails at once.
        for (const auto& p : {tools.ulbard, sim, tools.socat})
            if (!fs::exists(p)) throw Abort(p + " not found");
        // Sampled before the devices start, so the header can show the load before and after the
        // whole run.
        const std::string load_before = load_average();
        // Declared before devices, so it is destroyed after them.
        RunDir dir;
        Devices devices(sim, dir.path(), o.bulk, o.tls12);
        Bench bench(o, tools, devices);
        bench.run();
        std::cout << header(o, load_before) << table_of(bench.results);
        for (const auto& f : bench.failures) std::cout << "\nFailed: " << f << "\n";
        // A failed scenario still prints the table of the rest, but the exit status is 1.
        return bench.failures.empty() ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "ulbar-bench: " << e.what() << std::endl;
        return 1;
    }
}
