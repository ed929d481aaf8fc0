// Device handles and the information request (command 3) against a
// simulated device in a network namespace.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "Dsc.h"
#include "DsciSearch.h"
#include "SearchLab.h"

using namespace corvane::search;
using searchtest::kUnknownModel;

namespace {

// The device at 10.77.0.10 as its search reply describes it.
DscDeviceInfo simulatedDevice() {
    DscDeviceInfo d;
    d.deviceClass = 0x10002;
    d.modelCode = 0x2FFF;
    d.mac = {0x02, 0x55, 10, 77, 0, 10};
    inet_pton(AF_INET, "10.77.0.10", &d.reportedAddress);
    d.senderAddress = d.reportedAddress;
    return d;
}

struct Asked {
    int rc = 0;
    DscInfoText info;
    uint32_t elapsedMs = 0;
};

Asked askInfo(searchtest::SearchLab& lab, int32_t timeoutMs, int32_t retries) {
    Asked asked;
    lab.onHost([&] {
        dsc_Init();
        int handle = -1;
        const DscDeviceInfo device = simulatedDevice();
        ASSERT_EQ(dsc_OpenDevice(&device, &handle), 1);
        ASSERT_EQ(dsc_SetDeviceTiming(handle, timeoutMs, retries), 1);
        const uint32_t start = dsc_NowMs();
        asked.rc = dsc_GetInfoText(handle, &asked.info);
        asked.elapsedMs = dsc_NowMs() - start;
        EXPECT_EQ(dsc_CloseDevice(handle), 1);
    });
    return asked;
}

uint64_t infoRequests(searchtest::SearchLab& lab) {
    return testsupport::simField(lab.control("10.77.0.10", "dscistats 10.77.0.10"), "info").value_or(0);
}

}  // namespace

TEST(DscDevice, InformationTextGivesModelAndPorts) {
    SEARCH_LAB(lab);
    ASSERT_TRUE(lab.addDevice("10.77.0.10", {"--dsci", kUnknownModel, "--dsci-model", "Sim Box 6", "--dsci-ports", "6"}));
    Asked asked = askInfo(lab, 1000, 5);
    ASSERT_EQ(asked.rc, 1);
    EXPECT_EQ(findInfoValue(asked.info, "Model"), "Sim Box 6");
    EXPECT_EQ(findInfoValue(asked.info, "3GDrvPort"), "6");
    EXPECT_EQ(asked.info.length, asked.info.text.size() + 3);
}

// How the information request ends for each way a device can answer, and how
// many requests it took.
TEST(DscDevice, InformationRequestFailures) {
    struct Case {
        const char* behaviour;
        int rc;
        uint64_t requests;
    };
    const Case cases[] = {
        {"status 1", -3, 1},  // a failure answer is final: no resend
        {"silent", -2, 4},    // 1 + 3 resends
        {"short", -3, 1},     // cut inside the text header
        {"long", 1, 1},       // text cut where the buffer ends
        {"delay 150", 1, 2},  // the first wait of 100 ms passes, the resend is answered
    };
    SEARCH_LAB(lab);
    ASSERT_TRUE(lab.addDevice("10.77.0.10", {"--dsci", kUnknownModel}));
    uint64_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        ASSERT_EQ(lab.control("10.77.0.10", std::string("dsci * info ") + c.behaviour), "ok");
        Asked asked = askInfo(lab, 100, 3);
        EXPECT_EQ(asked.rc, c.rc);
        const uint64_t after = infoRequests(lab);
        EXPECT_EQ(after - before, c.requests);
        before = after;
        if (c.requests == 4) {
            EXPECT_GE(asked.elapsedMs, 400u);
        }
        if (std::string(c.behaviour) == "long") {
            EXPECT_EQ(asked.info.text.size(), kDscMaxInfoText);
        }
    }
}

// A device missing from the table is identified from its information text;
// one that gives no port count, or does not answer, is not listed.
TEST(DscDevice, UnknownModelIsIdentifiedFromTheDevice) {
    SEARCH_LAB(lab);
    ASSERT_TRUE(lab.addDevice("10.77.0.10", {"--dsci", kUnknownModel, "--dsci-model", "Sim Box 6", "--dsci-ports", "6"}));
    FoundDevice found;
    lab.onHost([&] { ASSERT_TRUE(dsc_IdentifyDevice(simulatedDevice(), found)); });
    EXPECT_EQ(found.model, "Sim Box 6");
    EXPECT_EQ(found.ports, 6);
    EXPECT_EQ(found.modelSource, "device");
    EXPECT_EQ(found.address, "10.77.0.10");

    ASSERT_EQ(lab.control("10.77.0.10", "dsci * info silent"), "ok");
    lab.onHost([&] { EXPECT_FALSE(dsc_IdentifyDevice(simulatedDevice(), found)); });
}
