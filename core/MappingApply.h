// Applying a changed mapping list: the checks, the atomic write of the table
// and the daemon following the new table. The tray application's Apply and
// every corvanectl change run this one routine, under the home's lock.
#pragma once

#include <vector>

#include "MappingChecks.h"
#include "TtyPortItem.h"

namespace corvane {

enum class ApplyOutcome {
    Applied,       // written; the daemon follows (or was left alone on request)
    Refused,       // a check failed; nothing written
    WriteFailed,   // the table could not be written
    DaemonFailed,  // written, but the daemon could not be brought to follow it
};

// What was done to this home's daemon.
enum class DaemonAction {
    None,       // left alone on request, or the write failed
    Reloaded,   // asked to re-read the table; unchanged ports kept their terminals
    Restarted,  // stopped (if running) and started afresh
    Stopped,    // the table is empty: stopped, none started
};

struct ApplyResult {
    ApplyOutcome outcome = ApplyOutcome::Applied;
    MappingCheckResult check;  // the failed check when Refused; the other failures are logged
    DaemonAction daemon = DaemonAction::None;
};

// Checks `rows` against the mappings in effect (`fileRows`), writes them and,
// unless `restartDaemon` is false, makes the daemon take the new table: a
// running daemon reloads (a failed reload restarts it), a stopped one is
// started; an empty table stops it.
ApplyResult applyChange(const std::vector<TtyPortItem>& rows, const std::vector<TtyPortItem>& fileRows,
                        bool restartDaemon);

}  // namespace corvane
