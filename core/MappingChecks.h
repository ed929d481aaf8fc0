// The checks a mapping list must pass before it is written to the file: no
// new TTY name already held by another program, no duplicate names, no two
// rows for the same device port.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "TtyPortItem.h"
#include "mapping_table.h"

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

// The limits of what the daemon serves as written: rows it drops or changes.
struct ServableCheck {
    bool passed = true;
    std::string reason;             // why the change is refused, empty when passed
    std::vector<size_t> offending;  // positions of the refused rows
    std::vector<std::string> notes; // rows the daemon serves differently (passed)
};

// Checks the rows of `rows` that are new or changed against `fileRows`:
// data port 0 or 10000-65535 (the daemon serves 1-9999), the addresses
// 0.0.0.0, 255.255.255.255 and multicast, and a table growing past 256 rows.
// Ports 1-16 pass with a note: the daemon reads them as the device's serial
// port number and connects to 950-965. corvanectl applies this; the dialogs
// keep their own validators.
ServableCheck checkServable(const std::vector<TtyPortItem>& rows, const std::vector<TtyPortItem>& fileRows);

}  // namespace corvane
