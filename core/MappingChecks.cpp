#include "MappingChecks.h"

#include <functional>
#include <set>

#include "AppLog.h"

namespace corvane {
namespace {

using SameFn = std::function<bool(const TtyPortItem&, const TtyPortItem&)>;

// Every row that matches rows[first] by `same`.
std::vector<size_t> rowsLike(const std::vector<TtyPortItem>& rows, size_t first, const SameFn& same) {
    std::vector<size_t> found;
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

}  // namespace corvane
