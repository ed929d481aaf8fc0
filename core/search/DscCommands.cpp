// The commands a device answers: how each builds its request and what it
// copies out of the reply. Every field is read against the bytes received.
#include <algorithm>
#include <cstring>

#include "Dsc.h"

namespace corvane::search {

namespace {

// Reads little-endian fields of a reply; a field outside the received bytes
// marks the reply as unusable and reads as 0.
class Reader {
public:
    // Holds only a view of the received bytes, so the caller must keep the buffer alive while the
    // reader is used.
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool ok() const { return ok_; }
    size_t size() const { return size_; }
    void refuse() { ok_ = false; }

    bool has(size_t at, size_t len) {
        // Testing at > size_ first keeps size_ - at from wrapping. For example, with size 24, at
        // 22 and len 4 the read fails because 4 > 2.
        if (at > size_ || len > size_ - at) ok_ = false;
        // The failure is sticky: after one read falls outside, has() returns false for every later
        // read. All later reads then yield 0 or empty, and the whole parse is refused.
        return ok_;
    }
    uint32_t le(size_t at, size_t len) {
        if (!has(at, len)) return 0;
        uint32_t v = 0;
        // The byte at `at` is least significant, so 0x34 0x12 at offset 20 reads as 0x1234.
        for (size_t i = len; i-- > 0;) v = (v << 8) | data_[at + i];
        return v;
    }
    uint8_t u8(size_t at) { return static_cast<uint8_t>(le(at, 1)); }
    uint16_t u16(size_t at) { return static_cast<uint16_t>(le(at, 2)); }
    uint32_t u32(size_t at) { return le(at, 4); }
    std::vector<uint8_t> bytes(size_t at, size_t len) {
        if (!has(at, len)) return {};
        return {data_ + at, data_ + at + len};
    }
    // Text up to its first NUL, at most `max` characters, cut where the
    // received bytes end.
    std::string text(size_t at, size_t max) {
        // A zero-length test passes when at equals size_, so text starting right at the end is
        // empty rather than a failure.
        if (!has(at, 0)) return {};
        // For example, text(20, 40) over 30 received bytes reads at most 10 characters.
        size_t len = std::min(max, size_ - at);
        const auto* begin = reinterpret_cast<const char*>(data_ + at);
        return {begin, static_cast<size_t>(std::find(begin, begin + len, '\0') - begin)};
    }

private:
    const uint8_t* data_;
    size_t size_;
    bool ok_ = true;
};

// Tells buildRequest how to fill request bytes 20 onward. The choices are a 16-bit value in
// little- or big-endian order, the port selector (plus byte 21 for PortSecond), a single byte, or
// the fixed pattern of command 122.
enum class Param { None, ValueLe, ValueBe, Port, PortSecond, Byte, Gate };

using Parser = void (*)(Reader&, const DscCommandParam&, DscCommandOutput&);

// requestLength is how many bytes are sent. replySize is both the receive buffer size and the
// limit on the bytes the parser sees.
struct CommandDef {
    uint8_t code;
    uint8_t requestLength;
    uint16_t replySize;
    Param param;
    Parser parse;
};

// Values are pushed in the listed order, so callers read them by position. A field beyond the
// reply adds 0 and fails the parse.
void values(Reader& r, DscCommandOutput& out, std::initializer_list<std::pair<size_t, size_t>> fields) {
    for (auto [at, len] : fields) out.values.push_back(r.le(at, len));
}

// Per-port replies: entry count in byte 21, entries from byte 24; one entry
// when a port was selected, else as many as counted, at most 16.
template <size_t EntrySize>
void portEntries(Reader& r, const DscCommandParam& p, DscCommandOutput& out,
                 void (*fields)(Reader&, size_t at, DscPortEntry&)) {
    // If the reply is too short to hold byte 21, the count reads 0 and the reader has already
    // failed, so no entry is added.
    size_t count = p.selector != 0 ? 1 : std::min<size_t>(r.u8(21), 16);
    for (size_t k = 0; k < count && r.ok(); ++k) {
        // Entry k starts at 24 + k × EntrySize, so the third 8-byte entry starts at 40. For
        // command 49, 24 + 16 × 8 = 152 is exactly its reply size.
        const size_t at = 24 + k * EntrySize;
        DscPortEntry entry;
        entry.raw = r.bytes(at, EntrySize);
        // Raw-only commands pass no field reader, so their fields stay empty.
        if (fields) fields(r, at, entry);
        out.ports.push_back(std::move(entry));
    }
}

void infoText(Reader& r, const DscCommandParam&, DscCommandOutput& out) {
    out.info.length = r.u16(20);
    out.info.prefixLength = r.u8(22);
    // Passing this check means byte 22 was received, so r.size() is at least 23 and r.size() - 23
    // below can't wrap.
    if (!r.ok()) return;
    // A length below 3 holds no text; one claiming more than arrived is cut
    // to the bytes received.
    size_t claimed = out.info.length > 3 ? out.info.length - 3u : 0u;
    // For example, a length of 10 claims 7 text bytes. With 27 bytes received only 4 follow byte
    // 23, so 4 are kept. kDscMaxInfoText caps the text at 513.
    size_t len = std::min({claimed, r.size() - 23, kDscMaxInfoText});
    out.info.text.assign(reinterpret_cast<const char*>(r.bytes(23, len).data()), len);
}

template <size_t At, size_t Len>
void bytesAt(Reader& r, const DscCommandParam&, DscCommandOutput& out) { out.bytes = r.bytes(At, Len); }

template <size_t Max>
void textAt20(Reader& r, const DscCommandParam&, DscCommandOutput& out) { out.text = r.text(20, Max); }

void u32At20(Reader& r, const DscCommandParam&, DscCommandOutput& out) { values(r, out, {{20, 4}}); }
void u8At20(Reader& r, const DscCommandParam&, DscCommandOutput& out) { values(r, out, {{20, 1}}); }
void u32At20And24(Reader& r, const DscCommandParam&, DscCommandOutput& out) { values(r, out, {{20, 4}, {24, 4}}); }

void oneByteEntry(Reader& r, size_t at, DscPortEntry& e) { e.fields.push_back(r.u8(at)); }
void signedByteEntry(Reader& r, size_t at, DscPortEntry& e) { e.fields.push_back(static_cast<int8_t>(r.u8(at))); }
void u16Entry(Reader& r, size_t at, DscPortEntry& e) { e.fields.push_back(r.u16(at)); }

template <size_t EntrySize, void (*Fields)(Reader&, size_t, DscPortEntry&)>
void perPort(Reader& r, const DscCommandParam& p, DscCommandOutput& out) { portEntries<EntrySize>(r, p, out, Fields); }

template <size_t EntrySize>
void perPortRaw(Reader& r, const DscCommandParam& p, DscCommandOutput& out) { portEntries<EntrySize>(r, p, out, nullptr); }

// Holds one entry per command code. findCommand takes the first match, and dsc_CommandCodes lists
// the codes in this order, so 78 comes before 77.
const CommandDef kCommands[] = {
    {3, 20, kDscInfoReplySize, Param::None, infoText},
    {16, 20, 60, Param::None, textAt20<40>},
    {17, 20, 68, Param::None, bytesAt<20, 48>},
    {22, 20, 36, Param::None, [](Reader& r, const DscCommandParam&, DscCommandOutput& o) {
         values(r, o, {{20, 4}, {24, 4}, {28, 4}, {32, 2}, {34, 2}});
     }},
    {25, 20, 24, Param::None, [](Reader& r, const DscCommandParam&, DscCommandOutput& o) { values(r, o, {{20, 2}}); }},
    {26, 20, 36, Param::None, bytesAt<20, 16>},
    {27, 20, 60, Param::None, textAt20<39>},
    {28, 20, 28, Param::None, u32At20And24},
    {33, 24, 24, Param::ValueLe, u32At20},
    {34, 24, 24, Param::ValueLe, u32At20},
    {35, 24, 24, Param::ValueLe, u32At20},
    {36, 24, 24, Param::ValueLe, u8At20},
    {37, 24, 64, Param::ValueLe, [](Reader& r, const DscCommandParam&, DscCommandOutput& o) {
         o.text = r.text(20, 40);
         // A text that starts with a newline is dropped as empty, but the two values at 60 and 62
         // are still read.
         if (!o.text.empty() && o.text.front() == '\n') o.text.clear();
         values(r, o, {{60, 2}, {62, 2}});
     }},
    {38, 24, 4120, Param::ValueBe, [](Reader& r, const DscCommandParam& p, DscCommandOutput& o) {
         // The first value is never above the value that was requested.
         o.values.push_back(std::min<uint32_t>(p.value, r.u16(20)));
         values(r, o, {{24, 2}, {26, 2}, {28, 4}, {32, 4}, {36, 4}});
     }},
    {39, 24, 28, Param::ValueLe, u32At20And24},
    {40, 20, 184, Param::None, [](Reader& r, const DscCommandParam&, DscCommandOutput& o) {
         values(r, o, {{20, 1}});
         o.bytes = r.bytes(24, 160);
     }},
    {41, 20, 384, Param::None, bytesAt<20, 364>},
    {49, 24, 152, Param::PortSecond, perPort<8, [](Reader& r, size_t at, DscPortEntry& e) {
         e.fields = {r.u32(at), r.u8(at + 4), r.u8(at + 5)};
     }>},
    {50, 24, 40, Param::PortSecond, perPort<1, oneByteEntry>},
    {52, 24, 40, Param::PortSecond, perPort<1, oneByteEntry>},
    {55, 24, 280, Param::Port, perPortRaw<16>},
    {64, 24, 208, Param::Byte, bytesAt<24, 184>},
    {65, 24, 40, Param::Port, perPort<1, signedByteEntry>},
    {68, 24, 88, Param::Port, perPort<4, u16Entry>},
    {69, 24, 88, Param::Port, perPort<4, u16Entry>},
    {73, 24, 860, Param::Port, perPort<52, [](Reader& r, size_t at, DscPortEntry& e) {
         for (size_t f : {8, 20, 32, 44}) e.fields.push_back(r.u16(at + f));
     }>},
    {76, 24, 152, Param::Port, perPortRaw<8>},
    {78, 24, 152, Param::Port, perPortRaw<8>},
    {77, 24, 216, Param::Port, perPortRaw<12>},
    {79, 24, 216, Param::Port, perPortRaw<12>},
    {81, 24, 216, Param::Port, [](Reader& r, const DscCommandParam& p, DscCommandOutput& o) {
         portEntries<12>(r, p, o, nullptr);
         values(r, o, {{22, 1}});
     }},
    {82, 20, 28, Param::None, [](Reader& r, const DscCommandParam&, DscCommandOutput& o) {
         values(r, o, {{20, 2}, {22, 2}, {24, 2}, {26, 2}});
     }},
    {83, 24, 88, Param::Port, perPortRaw<4>},
    {85, 20, 24, Param::None, u8At20},
    {122, 28, 32, Param::Gate, [](Reader& r, const DscCommandParam&, DscCommandOutput& o) {
         // Any other header makes the parse fail even when every byte arrived, so nothing is
         // handed back.
         if (r.u8(0) != 250 || r.u16(24) != 256 || r.u16(26) != 256) {
             r.refuse();
             return;
         }
         values(r, o, {{28, 4}});
     }},
};

const CommandDef* findCommand(uint8_t code) {
    for (const auto& def : kCommands)
        if (def.code == code) return &def;
    return nullptr;
}

std::vector<uint8_t> buildRequest(const CommandDef& def, const DscDeviceInfo& device, const DscCommandParam& p) {
    // Bytes not set below stay 0.
    std::vector<uint8_t> req(def.requestLength, 0);
    req[0] = def.code;
    // The total length goes big-endian in bytes 2 and 3, so 24 gives 0x00 0x18.
    req[2] = static_cast<uint8_t>(def.requestLength >> 8);
    req[3] = static_cast<uint8_t>(def.requestLength);
    // Device class, model code and MAC go to the same offsets (8 to 19) they hold in a search
    // reply, with class and model little-endian.
    for (int i = 0; i < 4; ++i) req[8 + i] = static_cast<uint8_t>(device.deviceClass >> (8 * i));
    req[12] = static_cast<uint8_t>(device.modelCode);
    req[13] = static_cast<uint8_t>(device.modelCode >> 8);
    std::copy(device.mac.begin(), device.mac.end(), req.begin() + 14);
    switch (def.param) {
        case Param::None: break;
        case Param::ValueLe:
            req[20] = static_cast<uint8_t>(p.value);
            req[21] = static_cast<uint8_t>(p.value >> 8);
            break;
        case Param::ValueBe:
            req[20] = static_cast<uint8_t>(p.value >> 8);
            req[21] = static_cast<uint8_t>(p.value);
            break;
        // PortSecond fills byte 21, then falls into the Port case for byte 20.
        case Param::PortSecond: req[21] = p.second; [[fallthrough]];
        case Param::Port:
        case Param::Byte: req[20] = p.selector; break;
        case Param::Gate:
            req[20] = 1;
            req[25] = 1;
            req[27] = 1;
            break;
    }
    return req;
}

}  // namespace

const std::vector<uint8_t>& dsc_CommandCodes() {
    // Built once, on the first call, from the table and kept for the life of the process.
    static const std::vector<uint8_t> codes = [] {
        std::vector<uint8_t> c;
        for (const auto& def : kCommands) c.push_back(def.code);
        return c;
    }();
    return codes;
}

int dsc_ParseCommandReply(uint8_t code, const DscCommandParam& param, const uint8_t* reply, size_t n,
                          DscCommandOutput& out) {
    const CommandDef* def = findCommand(code);
    if (def == nullptr) return 0;
    // A reply longer than the command's buffer is cut to replySize before parsing.
    Reader r(reply, std::min<size_t>(n, def->replySize));
    // Parsing into a local copy leaves out unchanged when the reply is refused.
    DscCommandOutput parsed;
    def->parse(r, param, parsed);
    if (!r.ok()) return kDscSocketFailure;
    out = std::move(parsed);
    return kDscOk;
}

int dsc_RunCommand(uint8_t code, const DscDeviceInfo& device, const DscCommandParam& param, DscCommandOutput& out,
                   const DscSettings& settings) {
    const CommandDef* def = findCommand(code);
    DscConnection conn;
    // A 0 here means nothing was sent; both an unknown code and a failed peer setup give it.
    if (def == nullptr || dsc_SetPeer(conn, nullptr, device.senderAddress) != 0) return 0;
    // Checked before connecting, so a refused gate opens no connection.
    if (def->param == Param::Gate && param.gate != 256) return 0;
    if (dsc_Connect(conn) != 0) return kDscSocketFailure;
    const std::vector<uint8_t> request = buildRequest(*def, device, param);
    std::vector<uint8_t> reply(def->replySize);
    size_t received = 0;
    int rc = dsc_Exchange(conn, request.data(), request.size(), reply.data(), reply.size(), settings, received);
    // Disconnecting before rc is examined closes the connection on every path past a successful
    // connect.
    dsc_Disconnect(conn);
    if (rc != kDscOk) return rc;
    // Only the received byte count is parsed, not the whole buffer.
    return dsc_ParseCommandReply(code, param, reply.data(), received, out);
}

}  // namespace corvane::search
