#include "MappingApply.h"

#include "ConfigFile.h"
#include "PCH.h"

namespace corvane {

ApplyResult applyChange(const std::vector<TtyPortItem>& rows, const std::vector<TtyPortItem>& fileRows,
                        bool restartDaemon) {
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
    if (restartDaemon && !restartUlbard()) result.outcome = ApplyOutcome::DaemonFailed;
    return result;
}

}  // namespace corvane
