// The device simulator as a child process of a test, with its control socket.
#pragma once

#include <string>
#include <vector>

#include "testsupport.h"

class SimDevice {
public:
    // `args` are ulbar-sim options (addresses, ports, modes); the ready file
    // and control socket are added here. Check ok() before use.
    SimDevice(const std::string& workDir, const std::vector<std::string>& args);
    bool ok() const { return sim_.ready(); }
    // One control command; returns the answer line ("ok ..." or "error ...").
    std::string command(const std::string& line) const;
    // A number from a "key=N" answer of `stats`/`pollstats`, or -1.
    long long stat(const std::string& cmd, const std::string& key) const;

private:
    testsupport::SimProcess sim_;
};
