/*
 * Finds the daemon's newest state log in a directory, turns its port lines into a map keyed by TTY
 * name, and gives each numeric port state a short text. Both the scan and the read fail soft: an
 * unreadable directory, no matching file or a failed read give no snapshot instead of an error.
 */
#include "StateLog.h"

#include <filesystem>
#include <sstream>

#include "FileUtil.h"
#include "state_log.h"

namespace corvane {

std::optional<StateSnapshot> readNewestStateLog(const std::string& logDir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path newest;
    fs::file_time_type newestTime{};
    // The error code ends the walk quietly, and files seen before the failure still count.
    for (fs::directory_iterator it(logDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("state_", 0) != 0 || it->path().extension() != ".log") continue;
        std::error_code timeError;
        auto time = fs::last_write_time(it->path(), timeError);
        // Only a strictly newer time replaces the pick, so on a tie the first file met stays. A
        // file whose time can't be read is passed over.
        if (!timeError && (newest.empty() || time > newestTime)) {
            newest = it->path();
            newestTime = time;
        }
    }
    std::string text;
    // The 1 << 20 (1 MiB) argument is the size limit handed to readWholeFile.
    if (newest.empty() || readWholeFile(newest.string(), 1 << 20, text) != ReadResult::Ok) return std::nullopt;

    StateSnapshot snapshot{newest.string(), {}};
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto port = parseStatePortLine(line);
        // Lines that don't parse as port lines are ignored, and a later line for the same port
        // overwrites an earlier one.
        if (port) snapshot.ports[fileNameOf(port->device)] = PortState{port->state, port->stateSeconds};
    }
    return snapshot;
}

std::string portStateText(int state) {
    switch (state) {
        case 0: return "no terminal yet";
        case 2: return "waiting to retry";
        case 3: return "socket needed";
        case 4: return "socket created";
        case 5: return "TLS handshake";
        case 6: return "closing";
        case 7: return "connecting or closing";
        case 8: return "terminal unavailable";
        case 9: return "connected";
        case 10: return "device reset or silent";
        // An unlisted code, such as 1, reads as "state 1".
        default: return "state " + std::to_string(state);
    }
}

}  // namespace corvane
