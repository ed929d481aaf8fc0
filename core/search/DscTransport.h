// DSCI transport: the UDP request/reply protocol on port 4800 with which
// device servers are found on the local IPv4 networks and asked for details.
// Every routine blocks until it has its answer or its time limit has passed.
// Internal result codes; the entry points in Dsc.h report dsc_PublicResult().
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::search {

constexpr uint16_t kDscPort = 4800;
constexpr uint16_t kDscTcpPort = 4900;
constexpr size_t kDscHeaderSize = 8;
constexpr size_t kDscSearchReplySize = 24;
constexpr size_t kDscMaxPairs = 384;
constexpr size_t kDscMaxAddresses = kDscMaxPairs - 1;

// Internal result codes.
enum : int {
    kDscOk = 1,
    kDscWaitFailed = -1,
    kDscNothingArrived = -2,
    kDscUnknownKind = -3,
    kDscBadArgument = -5,
    kDscTimedOut = -11,
    kDscSocketFailure = -12,
    kDscCancelled = -13,
};

struct DscSettings {
    int32_t timeoutMs = 1000;
    int32_t retries = 5;
    // Asked before every poll of a search wait with (255, 0, 0, callbackArg);
    // 0 cancels the search.
    int (*cancelCallback)(int code, int, int, void* arg) = nullptr;
    void* callbackArg = nullptr;
};

enum class DscTransportKind { Udp, Tcp };

struct DscConnection {
    int socket = -1;
    sockaddr_in peer{};
    DscTransportKind kind = DscTransportKind::Udp;
};

struct DscInterfacePair {
    int sendSocket = -1;     // bound to the local address and an ephemeral port
    int receiveSocket = -1;  // bound to 0.0.0.0 and the same port
    in_addr_t localAddress = 0;
};

// The sockets of one search: one pair per local IPv4 address.
struct DscInterfaceTable {
    std::vector<DscInterfacePair> pairs;
    // Replies already handed on per pair (sender and bytes), so a device heard
    // on both sockets of one pair counts once for that pair.
    std::vector<std::vector<std::vector<uint8_t>>> heard;
};

// Monotonic milliseconds kept in 32 bits; compare differences as unsigned.
uint32_t dsc_NowMs();

// The process-wide list of local IPv4 addresses (network byte order), rebuilt
// by dsc_ListInterfaces(): every IPv4 address but 127.0.0.1, in system order.
std::vector<in_addr_t>& dsc_LocalAddresses();
bool dsc_ListInterfaces();

int dsc_OpenInterfaceSockets(DscInterfaceTable& table);
void dsc_CloseInterfaceSockets(DscInterfaceTable& table);
int dsc_BroadcastSend(DscInterfaceTable& table, in_addr_t target, const uint8_t* request, size_t length);
// One good search reply (24 bytes, status 0) into `reply` with its sender.
int dsc_BroadcastReceive(DscInterfaceTable& table, uint8_t (&reply)[kDscSearchReplySize], in_addr_t& sender,
                         const DscSettings& settings);

// `text` (dotted) or else `address` (network byte order, non-zero).
int dsc_SetPeer(DscConnection& conn, const char* text, in_addr_t address);
int dsc_Connect(DscConnection& conn);
long dsc_Send(DscConnection& conn, const uint8_t* data, size_t length);
// Bytes received, -1 when the wait failed, -2 when nothing came in time.
// Datagrams from anyone but the peer are dropped.
long dsc_Receive(DscConnection& conn, uint8_t* buffer, size_t capacity, int32_t limitMs);
void dsc_Disconnect(DscConnection& conn);
// Sends `request` and waits for a reply with status 0, resending after each
// silent wait up to settings.retries times. `received` gets the reply's size.
int dsc_Exchange(DscConnection& conn, const uint8_t* request, size_t length, uint8_t* reply, size_t capacity,
                 const DscSettings& settings, size_t& received);

int dsc_PublicResult(int code);

}  // namespace corvane::search
