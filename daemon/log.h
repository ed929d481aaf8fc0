// Event log (one time-stamped line per event) and the state log snapshot.
#pragma once

#include <cstddef>

// Appends one line to the event log and sends it to syslog; muted while a
// stop or resume is under way and when logging is off. printf-style. The
// event log moves to tolvattyd.log.1 once it passes 4 MiB.
void log_event(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Names the daemon in syslog (ident "ulbard", facility daemon). The socket
// opens with the first line, so the detach may close descriptors around it.
void log_open_syslog();

// Rewrites the state log when something changed or a minute has passed.
void log_state();

// Chooses this start's state-log file through the index file in `dir`/log.
void statelog_fname(char* out, size_t outlen, const char* dir);
