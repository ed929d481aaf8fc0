// Handles, result codes, the reply parsers, the information-text reader and
// the model table: no network involved.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

#include "Dsc.h"
#include "DsciSearch.h"
#include "ModelTable.h"

using namespace corvane::search;

TEST(DscHandles, TableHolds512AndRefusesBadHandles) {
    dsc_Init();
    DscDeviceInfo device;
    int handle = -1;
    for (int i = 0; i < kDscHandles; ++i) {
        ASSERT_EQ(dsc_OpenDevice(&device, &handle), 1);
        ASSERT_EQ(handle, i);
    }
    EXPECT_EQ(dsc_OpenDevice(&device, &handle), -10);
    EXPECT_EQ(dsc_OpenDevice(nullptr, &handle), -5);
    EXPECT_EQ(dsc_OpenDevice(&device, nullptr), -5);
    for (int bad : {-1, 512}) {
        EXPECT_EQ(dsc_CloseDevice(bad), -5);
        EXPECT_EQ(dsc_SetDeviceTiming(bad, 100, 3), -5);
    }
    EXPECT_EQ(dsc_CloseDevice(7), 1);
    EXPECT_EQ(dsc_CloseDevice(7), -5);
    DscInfoText info;
    EXPECT_EQ(dsc_GetInfoText(7, &info), -5);
    EXPECT_EQ(dsc_OpenDevice(&device, &handle), 1);
    EXPECT_EQ(handle, 7);  // the first free entry
    // A device without a sender address cannot be asked.
    EXPECT_EQ(dsc_GetInfoText(7, &info), -1);
    EXPECT_TRUE(dsc_Init());
    EXPECT_EQ(dsc_CloseDevice(0), -5);
}

TEST(DscCommands, UnknownCodeIsRefusedWithoutSending) {
    DscDeviceInfo device;
    inet_pton(AF_INET, "127.0.0.1", &device.senderAddress);
    DscCommandOutput out;
    EXPECT_EQ(dsc_RunCommand(99, device, {}, out, {}), 0);
    EXPECT_EQ(dsc_PublicResult(0), -1);
    // 122 goes out only for the right caller parameter.
    EXPECT_EQ(dsc_RunCommand(122, device, {}, out, {}), 0);
    EXPECT_EQ(dsc_CommandCodes().size(), 35u);
}

TEST(DscResult, PublicCodes) {
    const std::pair<int, int> table[] = {{1, 1},     {-1, -9},   {-2, -7},   {-3, -2},  {-5, -5},  {-12, -3},
                                         {-13, -4},  {-16, -6},  {-18, -10}, {-19, -11}, {-20, -13}, {0, -1},
                                         {-11, -1},  {-4, -1},   {2, 2},     {77, 77}};
    for (auto [internal, pub] : table) EXPECT_EQ(dsc_PublicResult(internal), pub) << internal;
}

TEST(DscParse, SearchReply) {
    std::vector<uint8_t> reply{0x81, 0, 0, 24, 0, 0, 0, 0, 0x02, 0x00, 0x01, 0x00, 0x10, 0x20,
                               0x02, 0x55, 10, 77, 0, 10, 10, 77, 0, 99};
    DscDeviceInfo d;
    ASSERT_TRUE(dsc_ParseSearchReply(reply.data(), reply.size(), 0x0100007F, d));
    EXPECT_EQ(d.deviceClass, 0x10002u);
    EXPECT_EQ(d.modelCode, 0x2010u);
    EXPECT_EQ(inet_ntoa(in_addr{d.reportedAddress}), std::string("10.77.0.99"));
    EXPECT_EQ(d.senderAddress, 0x0100007Fu);
    EXPECT_EQ(macText(d.mac), "02:55:0a:4d:00:0a");
    EXPECT_FALSE(dsc_ParseSearchReply(reply.data(), 23, 0, d));
}

namespace {

// A command 3 reply of `size` bytes whose length field says `length`.
std::vector<uint8_t> infoReply(uint16_t length, size_t size, uint8_t prefix = 0) {
    std::vector<uint8_t> r(size, 'a');
    std::fill(r.begin(), r.begin() + std::min<size_t>(size, 20), 0);
    if (size > 21) {
        r[20] = static_cast<uint8_t>(length);
        r[21] = static_cast<uint8_t>(length >> 8);
    }
    if (size > 22) r[22] = prefix;
    return r;
}

}  // namespace

TEST(DscParse, InformationTextLengths) {
    struct Case {
        uint16_t length;
        size_t size;
        int rc;
        size_t textSize;
    };
    const Case cases[] = {
        {0, 23, 1, 0},       // below 3: empty text
        {2, 40, 1, 0},
        {3, 40, 1, 0},       // exactly the header: empty text
        {10, 40, 1, 7},
        {30, 40, 1, 17},     // claims more than arrived: cut to the received bytes
        {516, 536, 1, 513},  // fills the buffer
        {517, 536, 1, 513},  // claims more than the buffer holds
        {60000, 536, 1, 513},
        {10, 22, -12, 0},    // too short for the text header
        {10, 8, -12, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.length << ", " << c.size << " bytes");
        auto reply = infoReply(c.length, c.size);
        DscCommandOutput out;
        ASSERT_EQ(dsc_ParseCommandReply(3, {}, reply.data(), reply.size(), out), c.rc);
        EXPECT_EQ(out.info.text.size(), c.textSize);
    }
}

// Every command, fed every reply size up to its buffer in an exactly sized
// allocation: nothing reads past the received bytes (the sanitizers watch),
// and a reply lacking what the command hands back is refused.
TEST(DscParse, EveryCommandStaysInsideShortReplies) {
    for (uint8_t code : dsc_CommandCodes()) {
        for (uint8_t selector : {0, 1}) {
            for (size_t size = 0; size <= 4200; size += size < 64 ? 1 : 97) {
                auto reply = std::make_unique<uint8_t[]>(size);
                std::fill(reply.get(), reply.get() + size, 0xFF);
                if (size > 0) reply[0] = 250;
                DscCommandParam param;
                param.selector = selector;
                param.value = 3;
                DscCommandOutput out;
                const int rc = dsc_ParseCommandReply(code, param, reply.get(), size, out);
                ASSERT_TRUE(rc == 1 || rc == -12) << int(code) << " " << size;
                if (size < 20) {
                    EXPECT_EQ(rc, -12) << int(code) << " " << size;
                }
            }
        }
    }
}

TEST(DscParse, PerPortEntries) {
    std::vector<uint8_t> reply(88, 0);
    reply[21] = 20;  // more entries than the 16 handed back
    for (size_t k = 0; k < 16; ++k) reply[24 + 4 * k] = static_cast<uint8_t>(k + 1);
    DscCommandOutput all, one;
    ASSERT_EQ(dsc_ParseCommandReply(68, {}, reply.data(), reply.size(), all), 1);
    ASSERT_EQ(all.ports.size(), 16u);
    EXPECT_EQ(all.ports[15].fields, std::vector<int64_t>{16});
    DscCommandParam port;
    port.selector = 2;
    ASSERT_EQ(dsc_ParseCommandReply(68, port, reply.data(), reply.size(), one), 1);
    EXPECT_EQ(one.ports.size(), 1u);
    // Fewer entries received than counted: refused.
    EXPECT_EQ(dsc_ParseCommandReply(68, {}, reply.data(), 60, all), -12);
}

TEST(DscParse, Command122ChecksItsReply) {
    std::vector<uint8_t> reply(32, 0);
    reply[0] = 250;
    reply[25] = 1;
    reply[27] = 1;
    reply[28] = 0x2A;
    DscCommandOutput out;
    ASSERT_EQ(dsc_ParseCommandReply(122, {}, reply.data(), reply.size(), out), 1);
    EXPECT_EQ(out.values, std::vector<uint32_t>{0x2A});
    reply[0] = 249;
    EXPECT_EQ(dsc_ParseCommandReply(122, {}, reply.data(), reply.size(), out), -12);
}

TEST(InfoText, FindValue) {
    struct Case {
        const char* text;
        uint8_t prefix;
        const char* key;
        const char* value;
    };
    const std::string longValue(80, 'v');
    const std::string longText = "Model=" + longValue + "\n";
    const Case cases[] = {
        {"ModelName=X\nModel=Y\n", 0, "Model", "Y"},  // whole keys only
        {"Model=Y\nModelName=X\n", 0, "ModelName", "X"},
        {"OldModel=X\nModel=Y\n", 0, "Model", "Y"},
        {"Model:Y Z\r\n", 0, "Model", "Y Z"},         // any separator; CR dropped
        {"Model=Y", 0, "Model", ""},                  // no line feed after it
        {"Model\nModel=Y\n", 0, "Model", "Y"},        // a bare key line is no entry
        {"Color=red\n", 0, "Model", ""},
        {"Model=A\nModel=B\n", 8, "Model", "B"},      // the prefix is skipped
        {"junkModel=A\nModel=B\n", 4, "Model", "A"},  // a line starts after the prefix
        {"Model=A\n", 200, "Model", ""},              // prefix longer than the text
        {"3GDrvPort=16\n", 0, "3GDrvPort", "16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DscInfoText info;
        info.text = c.text;
        info.prefixLength = c.prefix;
        EXPECT_EQ(findInfoValue(info, c.key), c.value);
    }
    DscInfoText info;
    info.text = longText;
    EXPECT_EQ(findInfoValue(info, "Model"), longValue.substr(0, 63));
}

TEST(ModelTable, RowsAndLookup) {
    auto models = dsc_Models();
    ASSERT_EQ(models.size(), 213u);
    std::set<std::pair<uint32_t, uint16_t>> keys;
    for (const auto& m : models) {
        EXPECT_LE(std::strlen(m.name), 39u) << m.name;
        EXPECT_TRUE(keys.insert({m.deviceClass, m.modelCode}).second) << m.name;
        EXPECT_TRUE(std::set<int>({0, 1, 2, 4, 8, 16, 32}).count(m.ports)) << m.name;
    }
    const DscModel* known = dsc_FindModel(0x10002, 0x2010);
    ASSERT_NE(known, nullptr);
    EXPECT_STREQ(known->name, "Ulbar UR-08");
    EXPECT_EQ(known->ports, 8);
    EXPECT_EQ(dsc_FindModel(0x10003, 0x2010), nullptr);  // wrong class
    EXPECT_EQ(dsc_FindModel(0x10002, 0x2FFF), nullptr);
    // Class 0 rows match any class.
    const DscModel* any = dsc_FindModel(0xDEADBEEF, 0x6000);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any->deviceClass, 0u);
}
