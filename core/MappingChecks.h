// The checks a mapping list must pass before it is written to the file: no
// new TTY name already held by another program, no duplicate names, no two
// rows for the same device port.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "TtyPortItem.h"

namespace corvane {

enum class MappingCheck { Passed, TtyInUse, DuplicateName, DuplicatePort };

struct MappingCheckResult {
    MappingCheck check = MappingCheck::Passed;
    std::string message;            // the warning text, empty when passed
    std::vector<size_t> offending;  // positions of the rows the warning is about
};

// Runs the checks in order over `rows`; `fileRows` are the mappings in effect
// (their names pass the in-use check, as the running daemon holds them).
MappingCheckResult checkMappings(const std::vector<TtyPortItem>& rows,
                                 const std::vector<TtyPortItem>& fileRows);

}  // namespace corvane
