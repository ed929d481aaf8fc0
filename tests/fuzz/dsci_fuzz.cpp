// libFuzzer target for the DSCI reply parsers: the first byte picks the reply
// kind (a command code of the table, or the search reply), the second the
// port selector, the rest is the datagram as received.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Dsc.h"
#include "DsciSearch.h"

using namespace corvane::search;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const auto& codes = dsc_CommandCodes();
    const size_t kind = data[0] % (codes.size() + 1);
    // An allocation of exactly the received size, so a read past it is caught.
    const std::vector<uint8_t> reply(data + 2, data + size);
    if (kind == codes.size()) {
        DscDeviceInfo device;
        dsc_ParseSearchReply(reply.data(), reply.size(), 0, device);
        return 0;
    }
    DscCommandParam param;
    param.selector = data[1];
    param.value = data[1];
    DscCommandOutput out;
    if (dsc_ParseCommandReply(codes[kind], param, reply.data(), reply.size(), out) == 1 && codes[kind] == 3) {
        findInfoValue(out.info, "Model");
        findInfoValue(out.info, "3GDrvPort");
    }
    return 0;
}
