#include "AttachRules.h"

#include <algorithm>

#include "AppLog.h"

namespace corvane::search {
namespace {

// Appends a row with the next spare name; false when none is free.
bool appendRow(std::vector<TtyPortItem>& rows, const std::string& address, int port) {
    const std::optional<std::string> name = getTtySetAnySpare();
    if (!name) return false;
    addTtySet(*name);
    rows.push_back({*name, address, port, 0});
    return true;
}

}  // namespace

int attachDataPort(int j) { return j < 16 ? 950 + j : 966 + j; }

AttachOutcome attachDevice(std::vector<TtyPortItem>& rows, const std::string& address, int portCount) {
    AttachOutcome outcome;
    for (int j = 0; j < portCount; ++j) {
        const int port = attachDataPort(j);
        const bool taken = std::any_of(rows.begin(), rows.end(),
                                       [&](const TtyPortItem& r) { return r.ttyIp == address && r.ttyPort == port; });
        if (taken) {
            ++outcome.clashes;
        } else if (appendRow(rows, address, port)) {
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
        if (!appendRow(rows, address, firstPort + i)) {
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
