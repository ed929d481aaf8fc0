/*
 * Validates the text fields of a mapping row (TTY name, IPv4 address, data port, SSL mode) and
 * maps SSL modes to display texts. It also wraps stat, unlink and create_directories with log
 * lines. The numeric validators first require digits only, then convert with an early stop so that
 * long digit strings can't overflow.
 */
#include "UiHelpers.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "AppLog.h"

namespace corvane {
namespace {

bool allDigits(const std::string& text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The value of a digits-only text, or -1 when it exceeds a signed 32-bit
// integer (such a value is never a valid port or mode).
long long digitsValue(const std::string& text) {
    long long value = 0;
    for (char c : text) {
        value = value * 10 + (c - '0');
        // Checking after each digit keeps value below 10 × 2^31 before the next multiply, far
        // inside long long. For example, "99999999999" returns -1 at its tenth digit.
        if (value > 2147483647LL) return -1;
    }
    return value;
}

}  // namespace

bool isValidTtyName(const std::string& text) {
    // Exactly seven characters, "ttys" plus three digits, as in ttys001. Both "ttys1" and
    // "ttys0001" fail.
    return text.size() == 7 && text.compare(0, 4, "ttys") == 0 && allDigits(text.substr(4));
}

bool isValidIpAddress(const std::string& text) {
    in_addr addr{};
    // inet_pton reads only up to the first NUL, so a string with an embedded NUL could pass on its
    // prefix alone; the find rejects it. Only the dotted IPv4 form passes.
    return inet_pton(AF_INET, text.c_str(), &addr) == 1 && text.find('\0') == std::string::npos;
}

bool isValidPort(const std::string& text) {
    if (!allDigits(text)) return false;
    long long value = digitsValue(text);
    return value >= 0 && value < 65536;
}

bool isValidSslMode(const std::string& text) {
    if (!allDigits(text)) return false;
    long long value = digitsValue(text);
    return value >= 0 && value <= 2;
}

std::string sslModeText(int mode) {
    switch (mode) {
        case 0: return "Unencrypted";
        case 1: return "Encrypted";
        case 2: return "Encrypted & Authenticated";
        default: return "";
    }
}

bool pathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

int checkFilePresence(const std::string& directory, const std::string& name) {
    std::string dir = directory;
    // A trailing slash is added, so "/tmp" and "/tmp/" test the same path, and an empty directory
    // tests "/".
    if (dir.empty() || dir.back() != '/') dir += '/';
    if (!pathExists(dir)) {
        logLine(strprintf("The directory: \"%s\" does not exist.", dir.c_str()));
        return 1;
    }
    if (!pathExists(dir + name)) {
        logLine(strprintf("The file: \"%s\" does not exist.", name.c_str()));
        return 2;
    }
    return 0;
}

bool createDirectory(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec)
        logLine(strprintf("The creation of directory failed due to: %s.", ec.message().c_str()),
                LogLevel::Error);
    return true;
}

bool deleteFile(const std::string& path) {
    // errno is read inside the argument list right after unlink fails, before logLine runs.
    if (::unlink(path.c_str()) == 0) {
        logLine(strprintf("File deleted successfully at path: %s", path.c_str()));
        return true;
    }
    logLine(strprintf("Error deleting file at path %s: %s", path.c_str(), std::strerror(errno)),
            LogLevel::Error);
    return false;
}

}  // namespace corvane
