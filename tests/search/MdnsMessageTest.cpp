// The mDNS question and the record walk over hand-built datagrams, hostile
// ones included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/MdnsMessage.h"

using namespace corvane::search;

namespace {

using Bytes = std::vector<uint8_t>;
// The full question name with ".local" appended; PTR records are owned by it, and every walk is
// handed it as the name to answer.
const std::string kQuestion = "_tolva._tcp.local";

// Appends a dotted name as uncompressed DNS labels, each prefixed by its length and ended by a
// zero byte. For example, "dev.local" becomes 3 d e v 5 l o c a l 0, which is 11 bytes.
void name(Bytes& m, const std::string& dotted) {
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        // The last label has no dot after it, so it runs to the end of the text.
        if (dot == std::string::npos) dot = dotted.size();
        m.push_back(static_cast<uint8_t>(dot - start));
        m.insert(m.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    m.push_back(0);
}

// One resource record as message() writes it. Class and TTL are not stored because every record
// gets the same ones.
struct Record {
    std::string owner;
    uint16_t type;
    Bytes rdata;
};

// PTR (type 12) from the service name to the uncompressed name "dev". An answer opens at this
// record.
Record ptr() { return {kQuestion, 12, {3, 'd', 'e', 'v', 0}}; }
// A (type 1) for dev.local, giving 10.0.0.last.
Record a(uint8_t last) { return {"dev.local", 1, {10, 0, 0, last}}; }
// TXT (type 16): each entry is one length byte followed by its text. The owner is the instance
// name under the service.
Record txt(const std::vector<std::string>& entries) {
    Bytes r;
    for (const auto& e : entries) {
        r.push_back(static_cast<uint8_t>(e.size()));
        r.insert(r.end(), e.begin(), e.end());
    }
    return {"dev._tolva._tcp.local", 16, r};
}

// Header: ID 0, flags 0x8400, no questions, no authority records. Only the low byte of each count
// is set, so a section holds at most 255 records.
Bytes message(const std::vector<Record>& answers, const std::vector<Record>& additional = {}) {
    Bytes m = {0, 0, 0x84, 0, 0, 0, 0, static_cast<uint8_t>(answers.size()), 0, 0, 0,
               static_cast<uint8_t>(additional.size())};
    // Answers come first and then additional records, so record order in the datagram follows the
    // order of the arguments.
    for (const auto* section : {&answers, &additional}) {
        for (const Record& r : *section) {
            name(m, r.owner);
            // Ten fixed bytes follow the owner: the type, then class 0x8001 (IN with the top bit
            // set), TTL 120, and the rdata length. Multi-byte fields are big-endian.
            m.insert(m.end(), {static_cast<uint8_t>(r.type >> 8), static_cast<uint8_t>(r.type), 0x80, 1, 0, 0, 0, 120,
                               static_cast<uint8_t>(r.rdata.size() >> 8), static_cast<uint8_t>(r.rdata.size())});
            m.insert(m.end(), r.rdata.begin(), r.rdata.end());
        }
    }
    return m;
}

// The caller holds the half-built answer, so an answer opened in one datagram can be completed by
// the next. Only answers completed in this datagram are returned.
std::vector<MdnsAnswer> walk(const Bytes& m, MdnsAnswer& gathering) {
    std::vector<MdnsAnswer> done;
    mdnsProcessDatagram(m.data(), m.size(), kQuestion, gathering, done);
    return done;
}
std::vector<MdnsAnswer> walk(const Bytes& m) {
    MdnsAnswer gathering;
    return walk(m, gathering);
}

Record device(uint8_t last) {
    return txt({"configProtocol=sdsci", "ipv4Address_Lan1=10.0.0." + std::to_string(last), "mac=02:00:00:00:00:0" + std::to_string(last)});
}

}  // namespace

// Expected: a header with one question, the name with ".local" added, then QTYPE 12 (PTR) and
// QCLASS 1. A trailing dot on the service makes no difference.
TEST(MdnsMessage, Question) {
    Bytes expected = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    name(expected, kQuestion);
    expected.insert(expected.end(), {0, 12, 0, 1});
    EXPECT_EQ(mdnsBuildQuestion("_tolva._tcp"), expected);
    EXPECT_EQ(mdnsBuildQuestion("_tolva._tcp."), expected);
    EXPECT_EQ(mdnsQuestionName("_tolva._tcp."), kQuestion);
}

// An answer opens at a PTR in the answer section and completes at the A record after it. The AAAA
// is passed over. A TXT that arrives after the A is too late to add its protocol. Device 2's
// records after two back-to-back PTRs find no open answer.
TEST(MdnsMessage, RecordOrderDecidesWhatCompletes) {
    struct Case {
        const char* what;
        Bytes datagram;
        std::vector<std::string> addresses;  // A records of completed answers
        std::vector<std::string> protocols;
    } cases[] = {
        {"PTR answer, TXT AAAA A additional", message({ptr()}, {device(1), {"dev.local", 28, Bytes(16)}, a(1)}),
         {"10.0.0.1"}, {"sdsci"}},
        {"A before TXT", message({ptr()}, {a(1), device(1)}), {"10.0.0.1"}, {""}},
        {"opening only in the answer section", message({}, {ptr(), device(1), a(1)}), {}, {}},
        {"two devices in the answers", message({ptr(), device(1), a(1), ptr(), device(2), a(2)}),
         {"10.0.0.1", "10.0.0.2"}, {"sdsci", "sdsci"}},
        {"two PTRs, then both devices", message({ptr(), ptr()}, {device(1), a(1), device(2), a(2)}), {"10.0.0.1"},
         {"sdsci"}},
    };
    for (const Case& c : cases) {
        auto done = walk(c.datagram);
        std::vector<std::string> addresses, protocols;
        for (const auto& d : done) {
            addresses.push_back(d.address);
            protocols.push_back(d.configProtocol);
        }
        EXPECT_EQ(addresses, c.addresses) << c.what;
        EXPECT_EQ(protocols, c.protocols) << c.what;
    }
}

// Only the first "configProtocol" spelling counts, because keys compare with their case. Entries
// with no key, no '=', an empty value, or a control byte in the key leave their field empty. The
// literal is split so that \x01 does not absorb the 'c' as a hex digit.
TEST(MdnsMessage, TxtEntries) {
    std::string fifty(50, 'v');
    auto done = walk(message({ptr(), txt({"productType=" + fifty, "configprotocol=dsci", "configProtocol=dsci",
                                          "=nokey", "novalue", "mac=", "ma\x01" "c=bad", "ipv4Address_Lan2=1.2.3.4",
                                          "macAddress_Lan2=aa:bb:cc:dd:ee:ff", "ipv6Address_Lan1=fd00::1"}),
                              a(9)}));
    ASSERT_EQ(done.size(), 1u);
    // A 50-character value is cut to its first 39 characters.
    EXPECT_EQ(done[0].productType, fifty.substr(0, 39));
    EXPECT_EQ(done[0].configProtocol, "dsci");  // keys compare with their case
    EXPECT_EQ(done[0].mac, "");
    EXPECT_EQ(done[0].lan2Address, "1.2.3.4");
    EXPECT_EQ(done[0].lan2Mac, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(done[0].lan1Ipv6, "fd00::1");
}

// The first datagram has a PTR and a TXT but no A, so nothing completes and the answer stays open.
// The A in the second datagram completes it with the TXT's LAN1 address and closes it.
TEST(MdnsMessage, AnswerSpansDatagrams) {
    MdnsAnswer gathering;
    EXPECT_TRUE(walk(message({ptr(), device(3)}), gathering).empty());
    EXPECT_TRUE(gathering.open);
    auto done = walk(message({}, {a(3)}), gathering);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].lan1Address, "10.0.0.3");
    EXPECT_FALSE(gathering.open);
}

// Hostile datagrams end the walk at the first record that does not fit;
// what came before still counts.
TEST(MdnsMessage, HostileDatagrams) {
    // A 173-byte datagram that completes one device. Each case below appends to it or alters it.
    Bytes good = message({ptr(), device(1), a(1)});
    Bytes truncated = message({ptr(), device(1), a(1), ptr(), device(2), a(2)});
    // Cutting two bytes shortens the A rdata of the second device, so only the first device
    // completes.
    truncated.resize(truncated.size() - 2);
    Bytes selfPointer = good;
    // Byte 7 is the low byte of the answer count; changing it from 3 to 4 makes the walk read one
    // more record.
    selfPointer[7] = 4;  // a second answer record follows
    size_t at = selfPointer.size();
    // The owner is a compression pointer to its own offset. The offset fits the pointer's single
    // byte because the datagram is under 256 bytes.
    selfPointer.insert(selfPointer.end(), {0xC0, static_cast<uint8_t>(at), 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4});
    Bytes forward = good;
    forward[7] = 4;
    at = forward.size();
    // The owner points forward to a second pointer, and that pointer points back at the first.
    forward.insert(forward.end(), {0xC0, static_cast<uint8_t>(at + 2), 0xC0, static_cast<uint8_t>(at), 0, 1, 0, 1});
    Bytes longRdata = good;
    longRdata[7] = 4;
    // A root-named A record that claims 0xFFFF bytes of rdata but carries only one.
    longRdata.insert(longRdata.end(), {0, 0, 1, 0, 1, 0, 0, 0, 0, 0xFF, 0xFF, 1});
    // The TXT's first string claims 200 bytes inside a 4-byte rdata.
    Bytes badTxt = message({ptr(), {"dev", 16, {200, 'a', '=', 'b'}}, a(4)});
    struct Case {
        const char* what;
        Bytes datagram;
        size_t completed;
    } cases[] = {
        {"truncated second device", truncated, 1}, {"pointer to itself", selfPointer, 1},
        {"forward pointer", forward, 1},           {"rdata past the end", longRdata, 1},
        {"TXT string past its record", badTxt, 1}, {"header only", Bytes(12, 0xFF), 0},
        {"shorter than a header", Bytes(5, 0), 0},
    };
    // Each case gets fresh gathering state. A header of 0xFF bytes claims 65535 records in every
    // section yet holds none.
    for (const Case& c : cases) EXPECT_EQ(walk(c.datagram).size(), c.completed) << c.what;
}

TEST(MdnsMessage, CompressedOwnerNames) {
    // The service name is written once at 12; the instance and host names
    // of the additional records point back into it.
    Bytes m = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 2};
    name(m, kQuestion);
    // The PTR's fixed fields, then a 6-byte rdata: the label "dev" and a pointer to offset 12.
    // That spells dev._tolva._tcp.local.
    m.insert(m.end(), {0, 12, 0, 1, 0, 0, 0, 120, 0, 6, 3, 'd', 'e', 'v', 0xC0, 12});
    // The TXT owner uses the same compressed instance name. An rdlength of 21 is one length byte
    // plus the 20-character entry.
    m.insert(m.end(), {3, 'd', 'e', 'v', 0xC0, 12, 0, 16, 0x80, 1, 0, 0, 0, 120, 0, 21, 20});
    std::string entry = "configProtocol=sdsci";
    m.insert(m.end(), entry.begin(), entry.end());
    // Offset 24 is the "local" label (12 + 7 for "_tolva" + 5 for "_tcp"), so the A owner is
    // host.local. It still completes the answer with 10.1.1.1.
    m.insert(m.end(), {4, 'h', 'o', 's', 't', 0xC0, 24, 0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 10, 1, 1, 1});
    auto done = walk(m);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].configProtocol, "sdsci");
    EXPECT_EQ(done[0].address, "10.1.1.1");
}
