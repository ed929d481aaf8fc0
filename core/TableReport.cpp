/*
 * Reads the mapping table text once and compares two parses of it: the application's lines from
 * readTableText and the daemon's view from parseMappingTable over the same raw text. Each served
 * row is tagged by whether the application reads the same name on the same line. Application rows
 * the daemon lacks are added after them, and skipped lines and out-of-range SSL modes become
 * problem texts. A failed read returns only the status, with no rows and no problems.
 */
#include "TableReport.h"

#include <algorithm>

#include "AppLog.h"
#include "mapping_table.h"

namespace corvane {

TableReport readTableReport() {
    TableReport report;
    std::string raw;
    const TableText table = readTableText(&raw);
    report.status = table.status;
    if (table.status != ConfigStatus::Ok) return report;
    const MappingTable served = parseMappingTable(raw, MappingForm::Default);

    // A linear lookup of the application's rows for one file line. It returns null when the
    // application kept nothing from that line.
    auto appRowsAt = [&table](int line) -> const std::vector<TtyPortItem>* {
        for (const TableLine& l : table.lines)
            if (l.number == line) return &l.rows;
        return nullptr;
    };
    for (const MappingRow& r : served.rows) {
        const auto* appRows = appRowsAt(r.line);
        // Only the name at the same line is compared. Differences in address, port or SSL mode
        // still count as Both.
        const bool appReads = appRows && std::any_of(appRows->begin(), appRows->end(),
                                                     [&](const TtyPortItem& a) { return a.ttyName == r.name; });
        report.rows.push_back({{r.name, r.address, r.tcpPort, r.sslMode}, r.line,
                               appReads ? RowReader::Both : RowReader::DaemonOnly});
        if (r.sslMode < 0 || r.sslMode > 2)
            report.problems.push_back(strprintf("line %d: %s has SSL mode %d, which ulbard runs as TLS without "
                                                "checking the device",
                                                r.line, r.name.c_str(), r.sslMode));
    }
    // Uses the same line and name test as above, so a row already tagged Both is never listed a
    // second time.
    for (const TableLine& l : table.lines)
        for (const TtyPortItem& r : l.rows)
            if (std::none_of(served.rows.begin(), served.rows.end(),
                             [&](const MappingRow& s) { return s.line == l.number && s.name == r.ttyName; }))
                report.rows.push_back({r, l.number, RowReader::ApplicationOnly});
    for (const SkippedLine& skipped : served.skipped) {
        const auto* appRows = appRowsAt(skipped.line);
        const bool appReads = appRows && !appRows->empty();
        // A line the application reads is listed as its row already, unless
        // the daemon stops before it.
        if (appReads && skipped.reason != SkipReason::PastRowLimit) continue;
        report.problems.push_back(strprintf("line %d: not served by ulbard (%s)%s: %s", skipped.line,
                                            skipReasonText(skipped.reason), appReads ? "" : ", nor read by corvanectl",
                                            skipped.text.c_str()));
    }
    return report;
}

}  // namespace corvane
