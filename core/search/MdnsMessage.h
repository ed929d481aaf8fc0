// Multicast DNS messages of the secure search: the PTR question it sends and
// the walk over the records of a received datagram. The decoder never reads
// past the datagram and follows compression pointers only backwards, so a
// hostile datagram can neither loop nor overrun; a record that does not fit
// ends the walk, and what was read before it still counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::search {

constexpr size_t kMdnsValueMax = 39;  // longer TXT values are cut

// The service answer being gathered; it may span datagrams.
struct MdnsAnswer {
    bool open = false;
    std::string mac;             // TXT "mac": the MAC of the answering interface
    std::string productType;     // TXT "productType"
    std::string configProtocol;  // TXT "configProtocol"
    std::string lan1Address;     // TXT "ipv4Address_Lan1"
    std::string lan1Mac;         // TXT "macAddress_Lan1"
    std::string lan2Address;     // TXT "ipv4Address_Lan2"
    std::string lan2Mac;         // TXT "macAddress_Lan2"
    std::string lan1Ipv6;        // TXT "ipv6Address_Lan1"
    std::string lan2Ipv6;        // TXT "ipv6Address_Lan2"
    std::string address;         // the A record, dotted
};

// The question for `serviceType` (without the domain): identifier 0, no flags,
// one PTR question of class IN for "<serviceType>.local".
std::vector<uint8_t> mdnsBuildQuestion(std::string_view serviceType);
// "<serviceType>.local" without a trailing dot of the type.
std::string mdnsQuestionName(std::string_view serviceType);

// Walks the answer, authority and additional records. An answer-section
// record whose owner name contains `questionName` opens a new answer; TXT
// records fill it and an A record completes it. Every answer completed in
// this datagram is appended to `completed`; `gathering` carries the open
// answer on to the next datagram.
void mdnsProcessDatagram(const uint8_t* data, size_t size, std::string_view questionName, MdnsAnswer& gathering,
                         std::vector<MdnsAnswer>& completed);

}  // namespace corvane::search
