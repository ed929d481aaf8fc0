// The relay loop: drives every port through its life and moves bytes between
// each pty master and its device connection, in one thread and one poll.
#pragma once

// Runs until a stop is requested (Restart_daemon no longer 0).
void tolvattyd_handle_ttys();
