/*
 * Turns the simulator's command line into a Config and supplies the small parsers behind it:
 * numbers, IPv4 addresses and fault specifications. It also provides their reverse forms,
 * addressText and faultName. parseCommandLine walks argv with getopt_long and fills the Config one
 * option at a time, returning an error text at the first bad value. Once every option is read, it
 * checks the rules that tie several options together. An empty result means success, or that help
 * was asked for.
 */
#include "config.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <algorithm>
#include <charconv>

namespace ulbarsim {

// Help text. The port layout it describes for --base-port is the one dataPort computes, so the two
// must change together.
const char* const kUsage = R"(Usage: ulbar-sim [options]
Simulates Ulbar device servers: one TCP data port per serial port, echo by default.

Devices and ports:
  --address A            simulate a device at IPv4 address A (repeatable)
  --addresses A-B        simulate a device at every address from A to B inclusive
  --ports N              serial ports per device, 1..32 (default 1)
  --base-port P          data port of serial port 0 (default 950); port k listens on
                         P+k for k<16 and P+16+k from k=16 on
Port behaviour (all ports, unless said otherwise):
  --sink                 read and count, send nothing
  --source N             send N bytes (byte i = i mod 251) to each new connection,
                         discard what arrives
  --bridge-pty LINK      port 0 of the first device relays to a new pty whose slave
                         path is symlinked at LINK (local bytes wait for a connection)
  --stdio                port 0 of the first device relays to stdin/stdout
  --fault F              start with fault F on every port; F is one of
                         refuse|close|stall|handshake-stall|closeafter=N|none
TLS on the data ports:
  --tls-cert FILE --tls-key FILE   server certificate and key (PEM)
  --tls-selfsigned       make a key and self-signed certificate in memory
  --tls-write-cert FILE  save the certificate in use (PEM)
  --tls-request-client-cert        ask for a client certificate, accept any, record it
  --tls-verify-client CAFILE       require a client certificate that verifies against CAFILE
  --tls-max-1.2          offer TLS 1.2 at most
UDP polling:
  --poll async|ulbar|none  answer the async-server polling on UDP 1029 or the Ulbar
                         polling on UDP 4800 at every address (default none)
Secure self-description (HTTPS at most TLS 1.2, with the data ports' certificate
or a self-signed one):
  --https[=PORT]         serve /api/v1/sdsci/api-info and
                         /api/v1/sdsci/system/device-service-info (default port 443)
  --https-root DIR       also serve the files under DIR by their path (GET only)
  --model NAME           model name in both documents (default ULB-S<ports>)
  --mdns                 answer mDNS questions for _tolva._tcp.local on UDP 5353
  --mdns-layout L        standard (PTR; TXT, AAAA, A as additional records), a-first
                         (A before TXT), answers (PTR, TXT, A of every device in the
                         answer section of one datagram), ptr-pair (every PTR in the
                         answers, then TXT and A of each device as additional records)
  --mdns-txt KEY=VALUE   replace a TXT entry in every answer; KEY= removes it (repeatable)
  --mdns-a ADDR          give ADDR in the A record instead of the device's address
  --lan2 ADDR            the first device's second LAN; it answers through both
DSCI search:
  --dsci CLASS:CODE      answer the DSCI search and device queries on UDP 4800
                         with this device class and model code (not with --poll ulbar)
  --dsci-model NAME      the "Model" of the information text (default "Ulbar Sim")
  --dsci-ports N         its "3GDrvPort" (default: the --ports count)
Control and diagnostics:
  --control PATH         UNIX stream socket for run-time commands (below)
  --ready-file PATH      written (the process id) once every socket is bound
  --verbose              one line per connection event on stderr
  --help

Control socket: one command per line, one answer line: "ok[ DETAILS]" or "error TEXT".
ADDR is a device address or * (all devices); IDX is a serial port index or *.
  fault ADDR IDX refuse|close|stall|handshake-stall|closeafter N|none
        the fault for connections accepted from now on; refuse closes the listener
  drop ADDR IDX         close the current connections now
  stats ADDR IDX        ok accepted=N bytes_in=N bytes_out=N connected=N handshakes=N
                        (sums over the selected ports)
  peercert ADDR IDX     ok SUBJECT of the client certificate of the latest handshake, or ok none
  reset ADDR IDX once|always|off   report status 1 (port reset) in status replies
  leave ADDR IDX on|off            report status 4 (leave alone)
  silent ADDR on|off               ignore polling requests
  identity ADDR ID1 ID2            new identity (async: two 16-bit words; ulbar: 32 and 16 bits)
  stale ADDR on|off                echo the previous request's time stamp
  malformed ADDR truncate|length|off   replies one byte short, or with a wrong length byte
  send-raw ADDR HEX                send the bytes HEX to the last polling requester
  pollstats ADDR        ok async_identify=N async_alive=N ulbar_identify=N ulbar_status=N invalid=N
  dsci ADDR search|info ok|silent|status N|delay MS|long|short|broadcast
                        how the DSCI search reply or the information reply goes wrong
                        (broadcast: the answer goes to 255.255.255.255)
  dscistats ADDR        ok search=N info=N other=N invalid=N
  quit                  answer ok and exit
Numbers may be decimal or 0x-prefixed hexadecimal.
)";

// Serial ports 0..15 sit directly after the base port, and later ports skip 16 numbers. With base
// 950, index 15 gets 965, index 16 gets 982 and index 31 gets 997, so 966..981 are never used.
int dataPort(int basePort, int index) { return index < 16 ? basePort + index : basePort + 16 + index; }

// Accepts decimal, or hexadecimal after "0x"/"0X", and only when the whole text is one number.
// Empty text, a sign, trailing characters and values above 64 bits (from_chars reports out of
// range) all give nullopt. A bare "0x" is not stripped because its size is not above 2, so "0" is
// parsed in decimal, the leftover "x" is seen and the text is rejected.
std::optional<uint64_t> parseNumber(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The copy to std::string supplies the NUL terminator inet_pton needs. The result is in network
// byte order, as s_addr holds it.
std::optional<in_addr_t> parseAddress(std::string_view text) {
    std::string s(text);
    in_addr addr{};
    if (inet_pton(AF_INET, s.c_str(), &addr) != 1) return std::nullopt;
    return addr.s_addr;
}

// Reverse of parseAddress. INET_ADDRSTRLEN is large enough for any dotted-quad text.
std::string addressText(in_addr_t address) {
    char buf[INET_ADDRSTRLEN];
    in_addr addr{address};
    inet_ntop(AF_INET, &addr, buf, sizeof buf);
    return buf;
}

// A fault arrives as one word, or as two for "closeafter N"; --fault builds the two words by
// splitting "closeafter=N" at '='. closeafter needs a nonzero count, and a bare "closeafter"
// matches no table entry and fails. The other kinds carry limit 0.
std::optional<Fault> parseFault(const std::vector<std::string>& words) {
    static const std::pair<const char*, FaultKind> kinds[] = {
        {"none", FaultKind::None},   {"refuse", FaultKind::Refuse},
        {"close", FaultKind::Close}, {"stall", FaultKind::Stall},
        {"handshake-stall", FaultKind::HandshakeStall},
    };
    if (words.size() == 2 && words[0] == "closeafter") {
        auto n = parseNumber(words[1]);
        if (!n || *n == 0) return std::nullopt;
        return Fault{FaultKind::CloseAfter, *n};
    }
    if (words.size() != 1) return std::nullopt;
    for (const auto& [name, kind] : kinds) {
        if (words[0] == name) return Fault{kind, 0};
    }
    return std::nullopt;
}

// Reverse of parseFault, but closeafter is written with a space ("closeafter 5"), as the
// control-socket syntax in the help text has it. The trailing "?" covers a kind value outside the
// enumerators.
std::string faultName(const Fault& fault) {
    switch (fault.kind) {
    case FaultKind::None: return "none";
    case FaultKind::Refuse: return "refuse";
    case FaultKind::Close: return "close";
    case FaultKind::Stall: return "stall";
    case FaultKind::HandshakeStall: return "handshake-stall";
    case FaultKind::CloseAfter: return "closeafter " + std::to_string(fault.limit);
    }
    return "?";
}

namespace {

std::string addAddresses(std::string_view text, Config& config) {
    auto dash = text.find('-');
    auto first = parseAddress(text.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : parseAddress(text.substr(dash + 1));
    if (!first || !last) return "bad address: " + std::string(text);
    uint32_t from = ntohl(*first), to = ntohl(*last);
    if (to < from) return "empty address range: " + std::string(text);
    // Rejects an oversized range before the loop. The total check below also catches several
    // smaller ranges that together exceed the limit.
    if (to - from >= kMaxDevices) return "address range too large: " + std::string(text);
    // The counter is 64-bit so the loop can end when `to` is 255.255.255.255. A 32-bit counter
    // would wrap to 0 and never pass `to`.
    for (uint64_t a = from; a <= to; ++a) {
        in_addr_t net = htonl(static_cast<uint32_t>(a));
        if (std::find(config.addresses.begin(), config.addresses.end(), net) == config.addresses.end())
            config.addresses.push_back(net);
    }
    if (config.addresses.size() > kMaxDevices) return "too many devices";
    return "";
}

// Codes start at 256 so they cannot coincide with any character getopt_long can return, including
// the '?' that reaches the default case.
enum Opt {
    kAddress = 256, kAddresses, kPorts, kBasePort, kSink, kSource, kBridgePty, kStdio, kFault,
    kTlsCert, kTlsKey, kTlsSelfSigned, kTlsWriteCert, kTlsRequestClientCert, kTlsVerifyClient,
    kTlsMax12, kPoll, kDsci, kDsciModel, kDsciPorts, kHttps, kHttpsRoot, kModel, kMdns, kMdnsLayout, kMdnsTxt,
    kMdnsA, kLan2, kControl, kReadyFile, kVerbose, kHelp,
};

}  // namespace

// Options not given keep the values Config already holds. Single-valued options take their last
// occurrence, while --address and --addresses accumulate. getopt_long also accepts an unambiguous
// prefix of a long option name.
std::string parseCommandLine(int argc, char** argv, Config& config, bool& wantHelp) {
    static const option options[] = {
        {"address", required_argument, nullptr, kAddress},
        {"addresses", required_argument, nullptr, kAddresses},
        {"ports", required_argument, nullptr, kPorts},
        {"base-port", required_argument, nullptr, kBasePort},
        {"sink", no_argument, nullptr, kSink},
        {"source", required_argument, nullptr, kSource},
        {"bridge-pty", required_argument, nullptr, kBridgePty},
        {"stdio", no_argument, nullptr, kStdio},
        {"fault", required_argument, nullptr, kFault},
        {"tls-cert", required_argument, nullptr, kTlsCert},
        {"tls-key", required_argument, nullptr, kTlsKey},
        {"tls-selfsigned", no_argument, nullptr, kTlsSelfSigned},
        {"tls-write-cert", required_argument, nullptr, kTlsWriteCert},
        {"tls-request-client-cert", no_argument, nullptr, kTlsRequestClientCert},
        {"tls-verify-client", required_argument, nullptr, kTlsVerifyClient},
        {"tls-max-1.2", no_argument, nullptr, kTlsMax12},
        {"poll", required_argument, nullptr, kPoll},
        {"https", optional_argument, nullptr, kHttps},
        {"https-root", required_argument, nullptr, kHttpsRoot},
        {"model", required_argument, nullptr, kModel},
        {"mdns", no_argument, nullptr, kMdns},
        {"mdns-layout", required_argument, nullptr, kMdnsLayout},
        {"mdns-txt", required_argument, nullptr, kMdnsTxt},
        {"mdns-a", required_argument, nullptr, kMdnsA},
        {"lan2", required_argument, nullptr, kLan2},
        {"dsci", required_argument, nullptr, kDsci},
        {"dsci-model", required_argument, nullptr, kDsciModel},
        {"dsci-ports", required_argument, nullptr, kDsciPorts},
        {"control", required_argument, nullptr, kControl},
        {"ready-file", required_argument, nullptr, kReadyFile},
        {"verbose", no_argument, nullptr, kVerbose},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    wantHelp = false;
    // Resetting optind lets the parser run again within one process. With opterr 0, getopt prints
    // nothing itself and every problem comes back as the returned text.
    optind = 1;
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        // optarg is null for no_argument options and for --https given without "=PORT"; both
        // become empty text.
        std::string_view arg = optarg ? optarg : "";
        std::string err;
        switch (opt) {
        case kAddress:
            // A dash here would turn a single address into a range, so it is refused instead of
            // being passed to addAddresses.
            if (arg.find('-') != std::string_view::npos) return "bad address: " + std::string(arg);
            err = addAddresses(arg, config);
            break;
        case kAddresses: err = addAddresses(arg, config); break;
        case kPorts: {
            auto n = parseNumber(arg);
            if (!n || *n < 1 || *n > kMaxPortsPerDevice) return "--ports wants 1..32";
            config.ports = static_cast<int>(*n);
            break;
        }
        case kBasePort: {
            auto n = parseNumber(arg);
            if (!n || *n < 1 || *n > 65535) return "--base-port wants 1..65535";
            config.basePort = static_cast<int>(*n);
            break;
        }
        case kSink: config.mode = Mode::Sink; break;
        // A count of 0 is accepted.
        case kSource: {
            auto n = parseNumber(arg);
            if (!n) return "--source wants a byte count";
            config.mode = Mode::Source;
            config.sourceBytes = *n;
            break;
        }
        case kBridgePty: config.bridgePty = arg; break;
        case kStdio: config.stdio = true; break;
        // "stall" gives one word and "closeafter=5" gives two. "stall=1" also gives two words and
        // is then rejected by parseFault.
        case kFault: {
            std::vector<std::string> words;
            auto eq = arg.find('=');
            words.emplace_back(arg.substr(0, eq));
            if (eq != std::string_view::npos) words.emplace_back(arg.substr(eq + 1));
            auto fault = parseFault(words);
            if (!fault) return "bad fault: " + std::string(arg);
            config.fault = *fault;
            break;
        }
        case kTlsCert: config.tls.certFile = arg; break;
        case kTlsKey: config.tls.keyFile = arg; break;
        case kTlsSelfSigned: config.tls.selfSigned = true; break;
        case kTlsWriteCert: config.tls.writeCertFile = arg; break;
        case kTlsRequestClientCert: config.tls.requestClientCert = true; break;
        case kTlsVerifyClient: config.tls.verifyClientCaFile = arg; break;
        case kTlsMax12: config.tls.max12 = true; break;
        case kPoll:
            if (arg == "async") config.poll = PollProtocol::Async;
            else if (arg == "ulbar") config.poll = PollProtocol::Ulbar;
            else if (arg == "none") config.poll = PollProtocol::None;
            else return "--poll wants async, ulbar or none";
            break;
        case kHttps: {
            // An optional argument is only taken in the "--https=PORT" form. "--https=" with
            // nothing after it also means 443, while "--https 8443" leaves 8443 as a separate
            // word.
            auto n = arg.empty() ? std::optional<uint64_t>(443) : parseNumber(arg);
            if (!n || *n < 1 || *n > 65535) return "--https wants a port 1..65535";
            config.secure.httpsPort = static_cast<int>(*n);
            break;
        }
        case kHttpsRoot: config.secure.httpsRoot = arg; break;
        case kModel: config.secure.modelName = arg; break;
        case kMdns: config.secure.mdns = true; break;
        case kMdnsLayout:
            if (arg == "standard") config.secure.layout = MdnsLayout::Standard;
            else if (arg == "a-first") config.secure.layout = MdnsLayout::AFirst;
            else if (arg == "answers") config.secure.layout = MdnsLayout::Answers;
            else if (arg == "ptr-pair") config.secure.layout = MdnsLayout::PtrPair;
            else return "--mdns-layout wants standard, a-first, answers or ptr-pair";
            break;
        case kMdnsTxt: {
            auto eq = arg.find('=');
            // An empty key is refused. An empty value ("KEY=") is kept, and the help text gives it
            // the meaning of removing the entry.
            if (eq == 0 || eq == std::string_view::npos) return "--mdns-txt wants KEY=VALUE";
            config.secure.txt.emplace_back(arg.substr(0, eq), arg.substr(eq + 1));
            break;
        }
        case kMdnsA:
        case kLan2: {
            auto a = parseAddress(arg);
            if (!a) return std::string(opt == kMdnsA ? "--mdns-a" : "--lan2") + " wants an IPv4 address";
            (opt == kMdnsA ? config.secure.aRecord : config.secure.lan2) = *a;
            break;
        }
        case kDsci: {
            auto colon = arg.find(':');
            auto cls = parseNumber(arg.substr(0, colon));
            // Without a colon there is no code, so the option fails. The bounds check ensures the
            // casts below lose nothing: the class must fit 32 bits and the code 16 bits.
            auto code = colon == std::string_view::npos ? std::nullopt : parseNumber(arg.substr(colon + 1));
            if (!cls || !code || *cls > 0xFFFFFFFF || *code > 0xFFFF) return "--dsci wants CLASS:CODE";
            config.dsci.enabled = true;
            config.dsci.deviceClass = static_cast<uint32_t>(*cls);
            config.dsci.modelCode = static_cast<uint16_t>(*code);
            break;
        }
        case kDsciModel:
            // The model name is limited to one line of at most 200 characters.
            if (arg.size() > 200 || arg.find('\n') != std::string_view::npos) return "--dsci-model wants one short line";
            config.dsci.model = arg;
            break;
        case kDsciPorts: {
            auto n = parseNumber(arg);
            // Zero is allowed, so 0..9999.
            if (!n || *n > 9999) return "--dsci-ports wants 0..9999";
            config.dsci.ports = static_cast<int>(*n);
            break;
        }
        case kControl: config.controlPath = arg; break;
        case kReadyFile: config.readyFile = arg; break;
        case kVerbose: config.verbose = true; break;
        // Returns at once, so later options and the final consistency checks are skipped.
        case kHelp: wantHelp = true; return "";
        // This case receives '?', which getopt_long returns for an unknown or ambiguous option and
        // for a missing required argument. In both cases optind has moved past the offending word,
        // so argv[optind - 1] names it.
        default: return std::string("unknown or incomplete option: ") + argv[optind - 1];
        }
        // Only the address options set err; the other cases return directly.
        if (!err.empty()) return err;
    }
    // Words that are not options are left after optind (getopt_long moves them to the end), and
    // any such word is an error.
    if (optind < argc) return std::string("unexpected argument: ") + argv[optind];
    if (config.addresses.empty()) return "no device: give --address or --addresses";
    if (!config.bridgePty.empty() && config.stdio) return "--bridge-pty and --stdio exclude each other";
    // Certificate and key must be given together or not at all.
    if (config.tls.certFile.empty() != config.tls.keyFile.empty())
        return "--tls-cert and --tls-key go together";
    if (config.tls.selfSigned && !config.tls.certFile.empty())
        return "--tls-selfsigned excludes --tls-cert";
    // These options only refine TLS, so they are refused unless config.tls.enabled() reports TLS
    // as on.
    bool tlsDetail = !config.tls.writeCertFile.empty() || config.tls.requestClientCert ||
                     !config.tls.verifyClientCaFile.empty() || config.tls.max12;
    if (tlsDetail && !config.tls.enabled()) return "TLS options need --tls-cert/--tls-key or --tls-selfsigned";
    // dataPort grows with the index, so only the last port needs checking. Base 65530 with 20
    // ports gives index 19 at 65530+16+19 = 65565, which is rejected.
    if (dataPort(config.basePort, config.ports - 1) > 65535) return "data ports above 65535";
    // Both protocols answer on UDP 4800, so only one may be on.
    if (config.dsci.enabled && config.poll == PollProtocol::Ulbar) return "--dsci and --poll ulbar both use UDP 4800";
    return "";
}

}  // namespace ulbarsim
