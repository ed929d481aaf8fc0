// The system service ulbard.service runs the daemon of the shared install
// directory on machines without a desktop. While it is enabled or active,
// daemon control for that directory starts, stops, restarts and reloads
// through systemctl, so the service manager and the application never fight
// over the daemon.
#pragma once

namespace corvane {

enum class ServiceAction { Start, Stop, Restart, Reload };

// True when this home is the service's (CORVANE_SERVICE_HOME, by default the
// shared install directory) and ulbard.service is enabled or active.
bool serviceRunsDaemon();

// Runs "systemctl ACTION ulbard.service". False (logged with systemctl's own
// message) when it fails.
bool controlService(ServiceAction action);

}  // namespace corvane
