/*
 * Computes what a bulk modify does to a set of mapping rows, and the checks and confirmation text
 * around it. modifiedRows applies the request, while modifyChangesNothing, modifyRangeProblem and
 * modifySummary count up from the same start values that leadingIntValue and ttyNumberOf parse.
 * Because they share those start values, the checks and the summary agree with what modifiedRows
 * produces.
 */
#include "ModifyRules.h"

#include <cctype>
#include <climits>

#include "AppLog.h"
#include "UiHelpers.h"

namespace corvane {

int leadingIntValue(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping as soon as the value passes INT_MAX keeps the long long from overflowing on
        // long digit runs; a negative value is allowed one more, so "-99999999999" ends as
        // INT_MIN.
        if (value > INT_MAX) {
            value = static_cast<long long>(INT_MAX) + (negative ? 1 : 0);
            break;
        }
    }
    return static_cast<int>(negative ? -value : value);
}

// The first four characters are skipped whatever they are: "ttys007" gives 7, and "ttys" gives 0.
int ttyNumberOf(const std::string& name) { return name.size() < 4 ? 0 : leadingIntValue(name.substr(4)); }

std::vector<TtyPortItem> modifiedRows(const std::vector<TtyPortItem>& rows, const ModifyRequest& request) {
    std::vector<TtyPortItem> out = rows;
    int number = ttyNumberOf(request.name);
    int port = leadingIntValue(request.port);
    for (TtyPortItem& row : out) {
        row.ttyIp = request.address;
        // The post-increments give consecutive values: start ttys010 and port 4001 over three rows
        // yield ttys010/4001, ttys011/4002 and ttys012/4003.
        if (request.nameOn) row.ttyName = strprintf("ttys%03d", number++);
        if (request.portOn) row.ttyPort = port++;
        if (request.sslOn) row.ttySSL = request.ssl;
    }
    return out;
}

bool modifyChangesNothing(const std::vector<TtyPortItem>& rows, const ModifyRequest& request) {
    const long long number = ttyNumberOf(request.name);
    const long long port = leadingIntValue(request.port);
    for (size_t i = 0; i < rows.size(); ++i) {
        const TtyPortItem& row = rows[i];
        // The sums are taken in long long, so a start clamped at INT_MAX plus a row index cannot
        // overflow.
        const auto n = static_cast<long long>(i);
        if (row.ttyIp != request.address || ttyNumberOf(row.ttyName) != number + n || row.ttyPort != port + n ||
            row.ttySSL != request.ssl)
            return false;
    }
    return true;
}

std::string modifyRangeProblem(const std::vector<TtyPortItem>& rows, const ModifyRequest& request) {
    const long long number = ttyNumberOf(request.name);
    const long long port = leadingIntValue(request.port);
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto n = static_cast<long long>(i);
        const char* name = rows[i].ttyName.c_str();
        // Start ttys998 over three rows fails on the third row (998 + 2 = 1000), and the warning
        // names that row by its current name.
        if (request.nameOn && number + n > 999)
            return strprintf("The row %s would be renamed ttys%lld.\nValid TTY name ranges from ttys000 to ttys999.",
                             name, number + n);
        if (request.portOn && port + n > 65535)
            return strprintf("The row %s would get the data port %lld.\nThe number should range from 0 to 65535.",
                             name, port + n);
    }
    return "";
}

std::string modifySummary(const std::vector<TtyPortItem>& rows, const ModifyRequest& request) {
    const auto lines = [](const std::vector<TtyPortItem>& list) {
        std::string out;
        for (const TtyPortItem& row : list)
            out += strprintf("%s | %s | %d | %s\n", row.ttyName.c_str(), row.ttyIp.c_str(), row.ttyPort,
                             sslModeText(row.ttySSL).c_str());
        return out;
    };
    return "The selected rows:\n\n" + lines(rows) + "\nwill be modified as:\n\n" + lines(modifiedRows(rows, request));
}

}  // namespace corvane
