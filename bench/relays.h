// The two relays under test, each started on a private directory for a given
// set of device ports and torn down (all processes killed) when destroyed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "simulator.h"

namespace cvbench {

enum class RelayKind { Ulbard, Socat };

const char* relay_name(RelayKind kind);

class Relay {
public:
    virtual ~Relay() = default;
    // CPU seconds used so far by the relaying process(es).
    virtual double cpu_seconds() const = 0;
    // Seconds the relaying process(es) spent runnable but waiting for a CPU.
    virtual double wait_seconds() const = 0;
    // Whether every port is past connecting and moves data; ports whose device
    // does not echo cannot show this by a round trip.
    virtual bool transferring() const = 0;
    // What the relay says about one port, for error messages.
    virtual std::string describe(size_t port) const { return ttys_.at(port); }
    // The terminal path of each port, in the order of the endpoints.
    const std::vector<std::string>& ttys() const { return ttys_; }

protected:
    std::vector<std::string> ttys_;
};

struct RelayTools {
    std::string ulbard;
    std::string socat;
};

// Starts a relay for `eps` (over TLS when `tls`) and waits for its terminals.
std::unique_ptr<Relay> start_relay(RelayKind kind, const RelayTools& tools,
                                   const std::vector<Endpoint>& eps, bool tls);

}  // namespace cvbench
