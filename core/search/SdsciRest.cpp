/*
 * Builds the device's REST requests and runs them through sdsc_HttpRequest into a 4096-byte buffer
 * on the stack, mapping that routine's results onto this layer's codes. On success the JSON
 * getters read the response text, member by member, into the fixed-size records. A missing text
 * member becomes an empty string, while a missing flag or number keeps the value the record
 * already held.
 */
#include "search/SdsciRest.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "search/SdsciHttp.h"
#include "search/SdsciJson.h"

namespace corvane::search {

namespace {

constexpr size_t kResponseSize = 4096;

// GET with the device API's one header; the response text in `buffer`.
int restGet(const std::string& url, char (&buffer)[kResponseSize]) {
    long status = 0;
    int rc = sdsc_HttpRequest(kSdscGet, url.c_str(), 1, "Content-Type: application/json", nullptr, nullptr,
                              buffer, sizeof buffer, &status);
    // The HTTP layer's -1 (bad parameters or no handle) becomes -3, and its -2 (failed transfer,
    // overlong body or no envelope) becomes -4. A completed transfer whose status is not 200 gives
    // -1. Redirects are followed.
    if (rc == -1) return -3;
    if (rc != 1) return -4;
    return status == 200 ? 1 : -1;
}

void getText(const char* json, const char* section, const char* member, char (&out)[kSdscTextSize]) {
    char path[128];
    // Example: section "deviceInfo" and member "modelName" give the path
    // "data.deviceInfo.modelName".
    snprintf(path, sizeof path, "data.%s.%s", section, member);
    sdsc_JsonGetString(json, path, out, sizeof out);
}

void getVersions(const char* json, const char* member, char (&out)[kSdscMaxVersions][kSdscTextSize]) {
    char path[128];
    snprintf(path, sizeof path, "data.apiInfo.%s", member);
    int count = 0;
    // When the value is not an array, nothing is written. Of a longer array only the first
    // kSdscMaxVersions elements are kept, and rows past the count stay as they were.
    if (!sdsc_JsonGetArrayCount(json, path, &count)) return;
    for (int i = 0; i < count && i < kSdscMaxVersions; ++i)
        sdsc_JsonGetArrayString(json, path, i, out[i], sizeof out[i]);
}

// The API path comes from the device's own document; only a plain absolute
// path may go into the URL, so that it cannot name another host ("@...") or
// add a query or fragment.
bool plainPath(const char* path) {
    // Example: "/api/v1/sdsci" passes, while "/a/../b", "/x?y", "@host/x" and "relative" fail.
    if (path[0] != '/' || strstr(path, "..")) return false;
    for (const char* p = path; *p; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && !strchr("/-._~", *p)) return false;
    return true;
}

}  // namespace

void sdscFillApiInfo(const char* json, SdsciApiInfo& info) {
    getText(json, "apiInfo", "currentVersion", info.currentVersion);
    getVersions(json, "availableVersion", info.availableVersion);
    getVersions(json, "deprecatedVersion", info.deprecatedVersion);
    getText(json, "deviceInfo", "configProtocol", info.configProtocol);
    getText(json, "deviceInfo", "productType", info.productType);
    getText(json, "deviceInfo", "modelName", info.modelName);
    getText(json, "deviceInfo", "ipv4Address_Lan1", info.ipv4Address_Lan1);
    getText(json, "deviceInfo", "macAddress_Lan1", info.macAddress_Lan1);
    getText(json, "deviceInfo", "ipv4Address_Lan2", info.ipv4Address_Lan2);
    getText(json, "deviceInfo", "macAddress_Lan2", info.macAddress_Lan2);
    getText(json, "deviceInfo", "ipv6Address_Lan1", info.ipv6Address_Lan1);
    getText(json, "deviceInfo", "ipv6Address_Lan2", info.ipv6Address_Lan2);
}

void sdscFillServiceInfo(const char* json, SdsciServiceInfo& info) {
    sdsc_JsonGetString(json, "data.modelName", info.modelName, sizeof info.modelName);
    struct Flag {
        const char* path;
        // A pointer to member lets one loop fill each flag field from its path.
        uint8_t SdsciServiceInfo::*field;
    };
    static constexpr Flag kFlags[] = {
        {"data.configImport", &SdsciServiceInfo::configImport},
        {"data.configExport", &SdsciServiceInfo::configExport},
        {"data.certImport", &SdsciServiceInfo::certImport},
        {"data.fwrUpgrade", &SdsciServiceInfo::fwrUpgrade},
        {"data.allowList", &SdsciServiceInfo::allowList},
        {"data.httpIpv4Console", &SdsciServiceInfo::httpIpv4Console},
        {"data.httpsIpv4Console", &SdsciServiceInfo::httpsIpv4Console},
        {"data.httpsIpv6Console", &SdsciServiceInfo::httpsIpv6Console},
        {"data.assignIpv4IpAddr", &SdsciServiceInfo::assignIpv4IpAddr},
        {"data.assignIpv6IpAddr", &SdsciServiceInfo::assignIpv6IpAddr},
        {"data.deviceRestart", &SdsciServiceInfo::deviceRestart},
        {"data.deviceResetToDefault", &SdsciServiceInfo::deviceResetToDefault},
        {"data.supp3GDriver", &SdsciServiceInfo::supp3GDriver},
    };
    // A flag missing from the response keeps its previous value, since the getter writes nothing
    // in that case.
    for (const Flag& flag : kFlags) sdsc_JsonGetBool(json, flag.path, &(info.*flag.field));
    sdsc_JsonGetInt(json, "data.serialPortNum", &info.serialPortNum);
}

int sdsc_GetApiInfo(const char* address, SdsciApiInfo* info) {
    if (!address) return -3;
    char buffer[kResponseSize] = {};
    // No scheme is given, so the HTTP layer's default protocol makes this an HTTPS request.
    int rc = restGet(std::string(address) + "/api/v1/sdsci/api-info", buffer);
    // A null info still performs the request, so the result code alone tells whether the device
    // answered.
    if (rc == 1 && info) sdscFillApiInfo(buffer, *info);
    return rc;
}

int sdsc_GetServiceInfo(const char* address, const char* apiPath, SdsciServiceInfo* info) {
    // The device-supplied path is checked before any URL is built from it.
    if (!address || !apiPath || !plainPath(apiPath)) return -3;
    char buffer[kResponseSize] = {};
    int rc = restGet(std::string(address) + apiPath + "/system/device-service-info", buffer);
    if (rc == 1 && info) sdscFillServiceInfo(buffer, *info);
    return rc;
}

}  // namespace corvane::search
