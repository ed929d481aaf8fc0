/*
 * Builds an mDNS PTR question for a service type and pulls device answers out of reply datagrams.
 * Reader gives bounds-checked big-endian reads and decompresses names. mdnsProcessDatagram walks
 * every record and opens a new MdnsAnswer when an answer record's owner name contains the question
 * name. It fills that answer from TXT records via kTxtKeys and moves it to `completed` when a
 * four-byte A record arrives. `gathering` belongs to the caller, so an answer begun in one
 * datagram can be completed by the next.
 */
#include "search/MdnsMessage.h"

#include <cstdio>

namespace corvane::search {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kClassIn = 1;
constexpr size_t kMaxTxtStrings = 128;
constexpr size_t kMaxNameLength = 255;

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool u16(size_t& pos, uint16_t& out) const {
        // Checking pos > size_ first keeps size_ - pos from wrapping around.
        if (pos > size_ || size_ - pos < 2) return false;
        out = static_cast<uint16_t>(data_[pos] << 8 | data_[pos + 1]);
        pos += 2;
        return true;
    }

    // A possibly compressed name as dotted text; `pos` moves past its
    // encoding at the original place. Pointers must point before the place
    // they were read from, which rules out loops.
    bool name(size_t& pos, std::string& out) const {
        out.clear();
        size_t at = pos;
        bool jumped = false;
        while (true) {
            if (at >= size_) return false;
            uint8_t len = data_[at];
            if ((len & 0xC0) == 0xC0) {
                if (size_ - at < 2) return false;
                // A pointer is the low 6 bits of the first byte and all of the next, a 14-bit
                // offset into the message.
                size_t target = static_cast<size_t>(len & 0x3F) << 8 | data_[at + 1];
                if (target >= at) return false;
                // Only the first jump moves pos, so the caller continues after the two pointer
                // bytes, not after the name they lead to.
                if (!jumped) pos = at + 2;
                jumped = true;
                at = target;
                continue;
            }
            if (len & 0xC0) return false;  // reserved label types
            if (len == 0) {
                if (!jumped) pos = at + 1;
                return true;
            }
            // at < size_ here, so the subtraction cannot wrap; the label must fit in the rest of
            // the message.
            if (size_ - at - 1 < len) return false;
            // Counts each label plus one separator, so decoded names stay within 255 characters.
            if (out.size() + len + 1 > kMaxNameLength) return false;
            if (!out.empty()) out += '.';
            out.append(reinterpret_cast<const char*>(data_ + at + 1), len);
            at += 1 + len;
        }
    }

    const uint8_t* at(size_t pos) const { return data_ + pos; }
    size_t size() const { return size_; }

private:
    const uint8_t* data_;
    size_t size_;
};

struct TxtKey {
    const char* key;
    std::string MdnsAnswer::*field;
};

// Keys match exactly and case-sensitively; each one names, through a pointer to member, the
// MdnsAnswer field it fills.
constexpr TxtKey kTxtKeys[] = {
    {"mac", &MdnsAnswer::mac},
    {"productType", &MdnsAnswer::productType},
    {"configProtocol", &MdnsAnswer::configProtocol},
    {"ipv4Address_Lan1", &MdnsAnswer::lan1Address},
    {"macAddress_Lan1", &MdnsAnswer::lan1Mac},
    {"ipv4Address_Lan2", &MdnsAnswer::lan2Address},
    {"macAddress_Lan2", &MdnsAnswer::lan2Mac},
    {"ipv6Address_Lan1", &MdnsAnswer::lan1Ipv6},
    {"ipv6Address_Lan2", &MdnsAnswer::lan2Ipv6},
};

void readTxt(const uint8_t* rdata, size_t size, MdnsAnswer& answer) {
    size_t pos = 0;
    // At most 128 strings are read; a length byte that runs past rdata ends the record, keeping
    // the fields set so far.
    for (size_t n = 0; n < kMaxTxtStrings && pos < size; ++n) {
        size_t len = rdata[pos];
        if (len > size - pos - 1) return;
        std::string_view entry(reinterpret_cast<const char*>(rdata + pos + 1), len);
        pos += 1 + len;
        size_t eq = entry.find('=');
        std::string_view key = entry.substr(0, eq);
        if (eq == std::string_view::npos || key.empty()) continue;
        bool control = false;
        for (unsigned char c : key) control |= c < 0x20 || c == 0x7F;
        if (control) continue;
        std::string_view value = entry.substr(eq + 1);
        // An empty value leaves any earlier value in place; a later non-empty one for the same key
        // overwrites it.
        if (value.empty()) continue;
        for (const TxtKey& known : kTxtKeys) {
            if (key == known.key) answer.*known.field = std::string(value.substr(0, kMdnsValueMax));
        }
    }
}

}  // namespace

std::string mdnsQuestionName(std::string_view serviceType) {
    // One trailing dot is dropped: _x._tcp. and _x._tcp both give _x._tcp.local.
    if (serviceType.ends_with('.')) serviceType.remove_suffix(1);
    return std::string(serviceType) + ".local";
}

std::vector<uint8_t> mdnsBuildQuestion(std::string_view serviceType) {
    // Header with ID 0, flags 0 and a question count of 1; the other three counts are 0.
    std::vector<uint8_t> msg = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::string name = mdnsQuestionName(serviceType);
    std::string_view rest(name);
    while (!rest.empty()) {
        size_t dot = rest.find('.');
        std::string_view label = rest.substr(0, dot);
        // An empty label (from a leading, trailing or doubled dot) or one over 63 bytes makes the
        // whole result empty, and an empty vector is the only failure signal.
        if (label.empty() || label.size() > 63) return {};
        msg.push_back(static_cast<uint8_t>(label.size()));
        msg.insert(msg.end(), label.begin(), label.end());
        rest.remove_prefix(dot == std::string_view::npos ? rest.size() : dot + 1);
    }
    msg.push_back(0);
    // Type PTR (12) and class IN (1), each as two big-endian bytes.
    for (uint8_t b : {uint8_t{0}, uint8_t{kTypePtr}, uint8_t{0}, uint8_t{kClassIn}}) msg.push_back(b);
    return msg;
}

void mdnsProcessDatagram(const uint8_t* data, size_t size, std::string_view questionName, MdnsAnswer& gathering,
                         std::vector<MdnsAnswer>& completed) {
    Reader in(data, size);
    // Skips ID and flags; the four counts are questions, answers, authority and additional
    // records.
    size_t pos = 4;
    uint16_t counts[4];
    for (uint16_t& count : counts)
        if (!in.u16(pos, count)) return;
    std::string owner;
    for (uint16_t q = 0; q < counts[0]; ++q) {
        uint16_t skip;
        // Each question is skipped as a name followed by its type and class.
        if (!in.name(pos, owner) || !in.u16(pos, skip) || !in.u16(pos, skip)) return;
    }
    for (int section = 1; section <= 3; ++section) {
        for (uint16_t r = 0; r < counts[section]; ++r) {
            uint16_t type, cls, ttlHigh, ttlLow, rdlength;
            // Any malformed record ends the datagram; answers already completed stay, and
            // gathering keeps its state.
            if (!in.name(pos, owner) || !in.u16(pos, type) || !in.u16(pos, cls) || !in.u16(pos, ttlHigh) ||
                !in.u16(pos, ttlLow) || !in.u16(pos, rdlength) || rdlength > size - pos)
                return;
            const uint8_t* rdata = in.at(pos);
            pos += rdlength;
            // Only answer-section records can start an answer, matched by substring; a new match
            // discards any unfinished one.
            if (section == 1 && owner.find(questionName) != std::string::npos) {
                gathering = MdnsAnswer{};
                gathering.open = true;
            }
            // Records seen while no answer is open are ignored, including a TXT record that comes
            // after the A record closing its answer.
            if (!gathering.open) continue;
            if (type == kTypeTxt) {
                readTxt(rdata, rdlength, gathering);
            } else if (type == kTypeA && rdlength == 4) {
                char dotted[16];
                snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", rdata[0], rdata[1], rdata[2], rdata[3]);
                gathering.address = dotted;
                gathering.open = false;
                completed.push_back(std::move(gathering));
                gathering = MdnsAnswer{};
            }
        }
    }
}

}  // namespace corvane::search
