// One ulbar-sim process (several devices, one behaviour) and its control socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "process.h"

namespace cvbench {

// One serial port of a simulated device: its data port on a loopback address.
struct Endpoint {
    std::string address;
    int index = 0;
    int tcp_port = 0;
};

struct PortStats {
    uint64_t accepted = 0;
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    uint64_t connected = 0;
    uint64_t handshakes = 0;
};

class Simulator {
public:
    // Devices at `first_address` and the `devices - 1` addresses after it, with
    // `ports` serial ports each; `mode` are the behaviour options (--sink, ...).
    Simulator(const std::string& binary, const std::string& dir, const std::string& name,
              const std::string& first_address, int devices, int ports,
              const std::vector<std::string>& mode);

    // `k` serial ports spread over the devices: port j is on device j % devices.
    std::vector<Endpoint> endpoints(int k) const;
    PortStats stats(const Endpoint& e) const;
    bool tls() const { return tls_; }

private:
    std::string command(const std::string& line) const;

    std::string control_;
    std::vector<std::string> addresses_;
    int ports_;
    bool tls_;
    Child child_;
};

}  // namespace cvbench
