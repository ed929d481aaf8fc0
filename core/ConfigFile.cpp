/*
 * Reads the mapping table and writes it back. readTableText reads the whole file under a size cap,
 * decodes each line-feed line from UTF-8 and splits it into sub-lines and blank-separated fields,
 * and keeps the rows that pass the field validators. The other readers build on its result:
 * tableRows flattens the rows and linesLostOnRewrite finds lines a rewrite would drop.
 * getTtyConfig holds the home lock across the read and the optional rewrite, so no other holder
 * can change the file in between. saveConfigWithTtyPortArray writes the header and sorted,
 * tab-separated rows in one atomic replace.
 */
#include "ConfigFile.h"

#include <algorithm>
#include <optional>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "AppLog.h"
#include "HomeLock.h"
#include "FileUtil.h"
#include "Paths.h"
#include "UiHelpers.h"
#include "mapping_table.h"

namespace corvane {
namespace {

// A mapping table is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxConfigSize = 16 * 1024 * 1024;

bool isNewline(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isBlank(char32_t c) {
    return c == ' ' || c == '\t' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes UTF-8; false on any malformed sequence.
bool decodeUtf8(const std::string& in, std::u32string& out) {
    size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        // The number of continuation bytes comes from the lead byte's high bits; a stray
        // continuation byte or any invalid lead byte gives -1.
        int extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : -1;
        // A sequence cut off by the end of the input is rejected as well: all of its continuation
        // bytes must lie before in.size().
        if (extra < 0 || i + static_cast<size_t>(extra) >= in.size()) return false;
        char32_t cp = extra == 0 ? c : (c & (0x3F >> extra));
        for (int k = 1; k <= extra; ++k) {
            unsigned char cc = static_cast<unsigned char>(in[i + static_cast<size_t>(k)]);
            if ((cc >> 6) != 0x2) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // These are the smallest code points each sequence length may encode. A longer encoding of
        // a smaller value (overlong), a value above U+10FFFF and a surrogate are all rejected.
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

// Pieces are compared with ASCII-only validators, so any other code point
// simply makes them fail; it is kept as a marker character.
std::string narrow(const std::u32string& piece) {
    std::string out;
    for (char32_t c : piece) out.push_back(c < 0x80 ? static_cast<char>(c) : '\x7f');
    return out;
}

std::vector<std::string> splitFields(const std::u32string& line) {
    std::vector<std::string> pieces;
    std::u32string current;
    for (char32_t c : line) {
        if (isBlank(c)) {
            if (!current.empty()) pieces.push_back(narrow(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) pieces.push_back(narrow(current));
    return pieces;
}

std::vector<std::u32string> splitLines(const std::u32string& text) {
    // The result starts with one empty line, so text without a separator yields one piece. Two
    // separators in a row yield an empty piece, which parseRow rejects because it has no fields.
    std::vector<std::u32string> lines(1);
    for (char32_t c : text) {
        if (isNewline(c))
            lines.emplace_back();
        else
            lines.back().push_back(c);
    }
    return lines;
}

// The row of one logical line, if the reader takes one; `missingSsl` is set
// for a row without its SSL field (it counts as mode 0).
std::optional<TtyPortItem> parseRow(const std::u32string& line, bool& missingSsl) {
    std::vector<std::string> pieces = splitFields(line);
    // A first field that is not a valid TTY name drops the row without a log line. Only a row with
    // a valid name but too few fields is reported.
    if (pieces.empty() || !isValidTtyName(pieces[0])) return std::nullopt;
    if (pieces.size() < 2) {
        logLine("getTtyConfig(): There's no index 1 object in componentsList");
        return std::nullopt;
    }
    if (!isValidIpAddress(pieces[1])) return std::nullopt;
    if (pieces.size() < 3) {
        logLine("getTtyConfig(): There's no index 2 object in componentsList");
        return std::nullopt;
    }
    if (!isValidPort(pieces[2])) return std::nullopt;
    // A row with no fourth field still counts, with SSL mode 0. Only a fourth field that is
    // present but invalid rejects the row.
    std::string ssl = "0";
    if (pieces.size() < 4) {
        logLine("getTtyConfig(): There's no index 3 object in componentsList");
        missingSsl = true;
    } else if (isValidSslMode(pieces[3])) {
        ssl = pieces[3];
    } else {
        return std::nullopt;
    }
    return TtyPortItem{pieces[0], pieces[1], std::atoi(pieces[2].c_str()), std::atoi(ssl.c_str())};
}

bool isBlankLine(const std::u32string& line) {
    return std::all_of(line.begin(), line.end(), [](char32_t c) { return isBlank(c) || isNewline(c); });
}

}  // namespace

TableText readTableText(std::string* rawOut) {
    TableText table;
    const std::string path = configFilePath();
    std::string scratch;
    // With no caller buffer, the bytes land in a local string that is thrown away on return.
    std::string& raw = rawOut != nullptr ? *rawOut : scratch;
    ReadResult read = readWholeFile(path, kMaxConfigSize, raw);
    if (read == ReadResult::Missing) {
        table.status = ConfigStatus::Missing;
        return table;
    }
    if (read != ReadResult::Ok) {
        logLine(strprintf("getTtyConfig(): cannot read \"%s\": %s", path.c_str(),
                          read == ReadResult::TooLarge ? "file too large"
                          : errno == EINVAL                ? "not a regular file"
                                                           : std::strerror(errno)),
                LogLevel::Error);
        table.status = ConfigStatus::Unreadable;
        return table;
    }
    // Lines are numbered by their line feeds, as an editor (and the daemon)
    // counts them; the other separators this reader accepts split a line further.
    size_t start = 0;
    // A file that ends in a line feed gives no empty last line. An empty file gives status Ok with
    // no lines.
    for (int number = 1; start < raw.size(); ++number) {
        size_t end = raw.find('\n', start);
        if (end == std::string::npos) end = raw.size();
        TableLine line;
        line.number = number;
        line.text = raw.substr(start, end - start);
        std::u32string text;
        // One undecodable line makes the whole file Unreadable, and the lines already read are
        // discarded so callers see none.
        if (!decodeUtf8(line.text, text)) {
            logLine(strprintf("getTtyConfig(): \"%s\" is not UTF-8 text", path.c_str()), LogLevel::Error);
            table.status = ConfigStatus::Unreadable;
            table.lines.clear();
            return table;
        }
        // The header constant is compared with the line's own line feed put back. A line that is
        // empty or holds only blanks also counts as plain.
        line.plain = isBlankLine(text) || line.text + "\n" == kMappingFileHeader;
        // Every sub-line adds its rows to this line, and any sub-line that lacks SSL sets
        // missingSsl. The flag is never cleared again within the line.
        for (const std::u32string& piece : splitLines(text))
            if (auto row = parseRow(piece, line.missingSsl)) line.rows.push_back(*row);
        table.lines.push_back(std::move(line));
        start = end + 1;
    }
    return table;
}

std::vector<TtyPortItem> tableRows(const TableText& table) {
    std::vector<TtyPortItem> rows;
    for (const TableLine& line : table.lines) rows.insert(rows.end(), line.rows.begin(), line.rows.end());
    return rows;
}

std::vector<TableLine> linesLostOnRewrite(const TableText& table) {
    std::vector<TableLine> lost;
    for (const TableLine& line : table.lines)
        if (!line.plain && line.rows.empty()) lost.push_back(line);
    return lost;
}

std::vector<TtyPortItem> readTtyConfig(ConfigStatus* status) {
    TableText table = readTableText();
    if (status != nullptr) *status = table.status;
    return tableRows(table);
}

std::vector<TtyPortItem> getTtyConfig(ConfigStatus* status) {
    // The lock stays held until return, so the rewrite below is based on exactly the text just
    // read.
    HomeLock lock;
    TableText table = readTableText();
    if (status != nullptr) *status = table.status;
    std::vector<TtyPortItem> rows = tableRows(table);
    const bool missingSsl = std::any_of(table.lines.begin(), table.lines.end(),
                                        [](const TableLine& line) { return line.missingSsl; });
    // Writing the full form back must not lose a line that only the daemon
    // (or a person) reads.
    if (missingSsl && linesLostOnRewrite(table).empty()) saveConfigWithTtyPortArray(rows);
    return rows;
}

bool saveConfigWithTtyPortArray(const std::vector<TtyPortItem>& rows) {
    std::vector<TtyPortItem> sorted = rows;
    // The stable sort keeps rows with equal names in the order the caller gave them.
    std::stable_sort(sorted.begin(), sorted.end(), [](const TtyPortItem& a, const TtyPortItem& b) {
        return compareTtyName(a, b) == SortOrder::Ascending;
    });
    std::string text = kMappingFileHeader;
    for (const TtyPortItem& row : sorted)
        text += strprintf("%s\t%s\t%d\t%d\n", row.ttyName.c_str(), row.ttyIp.c_str(), row.ttyPort,
                          row.ttySSL);
    std::string error;
    // Each line is written as name, address, port and SSL mode separated by tabs. The temporary
    // file replaces the table only after it is complete, so a failure leaves the old table in
    // place.
    if (writeFileAtomically(configFilePath(), text, 0644, error) != WriteResult::Ok) {
        logLine("Error\n", LogLevel::Error);
        logLine(strprintf("error creating directory: %s", error.c_str()), LogLevel::Error);
        return false;
    }
    return true;
}

}  // namespace corvane
