// One device found by a search, as `corvanectl search` prints it. Both
// searches (DSCI broadcast and the secure mDNS search) produce these.
#pragma once

#include <string>
#include <vector>

namespace corvane::search {

struct FoundDevice {
    std::string protocol;     // "dsci" or "secure"
    std::string address;      // dotted IPv4, the address the device reports
    std::string mac;          // lower-case hex with colons, "02:55:0a:4d:00:02"
    std::string model;        // model name, "" when unknown
    int ports = 0;            // serial port count, 0 when unknown
    std::string modelSource;  // "table", "device" (its information text) or "api"
};

using FoundDevices = std::vector<FoundDevice>;

}  // namespace corvane::search
