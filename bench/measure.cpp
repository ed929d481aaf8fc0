/*
 * Measures relay traffic from the program's side of the relay's terminals: opening them raw,
 * waiting until each port echoes, and running single-port round trips, bulk pushes and pulls,
 * many-port round trips and paced echo loads. Each measurement takes a Meter, which snapshots wall
 * time, relay CPU and run-queue time when it is built and returns the differences in a Window. All
 * terminals are non-blocking, so read_some and write_some return 0 when the terminal is not ready,
 * and the loops poll between tries. Each loop calls check_stop and throws Abort on a timeout or a
 * failed read or write. Data checks count mismatched bytes in a wrong counter instead of aborting.
 */
#include "measure.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <utility>

namespace cvbench {

namespace {

constexpr int ECHO_LIMIT_MS = 2000;      // one round trip on an idle port
constexpr double TRANSFER_LIMIT = 120;   // seconds for one bulk transfer
constexpr double PROBE_RESEND = 0.3;     // seconds before a probe is sent again
// After the load ends, ports still waiting for echoes get this long before the loop gives up.
constexpr double TAIL_LIMIT = 5;         // seconds to wait for echoes after the load

double us_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

// False on both timeout and poll error, and callers treat either as "not ready in time".
bool wait_fd(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms) > 0;
}

// read(2) that turns "nothing yet" into 0 and a closed terminal into Abort.
size_t read_some(int fd, unsigned char* buf, size_t n) {
    // A return of 0 from read means the other side of the terminal closed, which is fatal here.
    ssize_t r = ::read(fd, buf, n);
    if (r > 0) return static_cast<size_t>(r);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    throw Abort(std::string("terminal read failed: ") + (r == 0 ? "end of file" : std::strerror(errno)));
}

// May write fewer than n bytes; callers that need the whole buffer either loop or check the count.
size_t write_some(int fd, const unsigned char* buf, size_t n) {
    ssize_t w = ::write(fd, buf, n);
    if (w >= 0) return static_cast<size_t>(w);
    if (errno == EAGAIN || errno == EINTR) return 0;
    throw Abort(std::string("terminal write failed: ") + std::strerror(errno));
}

// The clock and the relay's CPU and run-queue time from a starting point.
class Meter {
public:
    // Snapshots are taken at construction, so it must be built right when timing should begin.
    explicit Meter(const Relay& relay)
        : relay_(relay), t0_(Clock::now()), cpu0_(relay.cpu_seconds()), wait0_(relay.wait_seconds()) {}
    Clock::time_point start() const { return t0_; }
    Window window(double bytes) const {
        return Window{seconds_between(t0_, Clock::now()), relay_.cpu_seconds() - cpu0_,
                      relay_.wait_seconds() - wait0_, bytes};
    }

private:
    const Relay& relay_;
    Clock::time_point t0_;
    double cpu0_;
    double wait0_;
};

// One entry per terminal in the same order as fds, so pfds[i] always refers to fds[i].
std::vector<pollfd> read_set(const std::vector<UniqueFd>& fds) {
    std::vector<pollfd> pfds;
    for (const auto& fd : fds) pfds.push_back(pollfd{fd.get(), POLLIN, 0});
    return pfds;
}

}  // namespace

UniqueFd open_tty(const std::string& path) {
    // O_NONBLOCK is what makes read_some and write_some return 0 rather than block; O_NOCTTY keeps
    // the terminal from becoming the process's controlling terminal.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) throw Abort("cannot open " + path + ": " + std::strerror(errno));
    termios tio;
    // Raw mode stops the line discipline from buffering lines, echoing locally or changing bytes;
    // if the attributes cannot be read the terminal is used as it is.
    if (::tcgetattr(fd.get(), &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd.get(), TCSANOW, &tio);
    }
    return fd;
}

std::vector<UniqueFd> open_ttys(const Relay& relay) {
    std::vector<UniqueFd> fds;
    for (const auto& path : relay.ttys()) fds.push_back(open_tty(path));
    return fds;
}

// Each port gets a one-byte probe and is ready once that probe's value comes back as the last byte
// of a read. Unanswered probes are replaced every PROBE_RESEND seconds with the next value, so
// after limit seconds the error lists each port still silent.
void wait_for_echo(const std::vector<UniqueFd>& fds, const Relay& relay, double limit) {
    struct Probe {
        unsigned char value = 0x40;
        Clock::time_point sent;
        bool done = false;
    };
    std::vector<Probe> probes(fds.size());
    auto send = [&](size_t i) {
        probes[i].sent = Clock::now();
        write_some(fds[i].get(), &probes[i].value, 1);
    };
    for (size_t i = 0; i < fds.size(); ++i) send(i);
    auto pfds = read_set(fds);
    auto start = Clock::now();
    unsigned char buf[4096];
    for (;;) {
        check_stop();
        size_t waiting = 0;
        for (size_t i = 0; i < fds.size(); ++i) {
            // Ports that are done stop being polled, so their later bytes, such as late copies of
            // old probes, stay unread.
            pfds[i].events = probes[i].done ? 0 : POLLIN;
            waiting += probes[i].done ? 0 : 1;
        }
        if (waiting == 0) return;
        auto now = Clock::now();
        if (seconds_between(start, now) > limit) {
            std::string which;
            for (size_t i = 0; i < fds.size(); ++i)
                if (!probes[i].done) which += "\n  " + relay.describe(i);
            throw Abort(std::to_string(waiting) + " ports never echoed a probe:" + which);
        }
        ::poll(pfds.data(), pfds.size(), 10);
        now = Clock::now();
        for (size_t i = 0; i < fds.size(); ++i) {
            Probe& p = probes[i];
            if (p.done) continue;
            // Only the latest probe counts: earlier ones may come back late, in order.
            if (pfds[i].revents) {
                size_t n = read_some(fds[i].get(), buf, sizeof buf);
                if (n > 0 && buf[n - 1] == p.value) p.done = true;
            }
            if (!p.done && seconds_between(p.sent, now) > PROBE_RESEND) {
                // Values cycle from 0x40 to 0x7f and then wrap to 0x40, so a probe sent after 0x7f
                // is 0x40 again.
                p.value = static_cast<unsigned char>(p.value == 0x7f ? 0x40 : p.value + 1);
                send(i);
            }
        }
    }
}

// Sends one byte and waits for its echo before sending the next, timing each trip. The byte is
// i*7+1 truncated, so i = 0 sends 1 and i = 37 sends 260 mod 256 = 4, which makes a stale echo
// show as a mismatch. A mismatch is counted, not fatal.
std::vector<double> one_byte_round_trips(int fd, int count, uint64_t& wrong) {
    std::vector<double> us;
    us.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Checks for a stop request every 256 trips, keeping the check off most timed iterations.
        if ((i & 255) == 0) check_stop();
        unsigned char b = static_cast<unsigned char>(i * 7 + 1);
        auto t0 = Clock::now();
        while (write_some(fd, &b, 1) == 0)
            if (!wait_fd(fd, POLLOUT, ECHO_LIMIT_MS)) throw Abort("terminal not writable");
        unsigned char got = 0;
        do {
            if (!wait_fd(fd, POLLIN, ECHO_LIMIT_MS)) throw Abort("no echo within 2 s");
        } while (read_some(fd, &got, 1) == 0);
        auto t1 = Clock::now();
        if (got != b) ++wrong;
        us.push_back(us_between(t0, t1));
    }
    return us;
}

// Writes bytes of a repeating i mod 251 pattern and returns once the sink's received count has
// grown by the full amount. The window therefore includes the time for data still in flight to
// arrive. The baseline is taken first, because the sink's counter keeps counting across rounds.
Window push_to_sink(int fd, const Simulator& sink, const Endpoint& ep, uint64_t bytes, const Relay& relay) {
    const uint64_t base = sink.stats(ep).bytes_in;
    std::vector<unsigned char> block(64 * 1024);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i % 251);
    const Meter meter(relay);
    for (uint64_t left = bytes; left > 0;) {
        check_stop();
        if (seconds_between(meter.start(), Clock::now()) > TRANSFER_LIMIT) throw Abort("push to sink timed out");
        size_t n = write_some(fd, block.data(), static_cast<size_t>(std::min<uint64_t>(left, block.size())));
        // A full terminal waits up to 100 ms for room before the timeout is checked again.
        if (n == 0) wait_fd(fd, POLLOUT, 100);
        left -= n;
    }
    if (!wait_until([&] { return sink.stats(ep).bytes_in - base >= bytes; }, TRANSFER_LIMIT))
        throw Abort("the sink did not receive every byte");
    return meter.window(static_cast<double>(bytes));
}

// Reads exactly bytes from the source and checks each one against i mod 251, but leaves the first
// quarter out of the window. With 64 MiB, timing starts after 16 MiB and covers the other 48 MiB.
Window pull_from_source(int fd, uint64_t bytes, const Relay& relay, uint64_t& wrong) {
    const uint64_t skip = bytes / 4;
    std::vector<unsigned char> buf(64 * 1024);
    uint64_t got = 0;
    uint64_t from = 0;
    unsigned phase = 0;  // got % 251: the source's byte i is i mod 251
    std::optional<Meter> meter;
    while (got < bytes) {
        check_stop();
        if (!wait_fd(fd, POLLIN, 20000)) throw Abort("source bytes stopped coming");
        // Reads no more than is still owed, so bytes past the requested count are never consumed.
        size_t n = read_some(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - got)));
        for (size_t i = 0; i < n; ++i) {
            if (buf[i] != phase) ++wrong;
            // phase advances for every byte, including those before timing starts, so the check
            // stays aligned with the source's position.
            phase = phase == 250 ? 0 : phase + 1;
        }
        got += n;
        if (!meter && got >= skip) {
            from = got;
            meter.emplace(relay);
        }
    }
    return meter->window(static_cast<double>(got - from));
}

// Keeps one message in flight per port until duration passes, then lets outstanding messages
// drain. Message byte j on port i in round seq is seq*31 + i*7 + j, so each port and round sends a
// different pattern and a stray or shifted byte shows as wrong.
RoundTrips concurrent_round_trips(const std::vector<UniqueFd>& fds, size_t message, double duration,
                                  const Relay& relay) {
    struct Port {
        uint64_t seq = 0;
        size_t got = 0;
        bool busy = false;
        Clock::time_point sent;
        std::vector<unsigned char> msg;
    };
    RoundTrips out;
    std::vector<Port> ports(fds.size());
    auto send = [&](size_t i) {
        Port& p = ports[i];
        p.msg.resize(message);
        for (size_t j = 0; j < message; ++j) p.msg[j] = static_cast<unsigned char>(p.seq * 31 + i * 7 + j);
        p.got = 0;
        p.busy = true;
        p.sent = Clock::now();
        // All message bytes must go out in one write; a partial write would leave the echo check
        // misaligned, so it aborts.
        if (write_some(fds[i].get(), p.msg.data(), message) != message) throw Abort("short terminal write");
    };
    auto pfds = read_set(fds);
    const Meter meter(relay);
    const auto end =
        meter.start() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
    bool ended = false;
    for (size_t i = 0; i < fds.size(); ++i) send(i);
    unsigned char buf[4096];
    for (;;) {
        check_stop();
        auto now = Clock::now();
        if (!ended && now >= end) {
            ended = true;
            // The window closes when duration ends and does not include the drain; its byte count
            // is set after the loop.
            out.window = meter.window(0);
        }
        if (ended) {
            bool busy = std::any_of(ports.begin(), ports.end(), [](const Port& p) { return p.busy; });
            if (!busy) break;
            if (seconds_between(end, now) > TAIL_LIMIT) throw Abort("round trips did not finish");
        }
        ::poll(pfds.data(), pfds.size(), 10);
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!pfds[i].revents) continue;
            Port& p = ports[i];
            size_t n = read_some(fds[i].get(), buf, sizeof buf);
            for (size_t k = 0; k < n; ++k)
                if (!p.busy || p.got + k >= message || buf[k] != p.msg[p.got + k]) ++out.wrong;
            p.got += n;
            if (!p.busy || p.got < message) continue;
            p.busy = false;
            auto done = Clock::now();
            // Only trips completed before the end are counted and followed by a new message; later
            // completions just end that port's part of the drain.
            if (done < end) {
                ++out.trips;
                out.latency_us.push_back(us_between(p.sent, done));
                ++p.seq;
                send(i);
            }
        }
    }
    // Each counted trip moves the message through the relay twice, out and back.
    out.window.bytes = static_cast<double>(out.trips * message * 2);
    return out;
}

// Every port writes a share of its due bytes each 10 ms tick, capped at MAX_CHUNK, so each port
// keeps to rate bytes a second. Echoes are checked against the same table and timed per chunk from
// write to last byte back. After duration, it waits up to TAIL_LIMIT for every port to get back at
// least what it sent.
Paced paced_echo(const std::vector<UniqueFd>& fds, double rate, double duration, const Relay& relay) {
    // Each port's bytes are a window into one random table whose length is a
    // prime, so a loss, a duplicate or a swap shows as a mismatch; the table is
    // stored twice so any chunk up to its length is contiguous.
    constexpr size_t PATTERN = 65521;
    constexpr size_t MAX_CHUNK = 16 * 1024;
    constexpr auto TICK = std::chrono::milliseconds(10);
    std::vector<unsigned char> table(2 * PATTERN);
    // A fixed seed gives the same table each run, so the comparison between relays sees the same
    // data.
    std::mt19937 rng(20261216);
    for (size_t i = 0; i < PATTERN; ++i) table[i] = table[i + PATTERN] = static_cast<unsigned char>(rng());

    struct Port {
        size_t offset = 0;
        uint64_t sent = 0;
        uint64_t received = 0;
        std::deque<std::pair<uint64_t, Clock::time_point>> chunks;  // end offset, write time
    };
    std::vector<Port> ports(fds.size());
    // Offsets 7919 apart give each port a different part of the table, so bytes crossing between
    // ports show as mismatches.
    for (size_t i = 0; i < ports.size(); ++i) ports[i].offset = (i * 7919) % PATTERN;
    // Because the table is stored twice, up to PATTERN bytes from any position are contiguous in
    // memory.
    auto at = [&](const Port& p, uint64_t pos) { return table.data() + (p.offset + pos) % PATTERN; };

    Paced out;
    auto pfds = read_set(fds);
    std::vector<unsigned char> buf(MAX_CHUNK * 4);
    const Meter meter(relay);
    const auto t0 = meter.start();
    const auto stop = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(duration));
    auto next_tick = t0;
    bool sending = true;
    for (;;) {
        check_stop();
        auto now = Clock::now();
        if (sending && now >= stop) {
            sending = false;
            out.window = meter.window(0);
        }
        if (!sending) {
            bool all_back = std::all_of(ports.begin(), ports.end(), [](const Port& p) { return p.received >= p.sent; });
            if (all_back || seconds_between(stop, now) > TAIL_LIMIT) break;
        }
        if (sending && now >= next_tick) {
            // due is the total each port should have sent by now: at 92,160 bytes a second and 0.5
            // s, due is 46,080. A port that falls behind catches up in later ticks, 16 KiB at a
            // time.
            const auto due = static_cast<uint64_t>(rate * seconds_between(t0, now));
            for (size_t i = 0; i < ports.size(); ++i) {
                Port& p = ports[i];
                if (due <= p.sent) continue;
                size_t n = static_cast<size_t>(std::min<uint64_t>(due - p.sent, MAX_CHUNK));
                size_t w = write_some(fds[i].get(), at(p, p.sent), n);
                if (w == 0) continue;
                p.sent += w;
                // Records the end offset and write time of this chunk, so its latency can be taken
                // once received reaches that offset.
                p.chunks.emplace_back(p.sent, now);
            }
            while (next_tick <= now) next_tick += TICK;
        }
        auto wait = sending ? std::max(Clock::duration::zero(), next_tick - Clock::now())
                            : Clock::duration(std::chrono::milliseconds(10));
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        // A timeout or an interrupted ppoll goes back to the top, where the tick and the end of
        // the load are checked.
        if (::ppoll(pfds.data(), pfds.size(), &ts, nullptr) <= 0) continue;
        now = Clock::now();
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!pfds[i].revents) continue;
            Port& p = ports[i];
            size_t n = read_some(fds[i].get(), buf.data(), buf.size());
            for (size_t done = 0; done < n;) {
                // Each comparison covers at most PATTERN bytes, the most that at() can give
                // contiguously.
                size_t piece = std::min(n - done, PATTERN);
                const unsigned char* want = at(p, p.received + done);
                if (std::memcmp(buf.data() + done, want, piece) != 0)
                    for (size_t k = 0; k < piece; ++k) out.wrong += buf[done + k] != want[k];
                done += piece;
            }
            p.received += n;
            // A chunk's latency is taken once every byte through its end offset has come back.
            while (!p.chunks.empty() && p.chunks.front().first <= p.received) {
                out.latency_us.push_back(us_between(p.chunks.front().second, now));
                p.chunks.pop_front();
            }
        }
    }
    for (const Port& p : ports) {
        out.sent += p.sent;
        out.received += p.received;
        // Bytes beyond what was sent can only be duplicates.
        if (p.received > p.sent) out.wrong += p.received - p.sent;
    }
    // target is what the full pace would have sent over the measured window, over all ports.
    out.target = static_cast<uint64_t>(rate * out.window.seconds) * ports.size();
    // Sent bytes cross the relay twice, out and back, like the many-port byte count.
    out.window.bytes = 2.0 * static_cast<double>(out.sent);
    return out;
}

}  // namespace cvbench
