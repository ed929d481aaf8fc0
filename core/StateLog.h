// The daemon's newest state log: each port's state and time in that state.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace corvane {

struct PortState {
    int state = 0;
    long seconds = 0;
};

struct StateSnapshot {
    std::string path;
    std::map<std::string, PortState> ports;  // by TTY name (ttysNNN)
};

// The most recently modified state_*.log in `logDir`, or none.
std::optional<StateSnapshot> readNewestStateLog(const std::string& logDir);

// The port state in words.
std::string portStateText(int state);

}  // namespace corvane
