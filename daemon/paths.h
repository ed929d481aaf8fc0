// Where the daemon finds its files: its own directory (options "-f"/"-u" and
// log/), the install directory (default mapping table, TLS identity and trust
// directory) and the directory that holds the published TTY names.
#pragma once

// The absolute directory of the executable, worked out from the start path the
// first time and kept, so a resume after the detach (cwd "/") finds the same one.
const char* daemon_dir(const char* argv0);

// $CORVANE_HOME, or the built-in install directory.
const char* corvane_home();

// $CORVANE_DEV_DIR, or "/dev".
const char* dev_dir();
