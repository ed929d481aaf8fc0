// Where the installed files live. CORVANE_HOME moves the install directory,
// CORVANE_DEV_DIR the directory where the TTY names are published; without
// them a user who cannot write the shared install directory works in a home
// of their own (see install_paths.h).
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
std::string homeLockPath();               // <home>/.lock

// The installed daemon a per-user home links to: $CORVANE_DAEMON (a test
// build names its own), else <default install directory>/ulbard.
std::string installedDaemonPath();

// True when this user works in a home of their own rather than the shared
// install directory.
bool usesPerUserHome();

// Makes the home directory when missing and, for a per-user home, its log/,
// the TTY directory and the link "ulbard" to the installed daemon. False
// (logged) when the home cannot be made.
bool prepareHome();

}  // namespace corvane
