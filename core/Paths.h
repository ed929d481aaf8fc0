// Where the installed files live. CORVANE_HOME moves the install directory,
// CORVANE_DEV_DIR the directory where the TTY names are published.
#pragma once

#include <string>

namespace corvane {

std::string corvaneHome();                // no trailing slash
std::string devDir();                     // no trailing slash
std::string configFilePath();             // <home>/tolvattyd.cf
std::string ulbardPath();                 // <home>/ulbard
std::string localCertDir();               // <home>/local_cert/
std::string localKeyPath();               // <home>/local_cert/local_key.pem
std::string localCertPath();              // <home>/local_cert/local_cert.pem
std::string trustDir();                   // <home>/certificate/

}  // namespace corvane
