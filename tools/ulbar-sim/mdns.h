// The devices' mDNS responder: answers questions for _tolva._tcp.local with a
// PTR record and the TXT and A records of every simulated device, laid out as
// --mdns-layout says.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fd.h"
#include "loop.h"

namespace ulbarsim {

class Simulator;

class MdnsResponder : public Handler {
public:
    explicit MdnsResponder(Simulator& sim) : sim_(sim) {}
    bool bind(std::string& err);
    void onEvents(uint32_t events) override;

private:
    // One LAN of one device as announced.
    struct Lan {
        in_addr_t address;  // the interface it answers through
        std::string instance;
        std::vector<std::string> txt;
        in_addr_t aRecord;
    };
    std::vector<Lan> lans() const;
    void answer();
    void send(in_addr_t via, const std::vector<uint8_t>& msg);

    Simulator& sim_;
    UniqueFd fd_;
    std::optional<Watch> watch_;
};

}  // namespace ulbarsim
