// DSCI search and device queries: the broadcast search that finds device
// servers, the device handle table, and the commands a device answers.
// Entry points return the public codes of dsc_PublicResult().
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DscTransport.h"

namespace corvane::search {

// One device from one search reply. A callback gets a record that the search
// owns; it copies what it keeps.
struct DscDeviceInfo {
    uint32_t deviceClass = 0;        // reply bytes 8-11, little-endian
    uint16_t modelCode = 0;          // reply bytes 12-13, little-endian
    in_addr_t reportedAddress = 0;   // reply bytes 20-23
    in_addr_t senderAddress = 0;     // where the reply came from; requests go there
    std::array<uint8_t, 6> mac{};    // reply bytes 14-19
};

// Command 3: the device's information text.
struct DscInfoText {
    uint16_t length = 0;        // reply bytes 20-21, counts these 3 header bytes too
    uint8_t prefixLength = 0;   // reply byte 22
    std::string text;           // from reply byte 23, never past what was received
};

constexpr int kDscHandles = 512;
constexpr size_t kDscInfoReplySize = 536;
constexpr size_t kDscMaxInfoText = kDscInfoReplySize - 23;

using DscSearchCallback = int (*)(const DscDeviceInfo& device, void* arg);

bool dsc_Init();
void dsc_SetSearchTiming(int32_t timeoutMs, int32_t retries);
// Installs the search's cancel question (nullptr removes it).
void dsc_SetSearchCancel(int (*cancelCallback)(int code, int, int, void* arg), void* arg);
const DscSettings& dsc_SearchSettings();
int dsc_EnumSearch(int family, const char* target, DscSearchCallback callback, void* arg = nullptr);

int dsc_OpenDevice(const DscDeviceInfo* device, int* handle);
int dsc_SetDeviceTiming(int handle, int32_t timeoutMs, int32_t retries);
int dsc_GetInfoText(int handle, DscInfoText* out);
int dsc_CloseDevice(int handle);

// --- Commands ----------------------------------------------------------------

// What a command request carries after the 20-byte device part.
struct DscCommandParam {
    uint16_t value = 0;    // 16-bit value in bytes 20-21 (33-39; 38 sends it big-endian)
    uint8_t selector = 0;  // byte 20: port selector of per-port commands, the byte of 64
    uint8_t second = 0;    // byte 21 of 49, 50 and 52
    uint16_t gate = 0;     // 122 is sent only when this is 256
};

// One entry of a per-port reply.
struct DscPortEntry {
    std::vector<uint8_t> raw;      // the entry's bytes
    std::vector<int64_t> fields;   // its numeric fields, widened
};

// What a command hands back; each command fills the parts it has.
struct DscCommandOutput {
    DscInfoText info;                  // 3
    std::string text;                  // 16, 27, 37
    std::vector<uint8_t> bytes;        // 17, 26, 40, 41, 64
    std::vector<uint32_t> values;      // numbers, in reply order
    std::vector<DscPortEntry> ports;   // per-port commands
};

// The command codes the device answers, in table order.
const std::vector<uint8_t>& dsc_CommandCodes();

// One request of command `code` to the device; an internal code. 0 when the
// code is unknown or the device has no sender address.
int dsc_RunCommand(uint8_t code, const DscDeviceInfo& device, const DscCommandParam& param, DscCommandOutput& out,
                   const DscSettings& settings);

// --- Reply parsers (also fed by the fuzz target) ------------------------------

// The device record of a search reply of `n` bytes; false when it is too short.
bool dsc_ParseSearchReply(const uint8_t* reply, size_t n, in_addr_t sender, DscDeviceInfo& out);

// Parses the reply of command `code` (`n` bytes received, cut to the command's
// buffer size); kDscOk, or kDscSocketFailure when the reply lacks what the
// command hands back. 0 for an unknown code.
int dsc_ParseCommandReply(uint8_t code, const DscCommandParam& param, const uint8_t* reply, size_t n,
                          DscCommandOutput& out);

}  // namespace corvane::search
