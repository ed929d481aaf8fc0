// A private world for one GUI test: install directory, TTY directory and XDG
// config directory of its own, the TTY name set emptied, the application's
// log lines captured.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "AppLog.h"
#include "TtyPortItem.h"
#include "testsupport.h"

namespace corvane::gui::test {

// Written as the first line of every table that tableText produces.
inline const std::string kHeader = "# This file is used by Corvane. Do not modify it by hand.\n";

// Copying is deleted because the destructor unsets process-wide variables and clears the global
// log sink, and the sink lambda captures `this`. Deleting the copy operations also removes the
// implicit move, so the captured pointer cannot go stale.
class GuiEnv {
public:
    GuiEnv() {
        ::setenv("CORVANE_HOME", home.path().c_str(), 1);
        ::setenv("CORVANE_DEV_DIR", dev.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        clearTtySet();
        // Every application log line goes into logLines, whatever its level.
        setLogSink([this](LogLevel, const std::string& line) { logLines.push_back(line); });
    }
    ~GuiEnv() {
        // The sink is reset first, so no log call can reach logLines after the object starts to go
        // away.
        setLogSink({});
        clearTtySet();
        ::unsetenv("CORVANE_HOME");
        ::unsetenv("CORVANE_DEV_DIR");
        ::unsetenv("XDG_CONFIG_HOME");
    }
    GuiEnv(const GuiEnv&) = delete;
    GuiEnv& operator=(const GuiEnv&) = delete;

    std::string configPath() const { return home / "tolvattyd.cf"; }
    std::string table() const { return testsupport::readFile(configPath()); }
    void writeTable(const std::vector<TtyPortItem>& rows) const { testsupport::writeFile(configPath(), tableText(rows)); }

    static std::string tableText(const std::vector<TtyPortItem>& rows) {
        std::string text = kHeader;
        for (const auto& r : rows)
            text += r.ttyName + "\t" + r.ttyIp + "\t" + std::to_string(r.ttyPort) + "\t" + std::to_string(r.ttySSL) + "\n";
        return text;
    }

    // A substring match against each captured line. It is true if any line contains `part`.
    bool logged(const std::string& part) const {
        for (const auto& line : logLines)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    testsupport::TempDir home{"cvg"};
    testsupport::TempDir dev{"cvd"};
    testsupport::TempDir config{"cvx"};
    std::vector<std::string> logLines;
};

// Keeps the row order, so tests can compare the names against an expected sequence.
inline std::vector<std::string> names(const std::vector<TtyPortItem>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ttyName);
    return out;
}

// Keeps the row order, as names does.
inline std::vector<std::string> addresses(const std::vector<TtyPortItem>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.ttyIp);
    return out;
}

}  // namespace corvane::gui::test
