// The device's self-description over HTTPS: the API information and the
// device service information, read into plain records.
#pragma once

#include <cstdint>

namespace corvane::search {

constexpr int kSdscTextSize = 40;  // 39 characters and the zero
constexpr int kSdscMaxVersions = 64;

struct SdsciApiInfo {
    char currentVersion[kSdscTextSize] = {};
    char availableVersion[kSdscMaxVersions][kSdscTextSize] = {};
    char deprecatedVersion[kSdscMaxVersions][kSdscTextSize] = {};
    char configProtocol[kSdscTextSize] = {};
    char productType[kSdscTextSize] = {};
    char modelName[kSdscTextSize] = {};
    char ipv4Address_Lan1[kSdscTextSize] = {};
    char macAddress_Lan1[kSdscTextSize] = {};
    char ipv4Address_Lan2[kSdscTextSize] = {};
    char macAddress_Lan2[kSdscTextSize] = {};
    char ipv6Address_Lan1[kSdscTextSize] = {};
    char ipv6Address_Lan2[kSdscTextSize] = {};
};

struct SdsciServiceInfo {
    char modelName[kSdscTextSize] = {};
    uint8_t configImport = 0;
    uint8_t configExport = 0;
    uint8_t certImport = 0;
    uint8_t fwrUpgrade = 0;
    uint8_t allowList = 0;
    uint8_t httpIpv4Console = 0;
    uint8_t httpsIpv4Console = 0;
    uint8_t httpsIpv6Console = 0;
    uint8_t assignIpv4IpAddr = 0;
    uint8_t assignIpv6IpAddr = 0;
    uint8_t deviceRestart = 0;
    uint8_t deviceResetToDefault = 0;
    uint8_t supp3GDriver = 0;
    int32_t serialPortNum = 0;
};

// Results of both requests: 1 filled; -1 status not 200; -3 bad request
// parameters; -4 transfer failed, body too long or without the envelope.
// A result other than 1 leaves the record untouched.

// GET <address>/api/v1/sdsci/api-info over https; `info` may be null.
int sdsc_GetApiInfo(const char* address, SdsciApiInfo* info);
// GET <address><apiPath>/system/device-service-info over https. An API path
// that is not a plain absolute path (letters, digits, "/-._~", no "..")
// gives -3 without a request.
int sdsc_GetServiceInfo(const char* address, const char* apiPath, SdsciServiceInfo* info);

// The records filled from a response text (also what the requests use).
void sdscFillApiInfo(const char* json, SdsciApiInfo& info);
void sdscFillServiceInfo(const char* json, SdsciServiceInfo& info);

}  // namespace corvane::search
