// The trusted device certificates: .pem files in the trust directory, each
// found by OpenSSL through {hash}.{n} links.
#pragma once

#include <string>
#include <vector>

#include "security/CertificateInfo.h"

namespace corvane {

// The certificate files of the trust directory in listing order, after
// removing the hash links whose target has gone.
std::vector<CertificateInfo> refreshTrustStore();

enum class TrustCheck { Ok, Unreadable, Invalid, Exists };

// Whether the certificate file at `path` may be added: readable, valid, and
// (unless `replace`) no trusted file of its name yet. Copies nothing.
TrustCheck checkTrustCandidate(const std::string& path, bool replace);

enum class TrustAddResult { Added, Invalid, Exists, CopyFailed, RehashFailed };

// Copies a valid certificate file into the trust directory under its own
// name and links it by hash. An existing file of that name is replaced only
// when `replace` is set.
TrustAddResult addTrustedCertificate(const std::string& path, bool replace);

// A file name with something before its ".pem".
bool isPemFileName(const std::string& name);

// True when `name` is a plain ".pem" file name (no directory part) of a
// regular file in the trust directory: one that removeTrustedCertificate may
// remove.
bool isTrustedCertificateName(const std::string& name);

// Removes a certificate file from the trust directory; its links go at the
// next refresh.
bool removeTrustedCertificate(const std::string& fileName);

}  // namespace corvane
