// Whole-file reads with a size cap, and atomic replacement of a file.
#pragma once

#include <sys/types.h>

#include <string>

namespace corvane {

enum class ReadResult { Ok, Missing, Error, TooLarge };

// Reads the regular file at `path` into `out`, without ever blocking on a
// FIFO or device (those are refused); errno tells why on Error.
ReadResult readWholeFile(const std::string& path, size_t maxSize, std::string& out);

enum class WriteResult { Ok, OpenFailed, WriteFailed };

// Writes `content` to a temporary file beside `path` with `mode`, then renames
// it over `path`, so readers see the old or the new file, never a part.
// `error` receives the system's text on failure.
WriteResult writeFileAtomically(const std::string& path, const std::string& content, mode_t mode,
                                std::string& error);

enum class CopyResult { Ok, ReadFailed, WriteFailed };

// Copies the regular file `from` (at most `maxSize` bytes) over `to` the way
// writeFileAtomically writes; `error` receives the reason on failure.
CopyResult copyFileAtomically(const std::string& from, const std::string& to, size_t maxSize, mode_t mode,
                              std::string& error);

// The last component of a path: the file name itself.
std::string fileNameOf(const std::string& path);

}  // namespace corvane
