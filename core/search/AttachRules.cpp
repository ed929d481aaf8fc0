/*
 * Runs both device searches and merges their answers by MAC. It then turns a device into mapping
 * rows: one row per serial port, with a data port from attachDataPort and a name from the
 * spare-name allocator. Rows are appended to the caller's vector in port order, and each outcome
 * counts added, clashing and unnamed ports.
 */
#include "AttachRules.h"

#include <algorithm>

#include "AppLog.h"
#include "DsciSearch.h"
#include "SecureSearch.h"

namespace corvane::search {
namespace {

// Appends a row with the next spare name; false when none is free.
bool appendRow(std::vector<TtyPortItem>& rows, const std::string& address, int port, int ssl) {
    const std::optional<std::string> name = getTtySetAnySpare();
    if (!name) return false;
    // Adding the name at once makes the next getTtySetAnySpare call return a different one, so
    // rows added in one walk never share a name.
    addTtySet(*name);
    rows.push_back({*name, address, port, ssl});
    return true;
}

}  // namespace

FoundDevices findDevices(int timeoutMs) {
    FoundDevices heard;
    DsciSearchOptions dsci;
    dsci.timeoutMs = timeoutMs;
    dsciSearch(dsci, heard);  // logs its own failure
    SecureSearchOptions secure;
    secure.waitMs = timeoutMs;
    // Both searches append to heard, DSCI answers first. Any rc other than 1 is logged, and the
    // answers gathered so far are still used.
    if (const int rc = secureSearch(secure, heard); rc != 1)
        logLine(strprintf("clickSearch(): sdsc_MdnsEnumSearch() failed with error code: %d", rc));
    FoundDevices found;
    for (FoundDevice& device : heard) {
        if (std::any_of(found.begin(), found.end(), [&](const FoundDevice& d) { return d.mac == device.mac; })) {
            logLine("Ulbar is duplicated");
            continue;
        }
        found.push_back(std::move(device));
    }
    return found;
}

// For j = 15 the port is 965, while j = 16 jumps to 982, so 966 to 981 are never used.
int attachDataPort(int j) { return j < 16 ? 950 + j : 966 + j; }

AttachOutcome attachDevice(std::vector<TtyPortItem>& rows, const std::string& address, int portCount, int ssl) {
    AttachOutcome outcome;
    for (int j = 0; j < portCount; ++j) {
        const int port = attachDataPort(j);
        const bool taken = std::any_of(rows.begin(), rows.end(),
                                       [&](const TtyPortItem& r) { return r.ttyIp == address && r.ttyPort == port; });
        if (taken) {
            ++outcome.clashes;
        } else if (appendRow(rows, address, port, ssl)) {
            ++outcome.added;
        } else {
            // No name is free for this port, nor for any later one.
            outcome.noName = portCount - j;
            break;
        }
    }
    return outcome;
}

AttachOutcome attachManual(std::vector<TtyPortItem>& rows, const std::string& address, int firstPort, int count) {
    AttachOutcome outcome;
    for (int i = 0; i < count; ++i) {
        // Manual rows always get SSL mode 0 and are never tested against existing rows.
        if (!appendRow(rows, address, firstPort + i, 0)) {
            outcome.noName = count - i;  // a typed count can be large; no later port gets a name either
            break;
        }
        ++outcome.added;
    }
    return outcome;
}

std::string clashWarning(const std::string& model, const std::string& address) {
    return strprintf("Some tty ports of %s were not added because the address %s and port number already exist.",
                     model.c_str(), address.c_str());
}

}  // namespace corvane::search
