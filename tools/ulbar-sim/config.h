// Command line of the simulator and the fault vocabulary shared with the
// control socket.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ulbarsim {

enum class FaultKind { None, Refuse, Close, Stall, HandshakeStall, CloseAfter };

struct Fault {
    FaultKind kind = FaultKind::None;
    uint64_t limit = 0;  // bytes, for CloseAfter
};

// Words as on the control socket: {"closeafter", "100"}, {"refuse"}, ...
std::optional<Fault> parseFault(const std::vector<std::string>& words);
std::string faultName(const Fault& fault);

enum class Mode { Echo, Sink, Source };
enum class PollProtocol { None, Async, Ulbar };

struct TlsConfig {
    std::string certFile, keyFile;
    bool selfSigned = false;
    std::string writeCertFile;
    bool requestClientCert = false;
    std::string verifyClientCaFile;
    bool max12 = false;
    bool enabled() const { return selfSigned || !certFile.empty(); }
};

enum class MdnsLayout { Standard, AFirst, Answers, PtrPair };

// The secure self-description: HTTPS documents and the mDNS announcement.
struct SecureConfig {
    int httpsPort = 0;  // 0: no HTTPS service
    std::string httpsRoot;  // extra files served by their path
    std::string modelName;  // "" : ULB-S<ports>
    bool mdns = false;
    MdnsLayout layout = MdnsLayout::Standard;
    // TXT keys replaced (or, with an empty value, removed) in every answer.
    std::vector<std::pair<std::string, std::string>> txt;
    std::optional<in_addr_t> aRecord;  // address in the A record instead of the device's
    std::optional<in_addr_t> lan2;     // second LAN address of the first device
};

// The DSCI search responder (UDP 4800) of every device.
struct DsciIdentity {
    bool enabled = false;
    uint32_t deviceClass = 0;
    uint16_t modelCode = 0;
    std::string model = "Ulbar Sim";  // "Model" of the information text
    int ports = -1;                   // its "3GDrvPort"; -1: the --ports count
};

struct Config {
    std::vector<in_addr_t> addresses;  // network byte order, no duplicates
    int ports = 1;
    int basePort = 950;
    Mode mode = Mode::Echo;
    uint64_t sourceBytes = 0;
    std::string bridgePty;
    bool stdio = false;
    Fault fault;
    std::string controlPath;
    std::string readyFile;
    bool verbose = false;
    TlsConfig tls;
    PollProtocol poll = PollProtocol::None;
    SecureConfig secure;
    DsciIdentity dsci;
};

constexpr int kMaxPortsPerDevice = 32;
constexpr size_t kMaxDevices = 4096;

// Data port of serial port `index`: the first 16 follow the base port, the
// 17th on skip 16 numbers (950..965, then 982..), the numbering the daemon's
// mapping editor assigns.
int dataPort(int basePort, int index);

std::optional<in_addr_t> parseAddress(std::string_view text);
std::string addressText(in_addr_t address);
std::optional<uint64_t> parseNumber(std::string_view text);

// Fills `config`; returns an error message, or "" on success.
std::string parseCommandLine(int argc, char** argv, Config& config, bool& wantHelp);
extern const char* const kUsage;

}  // namespace ulbarsim
