// The DSCI search as the Add-device dialog and corvanectl use it: every
// device that answers, with its model name and serial port count taken from
// the model table or, for a model the table lacks, from the device's own
// information text.
#pragma once

#include <functional>
#include <string>

#include "Dsc.h"
#include "FoundDevice.h"

namespace corvane::search {

// The value of `key` in an information text: the key must stand as a whole
// key at the start of a line, followed by one separator character; the value
// runs to the end of that line. "" when absent. At most 63 characters.
std::string findInfoValue(const DscInfoText& info, const std::string& key);

// Model name and port count of a device. From the table when its model is
// listed; otherwise the device is asked for its information text (100 ms per
// wait, 3 resends). False when it cannot be identified (no answer, or a port
// count below 1).
bool dsc_IdentifyDevice(const DscDeviceInfo& device, FoundDevice& out);

// "02:55:0a:4d:00:02"
std::string macText(const std::array<uint8_t, 6>& mac);

struct DsciSearchOptions {
    int32_t timeoutMs = 1000;
    int32_t retries = 3;
    // Called for each device as it is listed (for progress output).
    std::function<void(const FoundDevice&)> onFound;
};

// Runs the broadcast search and appends each identified device once (by MAC),
// in answer order. Returns the public result of dsc_EnumSearch: -1 is the
// normal end of a broadcast search.
int dsciSearch(const DsciSearchOptions& options, FoundDevices& found);

}  // namespace corvane::search
