// The mDNS search in network namespaces made here (never the machine's own):
// simulated devices answer from device namespaces, the search runs in the
// host namespace and asks each device for its documents over HTTPS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netns.h"
#include "search/SdsciSearch.h"
#include "testsupport.h"
#include "unique_fd.h"

using namespace corvane::search;
using testsupport::NetLab;
using testsupport::TempDir;

namespace {

testsupport::PrivateCacheHome privateCache;

constexpr int kWaitMs = 400;
constexpr int kQuietWaits = 3;

std::string dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN];
    in_addr a{address};
    return inet_ntop(AF_INET, &a, text, sizeof text);
}

std::string macText(const uint8_t (&mac)[6]) {
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

struct Outcome {
    int result = 0;
    std::vector<SdsciInfo> reported;
    double seconds = 0;
};

class SearchLab : public ::testing::Test {
protected:
    void SetUp() override {
        NETLAB_REQUIRE(lab);
        ASSERT_TRUE(lab.addHostInterface("10.77.0.1/24")) << lab.error();
        sdscSetTraceStream(nullptr);
    }

    // A simulated device (2 serial ports, HTTPS on 443, mDNS) in a new device namespace.
    void device(const std::vector<std::string>& addresses, const std::vector<std::string>& simArgs) {
        std::string ns = lab.addDevice(addresses);
        ASSERT_FALSE(ns.empty()) << lab.error();
        std::vector<std::string> args = {"--ports", "2", "--https", "--mdns"};
        args.insert(args.end(), simArgs.begin(), simArgs.end());
        sims.emplace_back(ULBAR_SIM_PATH, dir.path() + "/sim" + std::to_string(sims.size()), args,
                          std::chrono::seconds(30), NetLab::inNamespace(ns, {}));
        ASSERT_TRUE(sims.back().ready());
        // A new link forwards only after a moment; the one question of a
        // search must not be lost to that.
        std::string address = addresses.front().substr(0, addresses.front().find('/'));
        ASSERT_TRUE(testsupport::waitFor([&] { return reachable(address); })) << address;
    }

    bool reachable(const std::string& address) {
        bool ok = false;
        lab.runIn(lab.host(), [&] {
            UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(443);
            inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            ok = connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        });
        return ok;
    }

    Outcome search(int stopAfter = 0) {
        Outcome out;
        EXPECT_TRUE(lab.runIn(lab.host(), [&] {
            auto start = std::chrono::steady_clock::now();
            out.result = sdsc_MdnsServiceSearch(
                "_tolva._tcp",
                [&](const SdsciInfo* info) {
                    out.reported.push_back(*info);
                    return stopAfter && static_cast<int>(out.reported.size()) >= stopAfter ? 0 : 1;
                },
                kWaitMs, kQuietWaits);
            out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }));
        return out;
    }

    NetLab lab;
    TempDir dir;
    std::vector<testsupport::SimProcess> sims;
};

}  // namespace

TEST_F(SearchLab, FindsADeviceAndReadsItsServiceInformation) {
    device({"10.77.0.2/24"}, {"--address", "10.77.0.2", "--model", "ULB-N2"});
    Outcome out = search();
    EXPECT_EQ(out.result, 1);
    ASSERT_EQ(out.reported.size(), 1u);
    const SdsciInfo& d = out.reported[0];
    EXPECT_EQ(dotted(d.lan1Address), "10.77.0.2");
    EXPECT_EQ(d.lan2Address, 0u);  // no "ipv4Address_Lan2"
    EXPECT_EQ(macText(d.lan1Mac), "02:00:0a:4d:00:02");
    EXPECT_EQ(d.answeredLans, 1);
    EXPECT_EQ(dotted(d.localAddress), "10.77.0.1");
    EXPECT_STREQ(d.modelName, "ULB-N2");
    EXPECT_STREQ(d.configProtocol, "sdsci");
    EXPECT_STREQ(d.apiPath, "/api/v1/sdsci");

    ASSERT_EQ(sdsc_Init(), 1);
    int handle = -1;
    ASSERT_EQ(sdsc_OpenDevice(&d, &handle), 1);
    SdsciServiceInfo service;
    ASSERT_TRUE(lab.runIn(lab.host(), [&] { EXPECT_EQ(sdsc_GetDeviceServiceInfo(handle, &service), 1); }));
    EXPECT_EQ(service.serialPortNum, 2);
    EXPECT_EQ(sdsc_CloseDevice(handle), 1);
    EXPECT_EQ(sdsc_GetDeviceServiceInfo(handle, &service), -6);
}

// What an answer must hold to count; a lab per case (see DatagramLayout).
struct AnswerCase {
    const char* what;
    std::vector<std::string> args;
    bool found;
};

class AnswerContent : public SearchLab, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerContent, CountsOrNot) {
    std::vector<std::string> args = {"--address", "10.77.0.2"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    device({"10.77.0.2/24"}, args);
    Outcome out = search();
    EXPECT_EQ(out.reported.size(), GetParam().found ? 1u : 0u);
    EXPECT_EQ(out.result, GetParam().found ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerContent,
    ::testing::Values(AnswerCase{"TxtBeforeA", {}, true},
                      AnswerCase{"ABeforeTxt", {"--mdns-layout", "a-first"}, false},
                      AnswerCase{"Dsci", {"--mdns-txt", "configProtocol=dsci"}, true},
                      AnswerCase{"OtherProtocol", {"--mdns-txt", "configProtocol=sdsci2"}, false},
                      AnswerCase{"NoProtocol", {"--mdns-txt", "configProtocol="}, false},
                      AnswerCase{"AOutsideTheSubnet", {"--mdns-a", "10.78.0.2"}, false}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.what); });

// Several devices in one datagram: every answer the datagram completes
// counts. Each layout gets a lab of its own: a second device namespace
// joining a lab after a search may miss its first multicast question.
class DatagramLayout : public SearchLab, public ::testing::WithParamInterface<const char*> {};

TEST_P(DatagramLayout, DevicesReported) {
    device({"10.77.0.2/24", "10.77.0.3/24"},
           {"--address", "10.77.0.2", "--address", "10.77.0.3", "--mdns-layout", GetParam()});
    Outcome out = search();
    std::vector<std::string> found;
    for (const SdsciInfo& d : out.reported) found.push_back(dotted(d.lan1Address));
    // ptr-pair: the second device's records follow no opening record.
    std::vector<std::string> expected =
        std::string(GetParam()) == "answers" ? std::vector<std::string>{"10.77.0.2", "10.77.0.3"}
                                             : std::vector<std::string>{"10.77.0.2"};
    EXPECT_EQ(found, expected);
    EXPECT_EQ(out.result, static_cast<int>(expected.size()));
}

INSTANTIATE_TEST_SUITE_P(Layouts, DatagramLayout, ::testing::Values("answers", "ptr-pair"));

// One device with two LANs, each on its own subnet of the host: heard through
// both interfaces (each datagram reaches both), reported once.
TEST_F(SearchLab, DeviceHeardThroughTwoInterfacesIsReportedOnce) {
    ASSERT_TRUE(lab.addHostInterface("10.78.0.1/24")) << lab.error();
    device({"10.77.0.2/24", "10.78.0.2/24"}, {"--address", "10.77.0.2", "--lan2", "10.78.0.2"});
    Outcome out = search();
    EXPECT_EQ(out.result, 1);
    ASSERT_EQ(out.reported.size(), 1u);
    EXPECT_EQ(dotted(out.reported[0].lan1Address), "10.77.0.2");
    EXPECT_EQ(dotted(out.reported[0].lan2Address), "10.78.0.2");
    EXPECT_EQ(macText(out.reported[0].lan2Mac), "02:01:0a:4e:00:02");
}

TEST_F(SearchLab, AnswerThroughLan2AndLongValues) {
    std::string fifty(50, 'p');
    device({"10.77.0.2/24"}, {"--address", "10.77.0.2", "--mdns-txt", "mac=02:aa:00:00:00:07", "--mdns-txt",
                              "macAddress_Lan2=02:aa:00:00:00:07", "--mdns-txt", "ipv4Address_Lan1=10.77.0.250",
                              "--mdns-txt", "ipv4Address_Lan2=10.77.0.2", "--mdns-txt", "productType=" + fifty});
    Outcome out = search();
    ASSERT_EQ(out.reported.size(), 1u);
    const SdsciInfo& d = out.reported[0];
    EXPECT_EQ(d.answeredLans, 2);
    EXPECT_EQ(std::string(d.productType), fifty.substr(0, 39));
    // Answered through LAN 2 only: its service information comes from the LAN 2 address.
    sdsc_Init();
    int handle = -1;
    ASSERT_EQ(sdsc_OpenDevice(&d, &handle), 1);
    SdsciServiceInfo service;
    ASSERT_TRUE(lab.runIn(lab.host(), [&] { EXPECT_EQ(sdsc_GetDeviceServiceInfo(handle, &service), 1); }));
    EXPECT_EQ(service.serialPortNum, 2);
}

TEST_F(SearchLab, CallbackStopsTheSearch) {
    device({"10.77.0.2/24", "10.77.0.3/24"},
           {"--address", "10.77.0.2", "--address", "10.77.0.3", "--mdns-layout", "answers"});
    Outcome stopped = search(1);
    EXPECT_EQ(stopped.result, -13);
    EXPECT_EQ(stopped.reported.size(), 1u);
}

TEST_F(SearchLab, QuietNetworkAndNoInterface) {
    Outcome quiet = search();
    EXPECT_EQ(quiet.result, 0);
    EXPECT_GE(quiet.seconds, kQuietWaits * kWaitMs / 1000.0 * 0.9);

    NetLab bare;  // a host namespace with loopback only
    NETLAB_REQUIRE(bare);
    int result = 0;
    ASSERT_TRUE(bare.runIn(bare.host(), [&] {
        result = sdsc_MdnsServiceSearch("_tolva._tcp", [](const SdsciInfo*) { return 1; }, 60000, 5);
    }));
    EXPECT_EQ(result, -12);  // at once: a 60 s wait would have run into the test's time limit
}

TEST(SdscHandles, TableOf512) {
    sdsc_Init();
    SdsciInfo info;
    int handle = -1;
    for (int i = 0; i < kSdscMaxDevices; ++i) {
        ASSERT_EQ(sdsc_OpenDevice(&info, &handle), 1);
        EXPECT_EQ(handle, i);
    }
    EXPECT_EQ(sdsc_OpenDevice(&info, &handle), -9);
    EXPECT_EQ(sdsc_CloseDevice(7), 1);
    EXPECT_EQ(sdsc_OpenDevice(&info, &handle), 1);
    EXPECT_EQ(handle, 7);
    EXPECT_EQ(sdsc_OpenDevice(nullptr, &handle), -6);
    EXPECT_EQ(sdsc_CloseDevice(kSdscMaxDevices), -6);
    EXPECT_EQ(sdsc_GetDeviceServiceInfo(0, nullptr), -6);
    EXPECT_EQ(sdsc_MdnsEnumSearch("_tolva._tcp", nullptr), -6);
    sdsc_Init();
    EXPECT_EQ(sdsc_OpenDevice(&info, &handle), 1);
    EXPECT_EQ(handle, 0);
}

// A device announced by python3-zeroconf, its documents served by Python's
// ssl module: corvanectl search --secure lists it with its model name and
// port count.
TEST_F(SearchLab, ZeroconfAnnouncedDevice) {
    std::string ns = lab.addDevice({"10.77.0.9/24"});
    ASSERT_FALSE(ns.empty()) << lab.error();
    std::string cert = dir.path() + "/zc.pem", key = dir.path() + "/zc.key";
    ASSERT_EQ(testsupport::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-subj",
                                "/CN=zcbox", "-days", "2"}),
              0);
    std::string ready = dir.path() + "/zc.ready";
    // zeroconf lists its additional records in the order of a Python set,
    // which follows string hashing; this fixed seed puts TXT before A, the
    // order the search reads.
    testsupport::Process announcer(
        NetLab::inNamespace(ns, {ZEROCONF_DEVICE, "--address", "10.77.0.9", "--mac", "02:5a:43:00:00:09", "--model",
                                 "ZC-Box 8", "--ports", "8", "--cert", cert, "--key", key, "--ready", ready}),
        {{"PYTHONHASHSEED", "0"}});
    ASSERT_TRUE(testsupport::waitFor([&] { return testsupport::fileExists(ready) || !announcer.running(); },
                                     std::chrono::seconds(60)));
    ASSERT_TRUE(announcer.running());
    ASSERT_TRUE(testsupport::waitFor([&] { return reachable("10.77.0.9"); }));

    auto r = testsupport::runCaptured(
        NetLab::inNamespace(lab.host(), {CORVANECTL_BINARY, "search", "--secure", "--json", "--timeout", "500"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // One row: {"protocol":"secure","address":...,"mac":...,"model":...,"ports":N,"source":"api"}
    EXPECT_NE(r.out.find("\"protocol\": \"secure\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"address\": \"10.77.0.9\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"mac\": \"02:5a:43:00:00:09\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"model\": \"ZC-Box 8\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"ports\": 8"), std::string::npos) << r.out;
    EXPECT_EQ(testsupport::countLines(r.out, "\"protocol\""), 1) << r.out;
}
