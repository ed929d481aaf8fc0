// A mapping's link in a few words, for the people watching it: the daemon's
// port state from its newest state log, folded into what matters to a user.
#pragma once

#include <optional>
#include <string>

#include "StateLog.h"

namespace corvane {

enum class LinkState { Connected, Connecting, WaitingToRetry, TerminalUnavailable, DaemonNotRunning };

// The link of the port `ttyName` while a daemon runs (or not). A port the
// newest state log does not list yet counts as connecting.
LinkState linkStateOf(bool daemonRunning, const std::optional<StateSnapshot>& snapshot, const std::string& ttyName);

// "connected", "connecting", "waiting to retry", "terminal unavailable",
// "daemon not running".
std::string linkStateText(LinkState state);

}  // namespace corvane
