#include "LinkState.h"

namespace corvane {

LinkState linkStateOf(bool daemonRunning, const std::optional<StateSnapshot>& snapshot, const std::string& ttyName) {
    if (!daemonRunning) return LinkState::DaemonNotRunning;
    if (!snapshot) return LinkState::Connecting;
    auto it = snapshot->ports.find(ttyName);
    if (it == snapshot->ports.end()) return LinkState::Connecting;
    switch (it->second.state) {
        case 9: return LinkState::Connected;
        case 2:   // waiting out the pause after a failed connect
        case 10:  // the device reported a reset or fell silent; reconnecting after the pause
            return LinkState::WaitingToRetry;
        case 8: return LinkState::TerminalUnavailable;
        default: return LinkState::Connecting;
    }
}

std::string linkStateText(LinkState state) {
    switch (state) {
        case LinkState::Connected: return "connected";
        case LinkState::Connecting: return "connecting";
        case LinkState::WaitingToRetry: return "waiting to retry";
        case LinkState::TerminalUnavailable: return "terminal unavailable";
        case LinkState::DaemonNotRunning: return "daemon not running";
    }
    return {};
}

}  // namespace corvane
