// Pseudo-terminal endpoints: obtaining the pty with a port's configured name,
// publishing it under the TTY name, and giving it back.
#pragma once

#include "tables.h"

// Walks /dev/ptmx until the kernel hands out the pty whose TTY name path
// equals `e.name`; returns its master (or -1) and leaves the held slave in `fds`.
// A wanted pts that exists already is held elsewhere: no walk then.
int stream_pty_open(ttys_entry& e);

// The relay loop's terminal step for a port in state 0 or 8. A name that
// cannot be had is searched for again at most once a second.
void OpenTty(ttys_entry& e, int64_t now);

// Closes the port's master and held slave and removes its published name.
void release_tty(ttys_entry& e);
