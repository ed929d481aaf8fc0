// The namespace lab itself: a datagram from the host namespace reaches a
// device namespace over the bridge, and the namespaces go away with the lab.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "netns.h"
#include "testsupport.h"
#include "unique_fd.h"

using testsupport::NetLab;

namespace {

// Builds an IPv4 socket address from dotted text and a port given in host order.
sockaddr_in endpoint(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

}  // namespace

// The namespace name is kept outside the lab's scope so its removal can be checked after the lab
// is destroyed.
TEST(NetLab, HostReachesDeviceAndNamespacesAreRemoved) {
    std::string device;
    {
        NetLab lab;
        NETLAB_REQUIRE(lab);
        ASSERT_TRUE(lab.addHostInterface("10.77.0.1/24")) << lab.error();
        device = lab.addDevice({"10.77.0.2/24"});
        ASSERT_FALSE(device.empty()) << lab.error();

        // The socket is created inside the device namespace and stays bound to it after runIn
        // returns, so it can be polled from here.
        UniqueFd receiver;
        ASSERT_TRUE(lab.runIn(device, [&] {
            receiver.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in at = endpoint("10.77.0.2", 4999);
            ASSERT_EQ(bind(receiver.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        }));
        ASSERT_TRUE(lab.runIn(lab.host(), [&] {
            UniqueFd sender(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_in to = endpoint("10.77.0.2", 4999);
            ASSERT_EQ(sendto(sender.get(), "hi", 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
        }));
        pollfd p{receiver.get(), POLLIN, 0};
        // Waits up to 10 s for the datagram.
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        char buf[8];
        EXPECT_EQ(recv(receiver.get(), buf, sizeof buf, 0), 2);
    }
    // Destroying the lab must have removed the named namespace.
    EXPECT_FALSE(testsupport::fileExists("/run/netns/" + device));
}
