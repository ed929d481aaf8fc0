/*
 * Resolves the program's file paths: each base directory comes from its environment variable when
 * that is set and non-empty, otherwise from a built-in default. The config file, daemon binary,
 * certificate and trust paths are then built under the home directory.
 */
#include "Paths.h"

#include <cstdlib>

namespace corvane {
namespace {

std::string fromEnv(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    std::string path = (value != nullptr && *value != '\0') ? value : fallback;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string corvaneHome() { return fromEnv("CORVANE_HOME", CORVANE_DEFAULT_HOME); }
std::string devDir() { return fromEnv("CORVANE_DEV_DIR", "/dev"); }
std::string configFilePath() { return corvaneHome() + "/tolvattyd.cf"; }
std::string ulbardPath() { return corvaneHome() + "/ulbard"; }
std::string localCertDir() { return corvaneHome() + "/local_cert/"; }
std::string localKeyPath() { return localCertDir() + "local_key.pem"; }
std::string localCertPath() { return localCertDir() + "local_cert.pem"; }
std::string trustDir() { return corvaneHome() + "/certificate/"; }

}  // namespace corvane
