// Helpers for tests that run the real ulbard from a private install directory.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testsupport.h"

namespace corvane::test {

using testsupport::daemonsUnder;
using testsupport::processAlive;

// Copies the daemon into `home` with the log directory it writes into.
inline bool installDaemon(const testsupport::TempDir& home) {
    return testsupport::copyFile(ULBARD_BINARY, home / "ulbard", 0755) &&
           ::mkdir((home / "log").c_str(), 0755) == 0;
}

// The text of the most recently modified state log under <home>/log.
inline std::string newestStateLog(const std::string& home) {
    std::filesystem::path newest;
    std::filesystem::file_time_type newestTime{};
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(home + "/log", ec)) {
        if (e.path().filename().string().rfind("state_", 0) != 0) continue;
        if (newest.empty() || e.last_write_time() > newestTime) {
            newest = e.path();
            newestTime = e.last_write_time();
        }
    }
    return newest.empty() ? "" : testsupport::readFile(newest);
}

}  // namespace corvane::test
