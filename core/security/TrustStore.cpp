/*
 * Maintains the trust directory. Listing it summarises each .pem certificate and clears out hash
 * links whose target is gone. Adding a certificate checks it, copies it in atomically under its
 * own file name, and only then links it by subject-name hash. Removal deletes the named file
 * alone; its hash link is cleared as dangling by the next listing.
 */
#include "security/TrustStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "AppLog.h"
#include "FileUtil.h"
#include "Paths.h"
#include "UiHelpers.h"
#include "security/Secure.h"

namespace corvane {
namespace {

constexpr const char* kUnit = "TrustStore";
constexpr size_t kMaxCertificateFile = 1024 * 1024;

// Hash links are named {hash}.{digits} (or have no extension at all).
bool looksLikeLink(const std::filesystem::path& name) {
    // For "1a2b3c4d.0" the extension is ".0". The loop skips the dot and needs only digits after
    // it, so "x.pem" fails and a name without an extension passes.
    const std::string ext = name.extension().string();
    for (size_t i = 1; i < ext.size(); ++i)
        if (ext[i] < '0' || ext[i] > '9') return false;
    return true;
}

void removeIfDangling(const std::string& path) {
    struct stat st;
    // lstat examines the link itself, not its target.
    if (::lstat(path.c_str(), &st) != 0) {
        logLine(strprintf("refreshTrustStore(): Error getting attributes of file \"%s\": %s", path.c_str(),
                          std::strerror(errno)),
                LogLevel::Error);
        return;
    }
    // Regular files and links that still resolve are kept.
    if (!S_ISLNK(st.st_mode) || pathExists(path)) return;
    if (::unlink(path.c_str()) == 0)
        logLine(strprintf("refreshTrustStore(): Removing broken symlink \"%s\" success", path.c_str()));
    else
        logLine(strprintf("refreshTrustStore(): Error removing broken symlink \"%s\": %s", path.c_str(),
                          std::strerror(errno)),
                LogLevel::Error);
}

}  // namespace

std::vector<CertificateInfo> refreshTrustStore() {
    std::vector<CertificateInfo> list;
    std::error_code ec;
    // The error_code form turns a missing or unreadable directory into a logged, empty list.
    std::filesystem::directory_iterator it(trustDir(), ec);
    if (ec) {
        logLine(strprintf("Error while fetching contents of directory: %s", ec.message().c_str()),
                LogLevel::Error);
        return list;
    }
    for (const auto& entry : it) {
        const std::filesystem::path& path = entry.path();
        // A .pem file that cannot be read is left out. Hash links have digit extensions, so they
        // are never listed twice.
        if (path.extension() == ".pem") {
            if (auto info = extractCertInfoAtPath(path.string())) list.push_back(*info);
        } else if (looksLikeLink(path.filename())) {
            removeIfDangling(path.string());
        }
    }
    return list;
}

TrustCheck checkTrustCandidate(const std::string& path, bool replace) {
    Certificate cert = readCertificate(path);
    if (!cert) return TrustCheck::Unreadable;
    if (!isValidCertificate(cert.get())) return TrustCheck::Invalid;
    // Only checked when not replacing, after the file has proven readable and valid, by its file
    // name in the trust directory.
    if (!replace && checkFilePresence(trustDir(), fileNameOf(path)) == 0) return TrustCheck::Exists;
    return TrustCheck::Ok;
}

TrustAddResult addTrustedCertificate(const std::string& path, bool replace) {
    const std::string name = fileNameOf(path);
    switch (checkTrustCandidate(path, replace)) {
        case TrustCheck::Unreadable:
        case TrustCheck::Invalid:
            CORVANE_LOG_ERROR(kUnit, strprintf("The file \"%s\" is an invalid certificate", name.c_str()));
            return TrustAddResult::Invalid;
        case TrustCheck::Exists: return TrustAddResult::Exists;
        case TrustCheck::Ok: break;
    }
    const std::string target = trustDir() + name;
    std::string error;
    // The copy is atomic, so a replacement overwrites the old file in one step.
    if (copyFileAtomically(path, target, kMaxCertificateFile, 0644, error) != CopyResult::Ok) {
        CORVANE_LOG_ERROR(kUnit, strprintf("Certificate \"%s\" imported failed: %s", name.c_str(), error.c_str()));
        return TrustAddResult::CopyFailed;
    }
    CORVANE_LOG_INFO(kUnit, strprintf("Certificate \"%s\" imported successfully", name.c_str()));
    // The link is made for the copy inside the trust directory, not the source; a failed rehash
    // leaves the copy in place.
    if (rehashCertificate(target) != 0) {
        CORVANE_LOG_ERROR(kUnit, strprintf("Certificate \"%s\" rehashed failed", name.c_str()));
        return TrustAddResult::RehashFailed;
    }
    CORVANE_LOG_INFO(kUnit, strprintf("Certificate \"%s\" rehashed successfully", name.c_str()));
    return TrustAddResult::Added;
}

bool isPemFileName(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".pem") == 0;
}

bool isTrustedCertificateName(const std::string& name) {
    struct stat st;
    // Refusing "/" keeps to entries directly in the trust directory; lstat with S_ISREG keeps a
    // symlink named *.pem from counting.
    return name.find('/') == std::string::npos && isPemFileName(name) &&
           ::lstat((trustDir() + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool removeTrustedCertificate(const std::string& fileName) {
    if (deleteFile(trustDir() + fileName)) {
        CORVANE_LOG_INFO(kUnit, strprintf("Certificate \"%s\" deleted successfully", fileName.c_str()));
        return true;
    }
    CORVANE_LOG_ERROR(kUnit, strprintf("Certificate \"%s\" deleted failed", fileName.c_str()));
    return false;
}

}  // namespace corvane
