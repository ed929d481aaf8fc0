// Turning device servers into mapping rows: one row per serial port, names
// from the spare-name allocator, data ports by serial port index, and the
// clash test against rows that already map an address and data port. The
// tray application's Attach and `corvanectl attach` both use these.
#pragma once

#include <string>
#include <vector>

#include "FoundDevice.h"
#include "TtyPortItem.h"

namespace corvane::search {

// Data port of the zero-based serial port `j`: 950 + j for the first 16 ports,
// 966 + j from the 17th on.
int attachDataPort(int j);

struct AttachOutcome {
    int added = 0;
    int clashes = 0;   // ports already mapped at this address and data port
    int noName = 0;    // ports left out because no TTY name was free (the walk stops there)
};

// Both searches, the DSCI one first, waiting up to `timeoutMs` for answers.
// A device is listed once, by MAC, from the first search that found it; a
// device heard again is skipped and the search goes on. Failures are logged.
FoundDevices findDevices(int timeoutMs = 1000);

// Appends one row (SSL mode `ssl`) per serial port of the device at `address`,
// skipping a port whose address and data port a row of `rows` already has
// (rows added by earlier calls included). Each new name joins the TTY name set.
AttachOutcome attachDevice(std::vector<TtyPortItem>& rows, const std::string& address, int portCount, int ssl = 0);

// A typed device: `count` rows with consecutive data ports from `firstPort`.
// No clash test: Apply refuses
// duplicate address and port pairs.
AttachOutcome attachManual(std::vector<TtyPortItem>& rows, const std::string& address, int firstPort, int count);

// The warning for a device some of whose ports were already mapped.
std::string clashWarning(const std::string& model, const std::string& address);

}  // namespace corvane::search
