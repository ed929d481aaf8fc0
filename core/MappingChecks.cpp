/*
 * Validates a proposed mapping list against the rows already in effect. checkMappings stops at the
 * first failure, checking a name held in /dev, then a duplicate name, then a duplicate address and
 * port. It returns every row index sharing the failing key. checkServable looks for rows ulbard
 * cannot serve: it keeps the first reason but collects every offending index, adds notes for low
 * ports, and caps the row count.
 */
#include "MappingChecks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <set>

#include "AppLog.h"

namespace corvane {
namespace {

using SameFn = std::function<bool(const TtyPortItem&, const TtyPortItem&)>;

// Every row that matches rows[first] by `same`.
std::vector<size_t> rowsLike(const std::vector<TtyPortItem>& rows, size_t first, const SameFn& same) {
    std::vector<size_t> found;
    // The list includes `first` itself, so a duplicate pair yields both indexes.
    for (size_t i = 0; i < rows.size(); ++i)
        if (same(rows[i], rows[first])) found.push_back(i);
    return found;
}

// The first row of the first pair (i, j > i) that `same` matches, or npos.
size_t firstPair(const std::vector<TtyPortItem>& rows, const SameFn& same) {
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t j = i + 1; j < rows.size(); ++j)
            if (same(rows[i], rows[j])) return i;
    return std::string::npos;
}

}  // namespace

MappingCheckResult checkMappings(const std::vector<TtyPortItem>& rows,
                                 const std::vector<TtyPortItem>& fileRows) {
    const SameFn sameName = [](const TtyPortItem& a, const TtyPortItem& b) { return a.ttyName == b.ttyName; };
    const SameFn samePort = [](const TtyPortItem& a, const TtyPortItem& b) {
        return a.ttyIp == b.ttyIp && a.ttyPort == b.ttyPort;
    };

    std::set<std::string> inFile;
    for (const auto& row : fileRows) inFile.insert(row.ttyName);
    for (size_t i = 0; i < rows.size(); ++i) {
        // A name already present in fileRows is skipped. Only a /dev entry that the table in
        // effect does not account for stops the change.
        if (inFile.count(rows[i].ttyName) || !isTtyNameInUse(rows[i].ttyName)) continue;
        return {MappingCheck::TtyInUse,
                strprintf("The TTY name \"%s\" already exists in \"/dev\" but not in \"tolvattyd.cf\".\n "
                          "Please check again",
                          rows[i].ttyName.c_str()),
                rowsLike(rows, i, sameName)};
    }
    if (size_t i = firstPair(rows, sameName); i != std::string::npos)
        return {MappingCheck::DuplicateName,
                strprintf("The TTY name \"%s\" is duplicated.\nPlease check again.", rows[i].ttyName.c_str()),
                rowsLike(rows, i, sameName)};
    if (size_t i = firstPair(rows, samePort); i != std::string::npos)
        return {MappingCheck::DuplicatePort,
                strprintf("The IP \"%s\" with port \"%d\" is duplicated.\nPlease check again.",
                          rows[i].ttyIp.c_str(), rows[i].ttyPort),
                rowsLike(rows, i, samePort)};
    return {};
}

namespace {

// Why the daemon would not connect to this address as written, or null.
const char* unservableAddress(const std::string& address) {
    in_addr addr{};
    if (::inet_pton(AF_INET, address.c_str(), &addr) != 1) return nullptr;
    const uint32_t ip = ntohl(addr.s_addr);
    // Text that is not an IPv4 address returns null above and is not judged here. A zero address
    // is 0.0.0.0.
    if (ip == 0) return "no device has it (a connect to it reaches this computer)";
    if (ip == 0xFFFFFFFFu) return "the broadcast address, which ulbard cannot use";
    if ((ip >> 28) == 0xE) return "a multicast address, which names no device";
    return nullptr;
}

}  // namespace

ServableCheck checkServable(const std::vector<TtyPortItem>& rows, const std::vector<TtyPortItem>& fileRows) {
    ServableCheck result;
    auto refuse = [&result](size_t i, const std::string& reason) {
        if (result.passed) result.reason = reason;
        result.passed = false;
        result.offending.push_back(i);
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const TtyPortItem& row = rows[i];
        // A row identical to one already in effect is not checked again, so a table that already
        // holds such a row can still be changed.
        if (std::any_of(fileRows.begin(), fileRows.end(), [&](const TtyPortItem& f) { return f.isEqualToTty(row); }))
            continue;
        // Ports 1 to 16 pass but get a note. For example, port 3 is read as serial port 3 and
        // connected to data port 952.
        if (row.ttyPort < 1 || row.ttyPort > 9999)
            refuse(i, strprintf("data port %d: ulbard serves data ports 1 to 9999 only", row.ttyPort));
        else if (row.ttyPort <= 16)
            result.notes.push_back(strprintf("%s: ulbard reads port %d as serial port %d of the device and connects "
                                             "to data port %d",
                                             row.ttyName.c_str(), row.ttyPort, row.ttyPort, row.ttyPort + 949));
        if (const char* why = unservableAddress(row.ttyIp)) refuse(i, strprintf("address %s: %s", row.ttyIp.c_str(), why));
    }
    // The row cap refuses a list only when it grows past the rows in effect. The earlier reason,
    // if any, is kept, and no indexes are added to offending.
    if (rows.size() > static_cast<size_t>(kMaxMappingRows) && rows.size() > fileRows.size() && result.passed) {
        result.passed = false;
        result.reason = strprintf("%zu mappings: ulbard serves at most %d", rows.size(), kMaxMappingRows);
    }
    return result;
}

}  // namespace corvane
