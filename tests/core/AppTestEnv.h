// A private install directory and TTY directory for one test, and the
// application's log lines captured instead of going to the system log.
#pragma once

#include <gtest/gtest.h>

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

// Runs the openssl command; its standard output, or a failure of the test.
inline std::string openssl(std::vector<std::string> args, int expectStatus = 0) {
    args.insert(args.begin(), "/usr/bin/openssl");
    std::string out;
    EXPECT_EQ(testsupport::run(args, &out), expectStatus) << args[1] << " " << args[2];
    return out;
}

// A CA (ca.key, `caFile`) and a leaf it signed (leaf.key, leaf.pem) in `dir`,
// made with the openssl command (EC keys, quick).
inline void makeCaAndLeaf(const std::string& dir, const std::string& caFile, const std::string& caSubject) {
    const std::string d = dir + "/";
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             d + "ca.key", "-out", d + caFile, "-subj", caSubject, "-days", "2"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             d + "leaf.key", "-out", d + "leaf.csr", "-subj", "/CN=Leaf"});
    openssl({"x509", "-req", "-in", d + "leaf.csr", "-CA", d + caFile, "-CAkey", d + "ca.key", "-set_serial",
             "7", "-days", "2", "-out", d + "leaf.pem"});
}

}  // namespace corvane::test
