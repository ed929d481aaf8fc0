/*
 * Checks a user's key and certificate as a pair and installs them as the local identity. The key
 * is written first and the certificate second, and the old key is read beforehand so it can be put
 * back.
 */
#include "security/LocalIdentity.h"

#include <openssl/err.h>

#include <string>

#include "AppLog.h"
#include "FileUtil.h"
#include "Paths.h"
#include "UiHelpers.h"
#include "security/Secure.h"

namespace corvane {
namespace {

constexpr size_t kMaxKeyFile = 1024 * 1024;

}  // namespace

IdentityPairCheck checkIdentityPair(EVP_PKEY* key, X509* cert) {
    IdentityPairCheck check;
    check.keyValid = isValidPrivateKey(key);
    check.certificateValid = isValidCertificate(cert);
    // Fit is tested only once both parts pass alone; the error the failed check queues is cleared.
    if (check.importable() && X509_check_private_key(cert, key) != 1) {
        ERR_clear_error();
        check = {false, false, true};
    }
    return check;
}

IdentityImportResult importLocalIdentity(EVP_PKEY* key, X509* cert) {
    std::string previousKey;
    // Any read result other than Ok counts as no previous key.
    const bool hadKey = readWholeFile(localKeyPath(), kMaxKeyFile, previousKey) == ReadResult::Ok;
    if (savePrivateKey(key) != 0) return IdentityImportResult::KeyNotWritten;
    if (saveCertificate(cert) == 0) return IdentityImportResult::Imported;

    // The new key without its certificate would break every TLS port: back
    // to the key that fits the certificate still on disk.
    std::string error;
    if (!hadKey) {
        // With no earlier key the new one is removed, so ensureLocalIdentity will later make a
        // fresh key and certificate.
        deleteFile(localKeyPath());
    } else if (writeFileAtomically(localKeyPath(), previousKey, 0600, error) != WriteResult::Ok) {
        logLine(strprintf("importLocalIdentity(): Error restoring the previous private key: %s", error.c_str()),
                LogLevel::Error);
    }
    return IdentityImportResult::CertificateNotWritten;
}

}  // namespace corvane
