// A namespace lab with simulated devices answering the DSCI search: the host
// namespace has one interface per `hostAddresses` entry on 10.77.0.0/24, each
// device its own namespace with one simulator process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "netns.h"
#include "testsupport.h"

namespace searchtest {

// Device class and model code of a model in the table, and of one that is not.
inline constexpr const char* kKnownModel = "0x10002:0x2010";  // "Ulbar UR-08", 8 ports
inline constexpr const char* kUnknownModel = "0x10002:0x2FFF";

class SearchLab {
public:
    explicit SearchLab(const std::vector<std::string>& hostAddresses = {"10.77.0.1"});
    testsupport::NetLab& net() { return lab_; }
    bool ready() const { return ready_; }

    // Starts a device at `address` with ulbar-sim `args` (besides --address);
    // false when it did not come up.
    bool addDevice(const std::string& address, const std::vector<std::string>& args);
    // One control command to the device at `address`; the answer line.
    std::string control(const std::string& address, const std::string& line);
    // Runs `fn` in the host namespace.
    void onHost(const std::function<void()>& fn) { ASSERT_TRUE(lab_.runIn(lab_.host(), fn)); }

private:
    struct Device {
        std::string address;
        std::unique_ptr<testsupport::SimProcess> sim;
        UniqueFd control;
    };
    testsupport::NetLab lab_;
    testsupport::TempDir dir_;
    std::vector<Device> devices_;
    bool ready_ = false;
};

}  // namespace searchtest

// Makes `lab` (a SearchLab) or skips the test when namespaces are unavailable.
#define SEARCH_LAB(lab, ...)                      \
    searchtest::SearchLab lab{__VA_ARGS__};       \
    NETLAB_REQUIRE(lab.net());                    \
    ASSERT_TRUE(lab.ready()) << lab.net().error()
