// Replacing the local identity by a key and certificate of the user's own:
// the checks a pair must pass, and writing it so the two files always match.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace corvane {

struct IdentityPairCheck {
    bool keyValid = false;
    bool certificateValid = false;
    bool mismatched = false;  // both passed alone, but the key does not fit the certificate
    bool importable() const { return keyValid && certificateValid; }
};

// Each part passes its own check (a missing one fails); when both pass they
// must belong together, or both count as failed.
IdentityPairCheck checkIdentityPair(EVP_PKEY* key, X509* cert);

enum class IdentityImportResult { Imported, KeyNotWritten, CertificateNotWritten };

// Writes `key` and `cert` as local_key.pem and local_cert.pem. Each file is
// replaced atomically, never removed first; when the certificate cannot be
// written the previous key is put back, so a failure leaves the old identity.
IdentityImportResult importLocalIdentity(EVP_PKEY* key, X509* cert);

}  // namespace corvane
