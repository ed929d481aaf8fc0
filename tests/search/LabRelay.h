// The end-to-end check after an attach: for each device address, the TTY
// name of its last mapped port appears, the device sees the daemon's
// connection on that port, and bytes make a round trip through it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "SearchLab.h"
#include "tty_client.h"

namespace searchtest {

// `lastName`: device address -> TTY name of its last port; `lastPort`: the
// device's index of that port.
inline void expectRelayThroughLastPorts(SearchLab& lab, const std::map<std::string, std::string>& lastName,
                                        const std::string& devDir, int (*lastPort)(const std::string&),
                                        unsigned seed) {
    for (const auto& [address, name] : lastName) {
        SCOPED_TRACE(address + " " + name);
        const std::string path = devDir + "/" + name;
        ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::fileExists(path); }, std::chrono::seconds(30)));
        ASSERT_TRUE(testsupport::waitFor(
            [&] {
                const auto answer =
                    lab.control(address, "stats " + address + " " + std::to_string(lastPort(address)));
                return testsupport::simField(answer, "connected").value_or(0) == 1;
            },
            std::chrono::seconds(30)));
        Port port(path);
        ASSERT_TRUE(port.ok());
        const std::string data = testsupport::randomBytes(4096, seed);
        EXPECT_TRUE(port.roundTrip(data, 60) == data);
    }
}

}  // namespace searchtest
