// Shared validators, the SSL mode texts and small file helpers.
#pragma once

#include <string>

namespace corvane {

bool isValidTtyName(const std::string& text);
bool isValidIpAddress(const std::string& text);
bool isValidPort(const std::string& text);
bool isValidSslMode(const std::string& text);

// "Unencrypted", "Encrypted", "Encrypted & Authenticated"; "" for any other mode.
std::string sslModeText(int mode);

// 0 present, 1 directory missing, 2 file missing. An empty name tests the
// directory alone.
int checkFilePresence(const std::string& directory, const std::string& name);
// Creates the directory with its parents; logs a failure and returns true.
bool createDirectory(const std::string& path);
bool deleteFile(const std::string& path);

// True when something exists at the path, following links.
bool pathExists(const std::string& path);

}  // namespace corvane
