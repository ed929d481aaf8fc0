// The application's reader and writer of the mapping table tolvattyd.cf.
#pragma once

#include <string>
#include <vector>

#include "TtyPortItem.h"

namespace corvane {

enum class ConfigStatus {
    Ok,          // read (possibly holding no rows)
    Missing,     // no file at the path
    Unreadable,  // present but not readable as UTF-8 text of sane size
};

// The rows of the file in file order; lines that fail a field check are
// skipped. A line without SSL mode counts as mode 0 and makes the reader
// write the file back in full form. An absent or unreadable file gives no rows;
// `status` tells the two apart from an empty table.
std::vector<TtyPortItem> getTtyConfig(ConfigStatus* status = nullptr);

// Writes the header line and the rows sorted by name, atomically.
bool saveConfigWithTtyPortArray(const std::vector<TtyPortItem>& rows);

}  // namespace corvane
