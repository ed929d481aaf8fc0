// The mapping table as both of its readers see it: what the daemon serves
// from each line, where the application's reader disagrees, and the lines
// that are not served as written. corvanectl list shows it.
#pragma once

#include <string>
#include <vector>

#include "ConfigFile.h"
#include "TtyPortItem.h"

namespace corvane {

enum class RowReader {
    Both,             // the daemon serves it and the application reads it
    DaemonOnly,       // served, but the application's reader skips the line (host name, other SSL mode ...)
    ApplicationOnly,  // read by the application, not served by the daemon
};

struct ReportedRow {
    TtyPortItem row;  // for a served row: the data port the daemon connects to
    int line = 0;     // line of the file, from 1
    RowReader readBy = RowReader::Both;
};

struct TableReport {
    ConfigStatus status = ConfigStatus::Ok;
    std::vector<ReportedRow> rows;      // the served rows in the daemon's order, then the others
    std::vector<std::string> problems;  // "line N: ..." for rows run other than written and lines nobody serves
};

// Reads the table once and runs both readers over it. Never writes.
TableReport readTableReport();

}  // namespace corvane
