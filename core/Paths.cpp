#include "Paths.h"

#include "install_paths.h"

namespace corvane {

std::string corvaneHome() { return corvaneHomeSetting(); }
std::string devDir() { return devDirSetting(); }
std::string configFilePath() { return corvaneHome() + "/tolvattyd.cf"; }
std::string ulbardPath() { return corvaneHome() + "/ulbard"; }
std::string localCertDir() { return corvaneHome() + "/local_cert/"; }
std::string localKeyPath() { return localCertDir() + "local_key.pem"; }
std::string localCertPath() { return localCertDir() + "local_cert.pem"; }
std::string trustDir() { return corvaneHome() + "/certificate/"; }

}  // namespace corvane
