// The daemon's start-up cycle, detach, signal handlers and reload.
#pragma once

enum class OptionAction { Run, Version, Help };

// Parses the command line into the option variables (repeats allowed; the
// first unknown argument ends parsing). "--version" and "--help" end it too
// and ask for their text instead of a start.
OptionAction parse_options(int argc, char** argv);

// Reload on SIGUSR1: re-reads the file and merges it into the running table.
void tolvattyd_change_config();

// The start-up cycle; returns only through exit().
[[noreturn]] void run_daemon(int argc, char** argv);
