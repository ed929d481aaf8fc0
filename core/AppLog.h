// The application's diagnostic lines. They go to the system log (ident
// "Corvane") unless a test or a front end installs its own sink.
#pragma once

#include <functional>
#include <string>

namespace corvane {

enum class LogLevel { Info, Error };

using LogSink = std::function<void(LogLevel, const std::string&)>;

// Installs `sink` (an empty one restores the system log) and returns the
// previous sink.
LogSink setLogSink(LogSink sink);

// The default sink: the system log with ident "Corvane".
void writeToSystemLog(LogLevel level, const std::string& text);

// A line of the form "[unit][routine][line][INFO]: text" (or ERROR).
void logBracketed(LogLevel level, const char* unit, const char* routine, int line,
                  const std::string& text);

// A plain line, e.g. "getTtyConfig(): ..." or a bare message.
void logLine(const std::string& text, LogLevel level = LogLevel::Info);

// printf-style formatting into a std::string.
std::string strprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace corvane

#define CORVANE_LOG_INFO(unit, text) \
    ::corvane::logBracketed(::corvane::LogLevel::Info, unit, __func__, __LINE__, text)
#define CORVANE_LOG_ERROR(unit, text) \
    ::corvane::logBracketed(::corvane::LogLevel::Error, unit, __func__, __LINE__, text)
