#include "MappingApply.h"

#include <set>
#include <string>

#include "ConfigFile.h"
#include "HomeLock.h"
#include "PCH.h"
#include "Paths.h"

namespace corvane {

ApplyResult applyChange(const std::vector<TtyPortItem>& rows, const std::vector<TtyPortItem>& fileRows,
                        bool restartDaemon) {
    prepareHome();  // a first change in a fresh per-user home; a failure shows in the write
    HomeLock lock;
    ApplyResult result;
    result.check = checkMappings(rows, fileRows);
    if (result.check.check != MappingCheck::Passed) {
        result.outcome = ApplyOutcome::Refused;
        return result;
    }
    if (!saveConfigWithTtyPortArray(rows)) {
        result.outcome = ApplyOutcome::WriteFailed;
        return result;
    }
    if (!restartDaemon) return result;

    // Links of dropped rows go too when the daemon is stopped.
    std::set<std::string> published;
    for (const auto& row : fileRows) published.insert(row.ttyName);
    bool ok = false;
    if (rows.empty()) {
        result.daemon = DaemonAction::Stopped;
        ok = stopHomeDaemons(published);
    } else {
        auto running = homeDaemons();
        // The daemon's reload keeps unchanged ports and reopens rows whose SSL
        // mode changed, so a running daemon never needs a restart for a table change.
        if (running && !running->empty() && reloadUlbard()) {
            result.daemon = DaemonAction::Reloaded;
            ok = true;
        } else {
            result.daemon = DaemonAction::Restarted;
            ok = stopHomeDaemons(published) && launchUlbard(0);
        }
    }
    if (!ok) result.outcome = ApplyOutcome::DaemonFailed;
    return result;
}

}  // namespace corvane
