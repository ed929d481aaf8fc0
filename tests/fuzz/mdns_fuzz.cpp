// The mDNS record walk with its TXT reading on arbitrary datagrams: the
// datagram is walked twice, the second time with the answer the first left open.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/MdnsMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    corvane::search::MdnsAnswer gathering;
    std::vector<corvane::search::MdnsAnswer> completed;
    corvane::search::mdnsProcessDatagram(data, size, "_tolva._tcp.local", gathering, completed);
    corvane::search::mdnsProcessDatagram(data, size, "_tolva._tcp.local", gathering, completed);
    for (const auto& answer : completed)
        if (answer.productType.size() > corvane::search::kMdnsValueMax) __builtin_trap();
    return 0;
}
