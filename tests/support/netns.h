// A small test network made of network namespaces: a switch namespace with a
// bridge, a host namespace and any number of device namespaces, each joined to
// the bridge by veth pairs. Everything a test sends on it stays inside these
// namespaces; they are deleted when the lab goes away, also after a failed test.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

class NetLab {
public:
    // Makes the switch and host namespaces. Needs root and `ip netns`; when
    // either is missing the lab is not usable and skipReason() says why.
    NetLab();
    ~NetLab();
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    bool usable() const { return skipReason_.empty(); }
    const std::string& skipReason() const { return skipReason_; }

    // The host namespace, where the program under test runs.
    const std::string& host() const { return host_; }

    // Adds one interface to the host namespace, joined to the bridge, with
    // `address` ("10.77.0.1/24"). False (with the reason in error()) on failure.
    bool addHostInterface(const std::string& address);

    // Makes a device namespace with one interface joined to the bridge and
    // the given addresses on it; its name, or "" on failure.
    std::string addDevice(const std::vector<std::string>& addresses);

    // Runs `fn` on a thread that has joined namespace `ns` and waits for it.
    // Sockets `fn` makes belong to that namespace. False when it could not join.
    bool runIn(const std::string& ns, const std::function<void()>& fn) const;

    // `argv` as a command that runs inside namespace `ns` (for Process, run()...).
    static std::vector<std::string> inNamespace(const std::string& ns, const std::vector<std::string>& argv);

    const std::string& error() const { return error_; }

private:
    bool ip(const std::vector<std::string>& args);
    bool addNamespace(const std::string& name);
    bool joinBridge(const std::string& ns, const std::string& ifname, const std::vector<std::string>& addresses);

    std::string prefix_;
    std::string switch_, host_;
    std::vector<std::string> namespaces_;
    int hostInterfaces_ = 0;
    int links_ = 0;
    std::string skipReason_;
    std::string error_;
};

}  // namespace testsupport

// Skips the current test, saying why, when `lab` could not be made.
#define NETLAB_REQUIRE(lab) \
    if (!(lab).usable()) GTEST_SKIP() << "network namespaces unavailable: " << (lab).skipReason()
