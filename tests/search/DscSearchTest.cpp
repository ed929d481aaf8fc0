// The broadcast search against simulated devices in network namespaces.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "Dsc.h"
#include "DsciSearch.h"
#include "SearchLab.h"

using namespace corvane::search;
using searchtest::kKnownModel;
using searchtest::kUnknownModel;

namespace {

struct Heard {
    DscDeviceInfo device;
    uint32_t atMs;
};

int collect(const DscDeviceInfo& device, void* arg) {
    static_cast<std::vector<Heard>*>(arg)->push_back({device, dsc_NowMs()});
    return 0;
}

std::string text(in_addr_t address) { return inet_ntoa(in_addr{address}); }

// Runs a broadcast search with `timeoutMs`; its result, what was heard and
// when it ended.
int search(std::vector<Heard>& heard, uint32_t& endMs, int32_t timeoutMs = 1000) {
    dsc_SetSearchTiming(timeoutMs, 3);
    int rc = dsc_EnumSearch(AF_INET, "255.255.255.255", collect, &heard);
    endMs = dsc_NowMs();
    return rc;
}

}  // namespace

TEST(DscSearch, FindsDevicesInAnswerOrderAndEndsAfterTheSilenceLimit) {
    SEARCH_LAB(lab);
    ASSERT_TRUE(lab.addDevice("10.77.0.10", {"--dsci", kKnownModel}));
    ASSERT_TRUE(lab.addDevice("10.77.0.11", {"--dsci", kUnknownModel}));
    ASSERT_EQ(lab.control("10.77.0.10", "dsci * search delay 600"), "ok");

    std::vector<Heard> heard;
    uint32_t end = 0;
    int rc = 0;
    lab.onHost([&] { rc = search(heard, end); });
    EXPECT_EQ(rc, -1);
    ASSERT_EQ(heard.size(), 2u);
    // The delayed device answers second although it was started first.
    EXPECT_EQ(text(heard[0].device.reportedAddress), "10.77.0.11");
    EXPECT_EQ(text(heard[1].device.reportedAddress), "10.77.0.10");
    EXPECT_GE(heard[1].atMs - heard[0].atMs, 500u);
    EXPECT_GE(end - heard[1].atMs, 1000u);
    const DscDeviceInfo& d = heard[1].device;
    EXPECT_EQ(d.deviceClass, 0x10002u);
    EXPECT_EQ(d.modelCode, 0x2010u);
    EXPECT_EQ(text(d.senderAddress), "10.77.0.10");
    EXPECT_EQ(macText(d.mac), "02:55:0a:4d:00:0a");
}

// A device heard through two local interfaces is reported once per
// interface, whether it answers by unicast (lands on the sending socket) or
// by broadcast (lands on the wildcard socket, once per arriving copy).
TEST(DscSearch, DeviceHeardThroughTwoInterfacesIsReportedOncePerInterface) {
    for (const char* answer : {"ok", "broadcast"}) {
        SCOPED_TRACE(answer);
        SEARCH_LAB(lab, {"10.77.0.1", "10.77.0.2"});
        ASSERT_TRUE(lab.addDevice("10.77.0.10", {"--dsci", kKnownModel}));
        ASSERT_EQ(lab.control("10.77.0.10", std::string("dsci * search ") + answer), "ok");
        std::vector<Heard> heard;
        uint32_t end = 0;
        lab.onHost([&] { EXPECT_EQ(search(heard, end, 500), -1); });
        ASSERT_EQ(heard.size(), 2u);
        EXPECT_EQ(heard[0].device.mac, heard[1].device.mac);

        FoundDevices found;
        lab.onHost([&] { dsciSearch({500, 3, nullptr}, found); });
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].model, "Ulbar UR-08");
    }
}

// A device that fails (non-zero status) or answers with a datagram too short
// to hold a device record is passed over, and the search goes on; a longer
// answer is read as its first 24 bytes.
TEST(DscSearch, BadRepliesArePassedOverAndTheSearchGoesOn) {
    SEARCH_LAB(lab);
    ASSERT_TRUE(lab.addDevice("10.77.0.10", {"--dsci", kKnownModel}));
    ASSERT_TRUE(lab.addDevice("10.77.0.11", {"--dsci", kKnownModel}));
    ASSERT_TRUE(lab.addDevice("10.77.0.12", {"--dsci", kKnownModel}));
    ASSERT_TRUE(lab.addDevice("10.77.0.13", {"--dsci", kKnownModel}));
    ASSERT_EQ(lab.control("10.77.0.10", "dsci * search status 1"), "ok");
    ASSERT_EQ(lab.control("10.77.0.11", "dsci * search short"), "ok");
    ASSERT_EQ(lab.control("10.77.0.12", "dsci * search long"), "ok");
    ASSERT_EQ(lab.control("10.77.0.13", "dsci * search delay 300"), "ok");
    std::vector<Heard> heard;
    uint32_t end = 0;
    lab.onHost([&] { EXPECT_EQ(search(heard, end), -1); });
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(text(heard[0].device.reportedAddress), "10.77.0.12");
    EXPECT_EQ(heard[0].device.modelCode, 0x2010u);
    EXPECT_EQ(text(heard[1].device.reportedAddress), "10.77.0.13");
}

int stop(const DscDeviceInfo&, void* calls) {
    ++*static_cast<int*>(calls);
    return 0;
}

// A callback result of 0 ends a directed search at once, but not a
// broadcast one; a cancel question answered with 0 ends any search.
TEST(DscSearch, DirectedSearchEndsOnRequestAndCancelEndsAny) {
    SEARCH_LAB(lab);
    ASSERT_TRUE(lab.addDevice("10.77.0.10", {"--dsci", kKnownModel}));
    ASSERT_TRUE(lab.addDevice("10.77.0.11", {"--dsci", kKnownModel}));
    lab.onHost([&] {
        dsc_SetSearchTiming(3000, 3);
        int calls = 0;
        const uint32_t start = dsc_NowMs();
        EXPECT_EQ(dsc_EnumSearch(AF_INET, "10.77.0.11", stop, &calls), 1);
        EXPECT_LT(dsc_NowMs() - start, 3000u);
        EXPECT_EQ(calls, 1);

        calls = 0;
        dsc_SetSearchTiming(500, 3);
        EXPECT_EQ(dsc_EnumSearch(AF_INET, "255.255.255.255", stop, &calls), -1);
        EXPECT_EQ(calls, 2);

        int polls = 0;
        dsc_SetSearchCancel([](int code, int, int, void* arg) { return code == 255 && ++*static_cast<int*>(arg) < 5 ? 1 : 0; },
                            &polls);
        EXPECT_EQ(dsc_EnumSearch(AF_INET, "255.255.255.255", stop, &calls), -4);
        dsc_SetSearchCancel(nullptr, nullptr);
        EXPECT_EQ(polls, 5);
    });
}

TEST(DscSearch, RefusedCallsSendNothing) {
    SEARCH_LAB(lab);
    ASSERT_TRUE(lab.addDevice("10.77.0.10", {"--dsci", kKnownModel}));
    std::vector<Heard> heard;
    lab.onHost([&] {
        EXPECT_EQ(dsc_EnumSearch(AF_INET, "255.255.255.255", nullptr), -5);
        EXPECT_EQ(dsc_EnumSearch(AF_INET6, "255.255.255.255", collect, &heard), -3);
        EXPECT_EQ(dsc_EnumSearch(AF_INET, "not an address", collect, &heard), -3);
        uint32_t end = 0;
        EXPECT_EQ(search(heard, end, 300), -1);
    });
    // Only the last, proper search reached the device.
    EXPECT_EQ(testsupport::simField(lab.control("10.77.0.10", "dscistats 10.77.0.10"), "search"), 1u);
    EXPECT_EQ(heard.size(), 1u);
}

TEST(DscSearch, HostWithOnlyLoopbackFails) {
    testsupport::NetLab lab;
    NETLAB_REQUIRE(lab);
    std::vector<Heard> heard;
    ASSERT_TRUE(lab.runIn(lab.host(), [&] {
        EXPECT_FALSE(dsc_ListInterfaces());
        EXPECT_EQ(dsc_EnumSearch(AF_INET, "255.255.255.255", collect, &heard), -3);
    }));
    EXPECT_TRUE(heard.empty());
}

// An address that cannot be bound (here: one the host does not have) is left
// out after its bind attempts; the other addresses still get their sockets.
TEST(DscSearch, UnbindableAddressIsLeftOut) {
    SEARCH_LAB(lab);
    lab.onHost([&] {
        ASSERT_TRUE(dsc_ListInterfaces());
        ASSERT_EQ(dsc_LocalAddresses().size(), 1u);
        in_addr foreign{};
        inet_pton(AF_INET, "10.99.0.1", &foreign);
        dsc_LocalAddresses().insert(dsc_LocalAddresses().begin(), foreign.s_addr);
        DscInterfaceTable table;
        const uint32_t start = dsc_NowMs();
        EXPECT_EQ(dsc_OpenInterfaceSockets(table), 1);
        EXPECT_GE(dsc_NowMs() - start, 500u);  // 11 attempts, 50 ms apart
        ASSERT_EQ(table.pairs.size(), 1u);
        EXPECT_EQ(text(table.pairs[0].localAddress), "10.77.0.1");
        EXPECT_GE(table.pairs[0].sendSocket, 0);
        EXPECT_GE(table.pairs[0].receiveSocket, 0);
        dsc_CloseInterfaceSockets(table);
    });
}
