// The mapping table tolvattyd.cf as ulbard reads it: which lines become ports
// (with the address resolved and the data port mapped) and which lines are
// skipped, and why. The daemon serves exactly the rows this routine returns;
// `corvanectl list` uses it to show the same. The application's own reader
// (core/ConfigFile.cpp) is stricter and keeps its own rules.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The first line the application writes; no reader takes it as an entry.
inline constexpr const char* kMappingFileHeader = "# This file is used by Corvane. Do not modify it by hand.\n";

inline constexpr int kMaxMappingRows = 256;
// Lines are read in pieces of at most this many bytes; the rest of a longer
// line is read as a line of its own.
inline constexpr size_t kMappingLinePiece = 159;
// "/dev/" and the TTY name (or the device path of the user-defined form).
inline constexpr size_t kMaxDevicePath = 39;
inline constexpr uint32_t kBadAddress = 0xFFFFFFFFu;

enum class MappingForm {
    Default,      // ttysNNN <address> <data port> <SSL mode>
    UserDefined,  // <ignored word> <device path> <address> <data port> <SSL mode>
};

enum class SkipReason {
    TooFewFields,     // not the form of an entry (missing word or SSL mode)
    NotTtyName,       // the name does not begin with "tty"
    DevicePathTooLong,
    BadAddress,       // neither a host name nor an IPv4 address (or 255.255.255.255)
    BadPort,          // data port outside 1..9999
    PastRowLimit,     // after the 256th entry
};

inline const char* skipReasonText(SkipReason r) {
    switch (r) {
        case SkipReason::TooFewFields: return "not a mapping line";
        case SkipReason::NotTtyName: return "the name does not begin with \"tty\"";
        case SkipReason::DevicePathTooLong: return "the device path is longer than 39 characters";
        case SkipReason::BadAddress: return "the address cannot be resolved";
        case SkipReason::BadPort: return "the data port is not between 1 and 9999";
        case SkipReason::PastRowLimit: return "more than 256 entries";
    }
    return "skipped";
}

struct MappingRow {
    int line = 0;          // 1-based line of the file the entry starts on
    std::string name;      // ttysNNN as written, or the device path (user-defined form)
    std::string address;   // as written
    uint32_t ip = 0;       // network byte order
    int tcpPort = 0;       // after the serial-port-number rule (1..16 -> 950..965)
    int sslMode = 0;       // any integer; 0 plain, 2 verified, anything else encrypted
};

struct SkippedLine {
    int line = 0;
    SkipReason reason = SkipReason::TooFewFields;
    std::string text;  // the line piece without its line end
};

struct MappingTable {
    std::vector<MappingRow> rows;
    std::vector<SkippedLine> skipped;  // blank lines and the header line are not listed
};

// Host name (first IPv4 address) or IPv4 text in any form inet_addr accepts,
// in network order; kBadAddress when neither works.
inline uint32_t lib_name2ip(const char* text) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(text, nullptr, &hints, &res) == 0 && res != nullptr) {
        uint32_t ip = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
        ::freeaddrinfo(res);
        return ip;
    }
    return inet_addr(text);
}

using AddressResolver = uint32_t (*)(const char*);

namespace mapping_detail {

inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Splits off the next white-space separated word.
inline bool nextWord(std::string_view& rest, std::string& word) {
    size_t i = 0;
    while (i < rest.size() && isSpace(rest[i])) ++i;
    if (i == rest.size()) return false;
    size_t start = i;
    while (i < rest.size() && !isSpace(rest[i])) ++i;
    word.assign(rest.substr(start, i - start));
    rest.remove_prefix(i);
    return true;
}

// The leading decimal integer of `text` (sign allowed, trailing text
// ignored), clamped to the int range; false when it does not start with one.
inline bool leadingInt(const std::string& text, int& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    long v = std::strtol(begin, &end, 10);
    if (end == begin) return false;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    value = static_cast<int>(v);
    return true;
}

// One line piece; false with `why` for a line that is not an entry.
inline bool parsePiece(std::string_view piece, MappingForm form, AddressResolver resolve, MappingRow& row,
                       SkipReason& why) {
    std::string words[4];
    const int wanted = form == MappingForm::UserDefined ? 4 : 3;
    why = SkipReason::TooFewFields;
    for (int i = 0; i < wanted; ++i)
        if (!nextWord(piece, words[i])) return false;
    std::string modeWord;
    int ssl = 0;
    if (!nextWord(piece, modeWord) || !leadingInt(modeWord, ssl)) return false;

    const int first = form == MappingForm::UserDefined ? 1 : 0;
    std::string& name = words[first];
    if (form == MappingForm::Default) {
        if (name.compare(0, 3, "tty") != 0) {
            why = SkipReason::NotTtyName;
            return false;
        }
        if (name.size() + 5 > kMaxDevicePath) {  // counted as "/dev/" and the name
            why = SkipReason::DevicePathTooLong;
            return false;
        }
    } else if (name.size() > kMaxDevicePath) {
        why = SkipReason::DevicePathTooLong;
        return false;
    }
    const std::string& address = words[first + 1];
    uint32_t ip = resolve(address.c_str());
    if (ip == kBadAddress) {
        why = SkipReason::BadAddress;
        return false;
    }
    int port = 0;
    if (!leadingInt(words[first + 2], port) || port < 1 || port > 9999) {
        why = SkipReason::BadPort;
        return false;
    }
    if (port <= 16) port += 949;  // a serial-port number on the device
    row.name = std::move(name);
    row.address = address;
    row.ip = ip;
    row.tcpPort = port;
    row.sslMode = ssl;
    return true;
}

inline bool isBlank(std::string_view s) {
    for (char c : s)
        if (!isSpace(c)) return false;
    return true;
}

}  // namespace mapping_detail

// Reads `text` as ulbard does: pieces of at most 159 bytes (a NUL ends a
// piece's text), four fields (five in the user-defined form) separated by any
// white space, at most 256 entries.
inline MappingTable parseMappingTable(std::string_view text, MappingForm form,
                                      AddressResolver resolve = lib_name2ip) {
    MappingTable table;
    int line = 1;
    while (!text.empty()) {
        size_t len = text.find('\n');
        len = len == std::string_view::npos ? text.size() : len + 1;
        if (len > kMappingLinePiece) len = kMappingLinePiece;
        std::string_view piece = text.substr(0, len);
        text.remove_prefix(len);
        const int pieceLine = line;
        if (piece.back() == '\n') ++line;
        piece = piece.substr(0, piece.find('\0'));

        std::string_view shown = piece;
        while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.remove_suffix(1);
        std::string_view header(kMappingFileHeader);
        header.remove_suffix(1);
        if (mapping_detail::isBlank(piece) || shown == header)
            continue;
        if (static_cast<int>(table.rows.size()) == kMaxMappingRows) {
            table.skipped.push_back({pieceLine, SkipReason::PastRowLimit, std::string(shown)});
            continue;
        }
        MappingRow row;
        SkipReason why;
        if (mapping_detail::parsePiece(piece, form, resolve, row, why)) {
            row.line = pieceLine;
            table.rows.push_back(std::move(row));
        } else {
            table.skipped.push_back({pieceLine, why, std::string(shown)});
        }
    }
    return table;
}

}  // namespace corvane
