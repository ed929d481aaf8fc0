// Control of the daemon's processes: start it, kill every process named
// ulbard, and restart it after a change of the files it reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane {

struct ProcessEntry {
    std::string pname;  // command name
    std::string pid;    // "%d"
    std::string uid;    // effective user id, "%d"
};

// Starts $CORVANE_HOME/ulbard without waiting; with minutes != 0 polling is
// switched on ("-t minutes"). False (logged) when it could not be started.
bool launchUlbard(unsigned minutes);

// Sends SIGKILL to every live process named "ulbard", without waiting.
void terminateUlbard();

// The live processes whose command name equals `name`, or none when the
// process table cannot be read.
std::optional<std::vector<ProcessEntry>> getBSDProcessListWithTarget(const std::string& name);

// Kills every daemon, then starts one when the mapping table has rows.
// False when a start was needed and failed.
bool restartUlbard();

// The process list as one text, as it is logged.
std::string describeProcessList(const std::vector<ProcessEntry>& list);

}  // namespace corvane
