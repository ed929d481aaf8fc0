// The application's reader and writer of the mapping table tolvattyd.cf.
#pragma once

#include <string>
#include <vector>

#include "TtyPortItem.h"

namespace corvane {

enum class ConfigStatus {
    Ok,          // read (possibly holding no rows)
    Missing,     // no file at the path
    Unreadable,  // not a regular file, or not UTF-8 text of sane size
};

// One line of the file (numbered by line feeds, from 1) as this reader sees it.
struct TableLine {
    int number = 0;
    std::string text;               // as in the file, without the line feed
    std::vector<TtyPortItem> rows;  // what the reader takes (CR, U+2028 ... split a line further)
    bool plain = false;             // blank, or the header line: nothing to keep
    bool missingSsl = false;        // a row without its SSL field (read as mode 0)
};

struct TableText {
    ConfigStatus status = ConfigStatus::Ok;
    std::vector<TableLine> lines;  // empty unless Ok
};

// The whole file, line by line (and as read into `raw` when given). Never
// writes; only a regular file is opened.
TableText readTableText(std::string* raw = nullptr);

// The rows of every line, in file order.
std::vector<TtyPortItem> tableRows(const TableText& table);

// The lines a rewrite of the file would drop: neither plain nor giving a row.
std::vector<TableLine> linesLostOnRewrite(const TableText& table);

// The rows of the file in file order; lines that fail a field check are
// skipped. Never writes. An absent or unreadable file gives no rows;
// `status` tells the two apart from an empty table.
std::vector<TtyPortItem> readTtyConfig(ConfigStatus* status = nullptr);

// readTtyConfig, then (under the home's lock) the file is written back in
// full form when a row lacked its SSL mode, unless that would drop a line.
std::vector<TtyPortItem> getTtyConfig(ConfigStatus* status = nullptr);

// Writes the header line and the rows sorted by name, atomically.
bool saveConfigWithTtyPortArray(const std::vector<TtyPortItem>& rows);

}  // namespace corvane
