/*
 * Runs the secure mDNS search for "_tolva._tcp" and turns each reported device into a FoundDevice,
 * asking each one for its service information through a handle opened and closed inside the
 * callback.
 */
#include "SecureSearch.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "DsciSearch.h"
#include "search/SdsciSearch.h"

namespace corvane::search {

int secureSearch(const SecureSearchOptions& options, FoundDevices& found) {
    sdscSetTraceStream(options.trace);
    sdsc_Init();
    sdsc_SetSearchTiming(options.waitMs, options.quietWaits);
    int rc = sdsc_MdnsEnumSearch("_tolva._tcp", [&](const SdsciInfo* info) {
        FoundDevice device;
        device.protocol = "secure";
        char address[INET_ADDRSTRLEN] = {};
        // lan1Address is already in network order, as in_addr expects; a device without a LAN 1
        // address shows as 255.255.255.255.
        in_addr lan1{info->lan1Address};
        inet_ntop(AF_INET, &lan1, address, sizeof address);
        device.address = address;
        std::array<uint8_t, 6> mac;
        memcpy(mac.data(), info->lan1Mac, mac.size());
        device.mac = macText(mac);
        device.model = info->modelName;
        device.modelSource = "api";
        int handle = -1;
        SdsciServiceInfo service;
        // If the handle cannot be opened or the request fails, ports keeps its default.
        if (sdsc_OpenDevice(info, &handle) == 1) {
            if (sdsc_GetDeviceServiceInfo(handle, &service) == 1) device.ports = service.serialPortNum;
            sdsc_CloseDevice(handle);
        }
        if (options.onFound) options.onFound(device);
        found.push_back(std::move(device));
        return 1;
    });
    // Restores stdout, the library's default, not whatever stream was in use before the call.
    sdscSetTraceStream(stdout);
    return rc;
}

}  // namespace corvane::search
