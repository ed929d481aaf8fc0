// One mapping (TTY name, device address, data port, SSL mode), the
// process-wide set of TTY names counted as taken, and the name allocator.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane {

struct TtyPortItem {
    std::string ttyName = "NA";
    std::string ttyIp = "0.0.0.0";
    int ttyPort = 0;
    int ttySSL = 0;

    // "name  address  port ssl\n"
    std::string description() const;
    bool isEqualToTty(const TtyPortItem& other) const;
};

enum class SortOrder { Ascending, Descending };

// Ascending when a's field is less than b's in plain text order, otherwise
// descending: equal fields are never reported as equal.
SortOrder compareTtyName(const TtyPortItem& a, const TtyPortItem& b);
SortOrder compareTtyIp(const TtyPortItem& a, const TtyPortItem& b);

// The TTY name set. It lives until the process ends.
const std::set<std::string>& initTtySet();
void addTtySet(const std::string& name);
void removeTtySet(const std::string& name);
void clearTtySet();
bool isTtySetExist(const std::string& name);

// The lowest free name from ttys001 to ttys998, or none. A name found in use
// by another program is added to the set; the returned one is not.
std::optional<std::string> getTtySetAnySpare();

// The `count` lowest names that are neither names of `fileRows` nor held by
// another program, for new rows of the table; none when too few are left.
// The process-wide set is left alone. Run it under the home's lock (HomeLock)
// up to the write, so parallel callers never get the same names.
std::optional<std::vector<std::string>> allocateSpareNames(const std::vector<TtyPortItem>& fileRows,
                                                           size_t count);

// True when the TTY name is held: its published link path exists (following
// links) or the kernel pty with its number exists.
bool isTtyNameInUse(const std::string& name);

}  // namespace corvane
