/*
 * Sends each diagnostic line to one installed sink, or to the system log when none is installed,
 * with setLogSink and logLine sharing one mutex. logLine holds that mutex while the sink runs and
 * std::mutex is not recursive, so a sink must not log through logLine itself.
 */
#include "AppLog.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace corvane {
namespace {

std::mutex sinkMutex;
LogSink currentSink;

}  // namespace

void writeToSystemLog(LogLevel level, const std::string& text) {
    static std::once_flag opened;
    // openlog runs only on the first call, even with several threads logging at once.
    std::call_once(opened, [] { openlog("Corvane", LOG_PID, LOG_USER); });
    syslog(level == LogLevel::Error ? LOG_ERR : LOG_INFO, "%s", text.c_str());
}

LogSink setLogSink(LogSink sink) {
    std::lock_guard lock(sinkMutex);
    LogSink previous = std::move(currentSink);
    currentSink = std::move(sink);
    return previous;
}

void logLine(const std::string& text, LogLevel level) {
    std::lock_guard lock(sinkMutex);
    if (currentSink)
        currentSink(level, text);
    else
        writeToSystemLog(level, text);
}

void logBracketed(LogLevel level, const char* unit, const char* routine, int line,
                  const std::string& text) {
    logLine(strprintf("[%s][%s][%d][%s]: ", unit, routine, line,
                      level == LogLevel::Error ? "ERROR" : "INFO") + text,
            level);
}

std::string strprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass uses a copy of the arguments, because a va_list that has been used cannot be
    // read again, and only measures the length. The second pass writes into a buffer one byte
    // larger, to leave room for the terminator. A length of zero or an error gives an empty
    // string.
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, args);
        out.assign(buf.data(), static_cast<size_t>(n));
    }
    va_end(args);
    return out;
}

}  // namespace corvane
