// A private install directory and TTY directory for one test, and the
// application's log lines captured instead of going to the system log.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "AppLog.h"
#include "testsupport.h"

namespace corvane::test {

class LogCapture {
public:
    LogCapture() {
        setLogSink([this](LogLevel, const std::string& line) { lines.push_back(line); });
    }
    ~LogCapture() { setLogSink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    int count(const std::string& part) const {
        int n = 0;
        for (const auto& line : lines) n += line.find(part) != std::string::npos;
        return n;
    }
    bool has(const std::string& part) const { return count(part) > 0; }
    std::string all() const {
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }

    std::vector<std::string> lines;
};

// CORVANE_HOME and CORVANE_DEV_DIR point at fresh private directories.
class PrivateHome {
public:
    PrivateHome() {
        ::setenv("CORVANE_HOME", home.path().c_str(), 1);
        ::setenv("CORVANE_DEV_DIR", dev.path().c_str(), 1);
    }
    ~PrivateHome() {
        ::unsetenv("CORVANE_HOME");
        ::unsetenv("CORVANE_DEV_DIR");
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    std::string configPath() const { return home / "tolvattyd.cf"; }

    testsupport::TempDir home;
    testsupport::TempDir dev;
};

inline const char* kHeader = "# This file is used by Corvane. Do not modify it by hand.\n";

}  // namespace corvane::test
