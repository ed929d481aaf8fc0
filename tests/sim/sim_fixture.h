// Runs the real simulator binary and talks to it over real sockets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testsupport.h"
#include "unique_fd.h"

namespace simtest {

using Fd = UniqueFd;

// 127.A.B.host with A.B taken from the process id, so concurrently running
// test processes do not share device addresses.
std::string testAddress(int host);
// The default data port base when running as root, a high one otherwise.
int basePort();
// Options for one device at testAddress(1) with its ports from basePort(),
// followed by `extra`.
std::vector<std::string> oneDevice(const std::vector<std::string>& extra = {});

// One simulator process with a control socket, started and ready.
class Sim {
public:
    explicit Sim(const std::vector<std::string>& args);
    // Asks the simulator to quit and expects a clean exit (leak checks run then).
    ~Sim();
    std::string control(const std::string& line);
    // A numeric field "name=N" of a control answer.
    uint64_t field(const std::string& answer, const std::string& name);
    bool started() const { return sim_.ready(); }

private:
    testsupport::TempDir dir_;
    testsupport::SimProcess sim_;
    Fd control_;
};

// A blocking TCP connection; errno of a failure in `err`.
Fd connectTcp(const std::string& address, int port, int* err = nullptr);

// Sends `payload` and collects what comes back until that many bytes arrived,
// the peer closed, or 60 s passed. First writes without reading until the
// socket blocks, and reports in `blocked` whether it did.
std::string exchange(int fd, const std::string& payload, bool* blocked = nullptr);
// Sends without waiting until the socket would block; false if `max` bytes
// went out first.
bool sendUntilBlocked(int fd, size_t max);
// Reads until end of stream or `limit` bytes.
std::string readAll(int fd, size_t limit = 1 << 26);
// Whether the socket has something to read (data or end) within `ms`.
bool readable(int fd, int ms);

using testsupport::randomBytes;

}  // namespace simtest
