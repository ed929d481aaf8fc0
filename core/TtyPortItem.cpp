/*
 * Keeps a process-wide set of TTY names counted as taken, and finds free names in ttys001 to
 * ttys998 by checking that set, or a caller's set, against the file system. getTtySetAnySpare
 * records each held name it passes in the shared set. allocateSpareNames works on a local set
 * built from the table rows, so it never touches the shared one. Both use the same lowest-first
 * walk.
 */
#include "TtyPortItem.h"

#include <cstdlib>
#include <functional>

#include "AppLog.h"
#include "Paths.h"
#include "UiHelpers.h"

namespace corvane {
namespace {

std::set<std::string>& ttySet() {
    // A function-local static is created on first use, so every caller shares one set whatever the
    // order of static initialisation.
    static std::set<std::string> names;
    return names;
}

}  // namespace

std::string TtyPortItem::description() const {
    return strprintf("%s  %s  %d %d\n", ttyName.c_str(), ttyIp.c_str(), ttyPort, ttySSL);
}

bool TtyPortItem::isEqualToTty(const TtyPortItem& other) const {
    return ttyName == other.ttyName && ttyIp == other.ttyIp && ttyPort == other.ttyPort &&
           ttySSL == other.ttySSL;
}

SortOrder compareTtyName(const TtyPortItem& a, const TtyPortItem& b) {
    return a.ttyName < b.ttyName ? SortOrder::Ascending : SortOrder::Descending;
}

SortOrder compareTtyIp(const TtyPortItem& a, const TtyPortItem& b) {
    return a.ttyIp < b.ttyIp ? SortOrder::Ascending : SortOrder::Descending;
}

const std::set<std::string>& initTtySet() { return ttySet(); }
void addTtySet(const std::string& name) { ttySet().insert(name); }
void removeTtySet(const std::string& name) { ttySet().erase(name); }
void clearTtySet() { ttySet().clear(); }
bool isTtySetExist(const std::string& name) { return ttySet().count(name) != 0; }

namespace {

bool nameInUseUnder(const std::string& dev, const std::string& name) {
    if (pathExists(dev + "/" + name)) return true;
    if (name.size() <= 4) return false;
    // Also checks the kernel pty of the same number: "ttys003" tests /dev/pts/3, because atoi
    // reads the digits after the four-letter prefix.
    return pathExists("/dev/pts/" + std::to_string(std::atoi(name.c_str() + 4)));
}

}  // namespace

bool isTtyNameInUse(const std::string& name) { return nameInUseUnder(devDir(), name); }

namespace {

// The lowest name from ttys001 to ttys998 neither in `taken` nor held by
// another program; each held name met on the way goes to `held`.
std::optional<std::string> lowestSpare(const std::set<std::string>& taken, const std::string& dev,
                                       const std::function<void(const std::string&)>& held) {
    for (int n = 1; n <= 998; ++n) {
        std::string candidate = strprintf("ttys%03d", n);
        // Names already taken are skipped without touching the file system.
        if (taken.count(candidate)) continue;
        if (!nameInUseUnder(dev, candidate)) return candidate;
        held(candidate);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> getTtySetAnySpare() {
    return lowestSpare(ttySet(), devDir(), [](const std::string& name) { addTtySet(name); });
}

std::optional<std::vector<std::string>> allocateSpareNames(const std::vector<TtyPortItem>& fileRows,
                                                           size_t count) {
    std::set<std::string> taken;
    for (const auto& row : fileRows) taken.insert(row.ttyName);
    const std::string dev = devDir();  // read once for the whole walk
    std::vector<std::string> names;
    while (names.size() < count) {
        // Each call restarts at ttys001, but names held or handed out earlier are now in taken.
        // For example, with ttys001 in a row and ttys002 held, the first name is ttys003 and the
        // second is ttys004 if free.
        auto spare = lowestSpare(taken, dev, [&taken](const std::string& name) { taken.insert(name); });
        // One shortfall discards the names found so far, so the caller gets none rather than a
        // partial list.
        if (!spare) return std::nullopt;
        taken.insert(*spare);
        names.push_back(*spare);
    }
    return names;
}

}  // namespace corvane
