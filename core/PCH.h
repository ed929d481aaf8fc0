// Control of the daemon of this home: start it, stop it, ask it to reload,
// restart it after a change of the files it reads. Only daemons of this home
// are touched: processes whose executable is this home's ulbard (links
// resolved) and whose start path puts their own directory in this home, so
// daemons of other homes and other users run on. Every routine here holds the
// home's lock (HomeLock.h). While ulbard.service runs this home's daemon,
// each of them goes through systemctl instead (ServiceControl.h).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane {

struct ProcessEntry {
    std::string pname;  // command name
    std::string pid;    // "%d"
    std::string uid;    // effective user id, "%d"
};

// Starts $CORVANE_HOME/ulbard without waiting for it to run (only for its
// first process to detach); with minutes != 0 polling is switched on
// ("-t minutes"). The daemon gets this home and TTY directory in its
// environment. False (logged) when it could not be started.
bool launchUlbard(unsigned minutes);

// Stops this home's daemons (SIGKILL) and waits for them to end, then removes
// the TTY links they had published at the table's names. False (logged) when
// one could not be killed, e.g. another user's daemon.
bool terminateUlbard();

// terminateUlbard, removing links at `publishedNames` as well as the table's.
bool stopHomeDaemons(const std::set<std::string>& publishedNames);

// The live processes whose command name equals `name`, or none when the
// process table cannot be read.
std::optional<std::vector<ProcessEntry>> getBSDProcessListWithTarget(const std::string& name);

// This home's running daemons (the detached main processes, not their
// short-lived connection children), or none when the process table cannot
// be read.
std::optional<std::vector<ProcessEntry>> homeDaemons();

// Asks this home's running daemons to re-read the table (SIGUSR1); unchanged
// ports keep their terminals and connections. False (logged) when none runs
// or one could not be signalled.
bool reloadUlbard();

// Stops this home's daemons, then starts one when the mapping table has rows.
// False when a stop or a needed start failed.
bool restartUlbard();

// The process list as one text, as it is logged.
std::string describeProcessList(const std::vector<ProcessEntry>& list);

}  // namespace corvane
