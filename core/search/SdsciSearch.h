// The secure device search: devices that announce "_tolva._tcp" by multicast
// DNS, each asked for its model over HTTPS; and the handles through which
// the device service information of a found device is read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "search/SdsciRest.h"

namespace corvane::search {

struct SdsciInfo {
    uint32_t lan1Address = 0;  // network order; 255.255.255.255 when not given
    uint32_t lan2Address = 0;  // network order; 0 when not given
    char lan1Ipv6[kSdscTextSize] = {};
    char lan2Ipv6[kSdscTextSize] = {};
    uint8_t lan1Mac[6] = {};
    uint8_t lan2Mac[6] = {};
    uint8_t answeredLans = 0;   // bit 0: answered through LAN 1, bit 1: through LAN 2
    uint32_t localAddress = 0;  // network order; the receiving interface, 0 for IPv6
    char modelName[kSdscTextSize] = {};
    char configProtocol[kSdscTextSize] = {};
    char productType[kSdscTextSize] = {};
    char apiPath[256] = {};
};

// Called once per new device; non-zero keeps it and goes on, 0 stops the
// search. The record belongs to the search: copy what you keep.
using SdscCallback = std::function<int(const SdsciInfo*)>;

constexpr int kSdscMaxDevices = 512;
constexpr int kSdscMaxSockets = 32;

// Results: the number of devices reported (512: the limit was reached and
// the search stopped); -12 no usable socket or a question failed to go out;
// -13 the callback returned 0.
int sdsc_MdnsServiceSearch(const char* serviceType, const SdscCallback& callback, int waitMs, int quietWaits);

// Before each search: frees every handle, initialises the HTTP library. 1.
int sdsc_Init();
// Each argument that is 0 or more replaces the wait (ms) or the quiet-wait count.
void sdsc_SetSearchTiming(int waitMs, int quietWaits);
// -6 without a callback; -1 when the search failed; 1 otherwise.
int sdsc_MdnsEnumSearch(const char* serviceType, const SdscCallback& callback);

// 1 and the handle of a copy of `info`; -6 missing argument; -9 all 512 in use.
int sdsc_OpenDevice(const SdsciInfo* info, int* handle);
// 1; -6 for a handle that is not open.
int sdsc_CloseDevice(int handle);
// The service-information request for the device under `handle`, at its LAN 2
// address when it answered only through LAN 2, else at its LAN 1 address.
// Results as sdsc_GetServiceInfo; -6 without a record or an open handle.
int sdsc_GetDeviceServiceInfo(int handle, SdsciServiceInfo* info);

// Where the search writes its trace lines (stdout unless changed; null: none).
void sdscSetTraceStream(FILE* stream);

}  // namespace corvane::search
