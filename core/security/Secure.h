// The local TLS identity (private key and self-signed certificate) and the
// hash-linked trust directory that the daemon reads.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "openssl_ptr.h"

#include <optional>
#include <string>

namespace corvane {

using PrivateKey = OsslPtr<EVP_PKEY>;
using Certificate = OsslPtr<X509>;

// Creates the credentials and trust directories and the identity when missing.
void prepareLocalCredentials();
// Makes a new key (and a certificate for it) when the key file is missing, or a
// new certificate from the existing key when only the certificate is missing.
void ensureLocalIdentity();

int generatePrivateKey();                 // 0 or the failing step 1-5
int generateCertificate(EVP_PKEY* key);   // 0 or the failing step 1-4
int savePrivateKey(EVP_PKEY* key);        // 0, 1 open failed, 2 write failed
int saveCertificate(X509* cert);          // 0, 1 open failed, 2 write failed

// The first private key (of any type) or certificate in a PEM file. Keys
// protected by a pass phrase are not read; nothing ever prompts for one.
PrivateKey readPrivateKey(const std::string& path);
Certificate readCertificate(const std::string& path);

bool isValidPrivateKey(EVP_PKEY* key);
// True when the certificate verifies against itself alone, at the current time.
bool isValidCertificate(X509* cert);

// The subject-name hash as eight lowercase hex digits.
std::optional<std::string> getCertificateHash(X509* cert);
// Links {hash}.{n} -> path in the certificate's directory, n the lowest
// suffix that does not resolve to a file. 0 or the failing step 1-4.
int rehashCertificate(const std::string& path);

std::string getSubjectString(X509* cert);
std::string getIssuerString(X509* cert);
// "/C=CA/O=TOLVA/CN=x" -> "C=CA, O=TOLVA, CN=x"
std::string formatNameLine(const std::string& oneLine);

}  // namespace corvane
