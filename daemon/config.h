// Reading the mapping table tolvattyd.cf into a port table.
#pragma once

#include "tables.h"

// Reads the configuration for a start of the daemon into `ttys_info`; sets the
// event-log and state-log paths and remembers the file in `cffile`. Ends the
// process (status 0) when the file cannot be opened. Returns the entry count.
int tolvattyd_read_config(const char* argv0);

// Parses `path` in the default form into `table`; returns the number of
// entries, or -1 when the file cannot be opened (after logging it).
int read_config_file(const char* path, bool user_form, ttys_entry* table);

// Host name or IPv4 text to an address in network order; 0xFFFFFFFF when
// neither works.
uint32_t lib_name2ip(const char* text);
