/*
 * Provides a capped whole-file read that opens only regular files, and a write that fills a
 * temporary file beside the target and renames it over the target. copyFileAtomically combines the
 * two, and errno or the error string tells why a step failed.
 */
#include "FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unique_fd.h"

namespace corvane {

ReadResult readWholeFile(const std::string& path, size_t maxSize, std::string& out) {
    // Nothing but a regular file is opened (a FIFO or a device would block or
    // never end), and the open never waits, in case one is swapped in between.
    struct stat st;
    auto notRegular = [&st] {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return ReadResult::Error;
    };
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Error;
    if (!S_ISREG(st.st_mode)) return notRegular();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return errno == ENOENT ? ReadResult::Missing : ReadResult::Error;
    // The second check looks at the object actually opened, in case a different file was put at
    // the path after stat.
    if (::fstat(fd.get(), &st) != 0) return ReadResult::Error;
    if (!S_ISREG(st.st_mode)) return notRegular();
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ReadResult::Error;
        if (n == 0) return ReadResult::Ok;
        // The size cap is checked before each append. On TooLarge, `out` keeps what was read
        // before the limit.
        if (out.size() + static_cast<size_t>(n) > maxSize) return ReadResult::TooLarge;
        out.append(buf, static_cast<size_t>(n));
    }
}

WriteResult writeFileAtomically(const std::string& path, const std::string& content, mode_t mode,
                                std::string& error) {
    std::string tmpPath = path + ".XXXXXX";
    UniqueFd fd(::mkostemp(tmpPath.data(), O_CLOEXEC));
    if (!fd) {
        error = std::strerror(errno);
        return WriteResult::OpenFailed;
    }
    size_t done = 0;
    // mkostemp creates the file with owner-only permissions, so the requested mode is applied
    // here, before any content is written.
    bool ok = ::fchmod(fd.get(), mode) == 0;
    while (ok && done < content.size()) {
        ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 counts as a failure, because retrying it could loop forever.
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd.get()) == 0;
    // close runs even after an earlier failure, since it stands on the left of the &&. Its result
    // counts, because close can report a write error.
    ok = fd.close() == 0 && ok;
    ok = ok && ::rename(tmpPath.c_str(), path.c_str()) == 0;
    if (!ok) {
        error = std::strerror(errno);
        ::unlink(tmpPath.c_str());
        return WriteResult::WriteFailed;
    }
    return WriteResult::Ok;
}

CopyResult copyFileAtomically(const std::string& from, const std::string& to, size_t maxSize, mode_t mode,
                              std::string& error) {
    std::string content;
    ReadResult read = readWholeFile(from, maxSize, content);
    if (read != ReadResult::Ok) {
        error = read == ReadResult::TooLarge ? "file too large" : std::strerror(errno);
        return CopyResult::ReadFailed;
    }
    return writeFileAtomically(to, content, mode, error) == WriteResult::Ok ? CopyResult::Ok
                                                                            : CopyResult::WriteFailed;
}

// With no slash, npos + 1 wraps to 0 and the whole path is returned. A path that ends in a slash
// gives an empty name.
std::string fileNameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace corvane
