#include "MappingApply.h"

#include <set>
#include <string>

#include "ConfigFile.h"
#include "HomeLock.h"
#include "PCH.h"
#include "Paths.h"

namespace corvane {
namespace {

// A kept row (same name, address and data port) keeps its old SSL mode on a
// daemon's reload, so a mode change restarts. Once every daemon reopens such
// a row with its new mode, set this to true and every change reloads.
constexpr bool kReloadAppliesSslChange = false;

}  // namespace

bool reloadTakesChange(const std::vector<TtyPortItem>& before, const std::vector<TtyPortItem>& after) {
    if (kReloadAppliesSslChange) return true;
    for (const TtyPortItem& row : after)
        for (const TtyPortItem& old : before)
            if (row.ttyName == old.ttyName && row.ttyIp == old.ttyIp && row.ttyPort == old.ttyPort &&
                row.ttySSL != old.ttySSL)
                return false;
    return true;
}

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
        if (running && !running->empty() && reloadTakesChange(fileRows, rows) && reloadUlbard()) {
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
