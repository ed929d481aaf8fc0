// The secure search as corvanectl and the Add-device dialog use it: every
// device found by mDNS, with its port count from its service information.
#pragma once

#include <cstdio>
#include <functional>

#include "FoundDevice.h"

namespace corvane::search {

struct SecureSearchOptions {
    int waitMs = 1000;    // longest single wait for answers
    int quietWaits = 3;   // waits without an answer before the search ends
    FILE* trace = nullptr;  // the search's trace lines (interface addresses), or none
    // Called for each device as it is listed (for progress output).
    std::function<void(const FoundDevice&)> onFound;
};

// Runs the mDNS search and appends one record per device: protocol "secure",
// the LAN 1 address and MAC, the model name from the API information, the
// port count from the service information (0 when that request fails).
// Returns the result of sdsc_MdnsEnumSearch: 1, or -1 when the search failed.
int secureSearch(const SecureSearchOptions& options, FoundDevices& found);

}  // namespace corvane::search
