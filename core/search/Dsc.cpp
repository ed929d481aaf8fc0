/*
 * Implements the DSCI broadcast search and a fixed table of device handles on top of the transport
 * calls. A search opens one socket per listed interface and sends one request to the target. It
 * then hands each parsed reply to the caller's callback until receiving stops. Timing and the
 * cancel hook come from one file-level settings record that every search shares. Opening a device
 * copies its record into the first free of 512 slots, and that slot index is the handle later
 * calls use for their own timing and commands until it is closed.
 */
#include "Dsc.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "AppLog.h"

namespace corvane::search {

namespace {

// Sent unchanged as the whole search request.
constexpr uint8_t kSearchRequest[kDscHeaderSize] = {0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};

DscSettings searchSettings;

struct HandleEntry {
    std::unique_ptr<DscDeviceInfo> device;  // set while the handle is in use
    DscSettings settings;
};

// A slot is free exactly when its device pointer is empty, and entryFor treats a free slot like an
// out-of-range handle.
HandleEntry handles[kDscHandles];

HandleEntry* entryFor(int handle) {
    if (handle < 0 || handle >= kDscHandles || !handles[handle].device) return nullptr;
    return &handles[handle];
}

void setTiming(DscSettings& settings, int32_t timeoutMs, int32_t retries) {
    // A negative argument leaves that setting as it was, so either value can be changed alone.
    if (timeoutMs >= 0) settings.timeoutMs = timeoutMs;
    if (retries >= 0) settings.retries = retries;
}

uint32_t littleEndian(const uint8_t* p, size_t len) {
    uint32_t v = 0;
    // Reads from the last byte down, so the bytes 0x34 0x12 give 0x1234.
    for (size_t i = len; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

int enumSearch(int family, const char* target, DscSearchCallback callback, void* arg) {
    if (family != AF_INET || target == nullptr) return kDscSocketFailure;
    if (!dsc_ListInterfaces()) return kDscSocketFailure;
    DscInterfaceTable table;
    if (dsc_OpenInterfaceSockets(table) != kDscOk) return kDscSocketFailure;
    // Only the literal broadcast address keeps the loop running after a callback returns 0; a
    // unicast search stops at that point.
    const bool broadcast = std::strcmp(target, "255.255.255.255") == 0;
    in_addr to{};
    if (inet_pton(AF_INET, target, &to) != 1) {
        dsc_CloseInterfaceSockets(table);
        logLine(strprintf("dsc_EnumSearch(): bad target address \"%s\"", target), LogLevel::Error);
        return kDscSocketFailure;
    }
    // With no interface sockets nothing is sent, yet the receive loop still runs and its code is
    // returned.
    if (!table.pairs.empty() && dsc_BroadcastSend(table, to.s_addr, kSearchRequest, sizeof kSearchRequest) != kDscOk) {
        dsc_CloseInterfaceSockets(table);
        return kDscSocketFailure;
    }
    int rc;
    for (;;) {
        uint8_t reply[kDscSearchReplySize];
        in_addr_t sender = 0;
        // The code of the receive that ended the loop is what the search returns, mapped by
        // dsc_PublicResult in dsc_EnumSearch.
        rc = dsc_BroadcastReceive(table, reply, sender, searchSettings);
        if (rc != kDscOk) break;
        DscDeviceInfo device;
        // The buffer is always kDscSearchReplySize bytes, so the parser's length check passes and
        // its result isn't needed.
        dsc_ParseSearchReply(reply, sizeof reply, sender, device);
        if (callback(device, arg) == 0 && !broadcast) break;
    }
    dsc_CloseInterfaceSockets(table);
    return rc;
}

}  // namespace

bool dsc_ParseSearchReply(const uint8_t* reply, size_t n, in_addr_t sender, DscDeviceInfo& out) {
    if (n < kDscSearchReplySize) return false;
    out = {};
    out.deviceClass = littleEndian(reply + 8, 4);
    out.modelCode = static_cast<uint16_t>(littleEndian(reply + 12, 2));
    std::memcpy(out.mac.data(), reply + 14, out.mac.size());
    // Copied as raw bytes, in the order the reply holds them.
    std::memcpy(&out.reportedAddress, reply + 20, 4);
    out.senderAddress = sender;
    return true;
}

bool dsc_Init() {
    // Resets every slot, so any handle opened before becomes invalid.
    for (auto& entry : handles) entry = HandleEntry{};
    return true;
}

void dsc_SetSearchTiming(int32_t timeoutMs, int32_t retries) { setTiming(searchSettings, timeoutMs, retries); }

void dsc_SetSearchCancel(int (*cancelCallback)(int code, int, int, void* arg), void* arg) {
    searchSettings.cancelCallback = cancelCallback;
    searchSettings.callbackArg = arg;
}

const DscSettings& dsc_SearchSettings() { return searchSettings; }

int dsc_EnumSearch(int family, const char* target, DscSearchCallback callback, void* arg) {
    if (callback == nullptr) return dsc_PublicResult(kDscBadArgument);
    return dsc_PublicResult(enumSearch(family, target, callback, arg));
}

int dsc_OpenDevice(const DscDeviceInfo* device, int* handle) {
    if (device == nullptr || handle == nullptr) return dsc_PublicResult(kDscBadArgument);
    for (int i = 0; i < kDscHandles; ++i) {
        if (handles[i].device) continue;
        // The record is copied, so the caller's DscDeviceInfo need not outlive the handle.
        handles[i].device = std::make_unique<DscDeviceInfo>(*device);
        *handle = i;
        return dsc_PublicResult(kDscOk);
    }
    return dsc_PublicResult(-18);  // every handle in use
}

int dsc_SetDeviceTiming(int handle, int32_t timeoutMs, int32_t retries) {
    HandleEntry* entry = entryFor(handle);
    if (entry == nullptr) return dsc_PublicResult(kDscBadArgument);
    setTiming(entry->settings, timeoutMs, retries);
    return dsc_PublicResult(kDscOk);
}

int dsc_GetInfoText(int handle, DscInfoText* out) {
    HandleEntry* entry = entryFor(handle);
    if (entry == nullptr || out == nullptr) return dsc_PublicResult(kDscBadArgument);
    DscCommandOutput result;
    int rc = dsc_RunCommand(3, *entry->device, {}, result, entry->settings);
    // out is left as it was unless the command succeeded.
    if (rc == kDscOk) *out = std::move(result.info);
    return dsc_PublicResult(rc);
}

int dsc_CloseDevice(int handle) {
    HandleEntry* entry = entryFor(handle);
    if (entry == nullptr) return dsc_PublicResult(kDscBadArgument);
    *entry = HandleEntry{};
    return dsc_PublicResult(kDscOk);
}

}  // namespace corvane::search
