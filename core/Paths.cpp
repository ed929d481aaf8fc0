/*
 * Derives every file location from the home setting. Through prepareHome, it also builds the
 * directories and the daemon link that a per-user home needs before the daemon can be launched
 * from it.
 */
#include "Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "AppLog.h"
#include "install_paths.h"

namespace corvane {
namespace {

constexpr const char* kUnit = "Paths";

// create_directories reports no error when the directory already exists, so a home that is already
// present passes.
bool makeDirectory(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (!ec) return true;
    CORVANE_LOG_ERROR(kUnit, strprintf("Cannot create \"%s\": %s", path.c_str(), ec.message().c_str()));
    return false;
}

}  // namespace

std::string corvaneHome() { return corvaneHomeSetting(); }
std::string devDir() { return devDirSetting(); }
std::string configFilePath() { return corvaneHome() + "/tolvattyd.cf"; }
std::string ulbardPath() { return corvaneHome() + "/ulbard"; }
std::string localCertDir() { return corvaneHome() + "/local_cert/"; }
std::string localKeyPath() { return localCertDir() + "local_key.pem"; }
std::string localCertPath() { return localCertDir() + "local_cert.pem"; }
std::string trustDir() { return corvaneHome() + "/certificate/"; }
std::string homeLockPath() { return corvaneHome() + "/.lock"; }

std::string installedDaemonPath() {
    const std::string named = absoluteSetting("CORVANE_DAEMON");
    return named.empty() ? std::string(CORVANE_DEFAULT_HOME) + "/ulbard" : named;
}

bool usesPerUserHome() { return !usesSharedInstall(); }

bool prepareHome() {
    if (!makeDirectory(corvaneHome())) return false;
    // The shared install directory gets nothing beyond its own directory.
    if (!usesPerUserHome()) return true;
    // When log/ cannot be made, the && skips the TTY directory; the link is still attempted either
    // way.
    bool ok = makeDirectory(corvaneHome() + "/log") && makeDirectory(devDir());
    struct stat st;
    const std::string link = ulbardPath(), target = installedDaemonPath();
    // lstat does not follow links, so any existing entry, including a dangling link or a real
    // file, is left as it is; only a missing name gets the link.
    if (::lstat(link.c_str(), &st) != 0) {
        if (::symlink(target.c_str(), link.c_str()) == 0) {
            CORVANE_LOG_INFO(kUnit, strprintf("Linked \"%s\" to \"%s\"", link.c_str(), target.c_str()));
        } else {
            CORVANE_LOG_ERROR(kUnit, strprintf("Cannot link \"%s\" to \"%s\": %s", link.c_str(), target.c_str(),
                                               std::strerror(errno)));
            ok = false;
        }
    }
    return ok;
}

}  // namespace corvane
