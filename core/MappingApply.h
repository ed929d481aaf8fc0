// Applying a changed mapping list: the checks, the atomic write of the table
// and the daemon following the new table. The tray application's Apply and
// every corvanectl change run this one routine.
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

struct ApplyResult {
    ApplyOutcome outcome = ApplyOutcome::Applied;
    MappingCheckResult check;  // the failed check when Refused; the other failures are logged
};

// Checks `rows` against the mappings in effect (`fileRows`), writes them and,
// unless `restartDaemon` is false, makes the daemon take the new table.
ApplyResult applyChange(const std::vector<TtyPortItem>& rows, const std::vector<TtyPortItem>& fileRows,
                        bool restartDaemon);

}  // namespace corvane
