// Event log (one time-stamped line per event) and the state log snapshot.
#pragma once

#include <cstddef>

// Appends one line to the event log; muted while a stop or resume is under
// way and when logging is off. printf-style.
void log_event(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Rewrites the state log when something changed or a minute has passed.
void log_state();

// Chooses this start's state-log file through the index file in `dir`/log.
void statelog_fname(char* out, size_t outlen, const char* dir);
