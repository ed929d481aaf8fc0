// Reading the mapping table tolvattyd.cf into a port table.
#pragma once

#include "tables.h"

// Reads the configuration for a start of the daemon into `ttys_info`; sets the
// event-log path, moves the state-log ring on when `new_state_log` (once per
// start, not per re-read of a table without entries) and remembers the file
// in `cffile`. Ends the process (status 0) when the file cannot be opened.
// Returns the entry count.
int tolvattyd_read_config(const char* argv0, bool new_state_log);

// Parses `path` in the default or the user-defined form into `table`; returns
// the number of entries, or -1 when the file cannot be read (after logging
// it). Only a regular file is read, never more than 1 MiB of it.
int read_config_file(const char* path, bool user_form, ttys_entry* table);
