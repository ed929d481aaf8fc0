// One port's line in ulbard's state log (log/state_N.log), written by the
// daemon and read by corvanectl, the tests and the benchmark:
//   <device path> state=9 o1=0 o2=0 tcp=950 ts=0 tout=0000 time=42 tk=0/3 sk=0/1
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct StatePortLine {
    std::string device;  // the published path, e.g. /dev/ttys005
    int state = 0;
    int ttyOpens = 0;    // o1
    int sockOpens = 0;   // o2
    int tcpPort = 0;
    int tcpState = 0;    // ts
    int failSeconds = 0; // tout: seconds since the failure in states 2 and 10
    int stateSeconds = 0;
    int txLen = 0;
    int ttySeconds = 0;
    int rxLen = 0;
    int sockSeconds = 0;
};

inline constexpr const char* kStatePortFields =
    " state=%1d o1=%d o2=%d tcp=%d ts=%d tout=%04d time=%d tk=%d/%d sk=%d/%d\n";

// The line with its line feed; the device path may be of any length.
inline std::string formatStatePortLine(const StatePortLine& p) {
    char fields[200];
    int n = std::snprintf(fields, sizeof fields, kStatePortFields, p.state, p.ttyOpens, p.sockOpens, p.tcpPort,
                          p.tcpState, p.failSeconds, p.stateSeconds, p.txLen, p.ttySeconds, p.rxLen, p.sockSeconds);
    if (n < 0) n = 0;
    return p.device + std::string(fields, static_cast<size_t>(n) < sizeof fields ? static_cast<size_t>(n) : 0);
}

// Reads one line (with or without its line feed); none when it is not a port
// line. The device path is everything before the last " state=", so a dev
// directory with spaces reads back whole.
inline std::optional<StatePortLine> parseStatePortLine(std::string_view line) {
    size_t at = line.rfind(" state=");
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    StatePortLine p;
    p.device.assign(line.substr(0, at));
    std::string rest(line.substr(at));
    int consumed = 0;
    if (std::sscanf(rest.c_str(), " state=%d o1=%d o2=%d tcp=%d ts=%d tout=%d time=%d tk=%d/%d sk=%d/%d%n", &p.state,
                    &p.ttyOpens, &p.sockOpens, &p.tcpPort, &p.tcpState, &p.failSeconds, &p.stateSeconds, &p.txLen,
                    &p.ttySeconds, &p.rxLen, &p.sockSeconds, &consumed) != 11)
        return std::nullopt;
    return p;
}

// The port line of `device` in a whole state log, or none.
inline std::optional<StatePortLine> findStatePort(std::string_view log, std::string_view device) {
    while (!log.empty()) {
        size_t end = log.find('\n');
        std::string_view line = log.substr(0, end);
        log.remove_prefix(end == std::string_view::npos ? log.size() : end + 1);
        if (line.substr(0, device.size()) != device) continue;
        if (auto p = parseStatePortLine(line); p && p->device == device) return p;
    }
    return std::nullopt;
}

}  // namespace corvane
