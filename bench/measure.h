// The measurements: each drives the relay's terminals and watches the relay's
// CPU time over exactly the measured window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "relays.h"
#include "simulator.h"
#include "unique_fd.h"

namespace cvbench {

// Opens a relay terminal non-blocking and in raw mode.
UniqueFd open_tty(const std::string& path);
std::vector<UniqueFd> open_ttys(const Relay& relay);

// Round trips a probe byte through every port (echo devices) until each one
// answers: bytes written before a relay connects may be dropped or held back.
void wait_for_echo(const std::vector<UniqueFd>& fds, const Relay& relay, double limit);

struct Window {
    double seconds = 0;
    double cpu = 0;    // relay CPU seconds in the window
    double wait = 0;   // relay seconds runnable but without a CPU in the window
    double bytes = 0;  // payload bytes through the relay, both directions added
};

// One-byte round trips, one at a time; latencies in microseconds.
std::vector<double> one_byte_round_trips(int fd, int count, uint64_t& wrong);

// Writes `bytes` into the terminal; the window ends when the sink has them all.
Window push_to_sink(int fd, const Simulator& sink, const Endpoint& ep, uint64_t bytes, const Relay& relay);

// Reads the `bytes` a source device sends and checks them; the window leaves
// out the first quarter, which the buffers on the way held before reading began.
Window pull_from_source(int fd, uint64_t bytes, const Relay& relay, uint64_t& wrong);

// What an echo load over many ports gives back.
struct EchoLoad {
    Window window;
    uint64_t wrong = 0;  // bytes that came back but not in their place
    std::vector<double> latency_us;
};

struct RoundTrips : EchoLoad {
    uint64_t trips = 0;
};

// Every port keeps one `message`-byte request outstanding for `duration` seconds.
RoundTrips concurrent_round_trips(const std::vector<UniqueFd>& fds, size_t message, double duration,
                                  const Relay& relay);

struct Paced : EchoLoad {
    uint64_t target = 0;    // bytes the pace asked for, all ports
    uint64_t sent = 0;      // bytes the terminals accepted
    uint64_t received = 0;  // bytes that came back
};

// Every port writes `rate` bytes a second of its own pattern, in a chunk per
// tick, and checks the echo byte for byte; then waits for the tail.
Paced paced_echo(const std::vector<UniqueFd>& fds, double rate, double duration, const Relay& relay);

}  // namespace cvbench
