/*
 * Runs the DSCI broadcast search and turns each answering device into a FoundDevice. dsciSearch
 * sets the search timing and hands onDscDeviceFound to dsc_EnumSearch along with a SearchContext
 * holding the options and the result list. Each device goes through dsc_IdentifyDevice, which uses
 * the model table or else opens the device and reads its information text with findInfoValue.
 * Devices that cannot be identified, and repeated MACs, are logged and left out.
 */
#include "DsciSearch.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "AppLog.h"
#include "ModelTable.h"

namespace corvane::search {

namespace {

constexpr size_t kMaxValue = 63;

std::string addressText(in_addr_t address) {
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    return strprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
}

bool isKeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Leading decimal digits as an int (clamped); 0 when there are none.
int leadingNumber(const std::string& text) {
    errno = 0;
    // strtol skips leading blanks and takes a sign, so " 4 ports" gives 4, while an empty text or
    // "x" gives 0.
    long v = std::strtol(text.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

// Asks a device missing from the model table for its information text.
bool askDevice(const DscDeviceInfo& device, FoundDevice& out) {
    int handle = -1;
    if (dsc_OpenDevice(&device, &handle) != 1) return false;
    // Short waits for this one request only; the timing goes back to 1000 ms and 5 resends before
    // the handle is closed.
    dsc_SetDeviceTiming(handle, 100, 3);
    DscInfoText info;
    const int rc = dsc_GetInfoText(handle, &info);
    dsc_SetDeviceTiming(handle, 1000, 5);
    dsc_CloseDevice(handle);
    if (rc != 1) {
        logLine(strprintf("dsc: information request to %s failed with error code: %d",
                          addressText(device.senderAddress).c_str(), rc), LogLevel::Error);
        return false;
    }
    out.ports = leadingNumber(findInfoValue(info, "3GDrvPort"));
    out.model = findInfoValue(info, "Model");
    out.modelSource = "device";
    // A missing or non-numeric 3GDrvPort value gives 0 ports and so false, even when the request
    // itself succeeded.
    return out.ports >= 1;
}

struct SearchContext {
    const DsciSearchOptions* options;
    FoundDevices* found;
};

int onDscDeviceFound(const DscDeviceInfo& device, void* arg) {
    auto& ctx = *static_cast<SearchContext*>(arg);
    logLine("DSCI Callback:");
    FoundDevice item;
    if (!dsc_IdentifyDevice(device, item)) {
        logLine(addressText(device.reportedAddress));
        return 0;
    }
    // Duplicates are found by MAC text, so only the first answer from a device is kept.
    if (std::any_of(ctx.found->begin(), ctx.found->end(), [&](const FoundDevice& d) { return d.mac == item.mac; })) {
        logLine("Ulbar is duplicated");
        return 0;
    }
    ctx.found->push_back(item);
    if (ctx.options->onFound) ctx.options->onFound(item);
    return 0;
}

}  // namespace

std::string findInfoValue(const DscInfoText& info, const std::string& key) {
    const std::string& text = info.text;
    if (key.empty() || info.prefixLength >= text.size()) return "";
    // Lines are scanned from prefixLength; text before it is never searched.
    for (size_t line = info.prefixLength; line < text.size();) {
        const size_t eol = text.find('\n', line);
        const size_t end = eol == std::string::npos ? text.size() : eol;
        const size_t sep = line + key.size();
        // A whole key: the line starts with it and a separator follows.
        if (sep < end && text.compare(line, key.size(), key) == 0 && !isKeyChar(text[sep])) {
            // A matching key on a last line with no newline yields an empty value.
            if (eol == std::string::npos) return "";
            // Exactly one separator character is skipped: for the line Model=XY-1 ending in CR LF,
            // the value is XY-1 once the CR is removed. ModelName=... does not match Model,
            // because N is a key character.
            std::string value = text.substr(sep + 1, std::min(end - sep - 1, kMaxValue));
            if (!value.empty() && value.back() == '\r') value.pop_back();
            return value;
        }
        if (eol == std::string::npos) break;
        line = eol + 1;
    }
    return "";
}

std::string macText(const std::array<uint8_t, 6>& mac) {
    return strprintf("%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

bool dsc_IdentifyDevice(const DscDeviceInfo& device, FoundDevice& out) {
    out = {};
    out.protocol = "dsci";
    out.address = addressText(device.reportedAddress);
    out.mac = macText(device.mac);
    // A table hit never contacts the device.
    if (const DscModel* model = dsc_FindModel(device.deviceClass, device.modelCode)) {
        out.model = model->name;
        out.ports = model->ports;
        out.modelSource = "table";
        return true;
    }
    return askDevice(device, out);
}

int dsciSearch(const DsciSearchOptions& options, FoundDevices& found) {
    dsc_Init();
    dsc_SetSearchTiming(options.timeoutMs, options.retries);
    SearchContext ctx{&options, &found};
    const int rc = dsc_EnumSearch(AF_INET, "255.255.255.255", onDscDeviceFound, &ctx);
    if (rc != 1) logLine(strprintf("clickSearch(): dsc_EnumSearch() failed with error code: %d", rc));
    return rc;
}

}  // namespace corvane::search
