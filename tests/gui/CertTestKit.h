// Keys and certificates for the certificate window's tests, made with
// OpenSSL in the test itself so each test chooses names and stored times.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QApplication>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "security/Secure.h"

namespace corvane::test {

using NameEntries = std::vector<std::pair<std::string, std::string>>;

inline PrivateKey newKey() { return PrivateKey(EVP_EC_gen("P-256")); }

struct CertFields {
    NameEntries subject{{"CN", "device"}};
    const char* notBefore = "240301120000Z";    // UTCTime (13 characters) or
    const char* notAfter = "20440301120000Z";   // GeneralizedTime (15)
};

// A certificate for `key`, signed by `signer` (itself when none) whose name
// becomes the issuer.
inline Certificate makeCert(EVP_PKEY* key, const CertFields& fields, EVP_PKEY* signerKey = nullptr,
                            X509* signer = nullptr) {
    Certificate cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), fields.notBefore);
    ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), fields.notAfter);
    X509_NAME* name = X509_get_subject_name(cert.get());
    for (const auto& [field, value] : fields.subject)
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), signer ? X509_get_subject_name(signer) : name);
    X509_set_pubkey(cert.get(), key);
    X509_sign(cert.get(), signerKey ? signerKey : key, EVP_sha256());
    return cert;
}

// Writes the given key and/or certificate as PEM (key first); a pass phrase
// encrypts the key.
inline bool writePem(const std::string& path, EVP_PKEY* key, X509* cert, const char* passphrase = nullptr) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = true;
    if (key != nullptr) {
        const EVP_CIPHER* cipher = passphrase ? EVP_aes_128_cbc() : nullptr;
        ok = PEM_write_PrivateKey(f, key, cipher, reinterpret_cast<unsigned char*>(const_cast<char*>(passphrase)),
                                  passphrase ? static_cast<int>(std::strlen(passphrase)) : 0, nullptr, nullptr) == 1;
    }
    if (ok && cert != nullptr) ok = PEM_write_X509(f, cert) == 1;
    return std::fclose(f) == 0 && ok;
}

// A self-signed certificate file for a fresh key; the key is returned.
inline PrivateKey writeSelfSigned(const std::string& path, const CertFields& fields = {}) {
    PrivateKey key = newKey();
    Certificate cert = makeCert(key.get(), fields);
    writePem(path, nullptr, cert.get());
    return key;
}

}  // namespace corvane::test

// gtest with a QApplication on the offscreen platform.
#define CORVANE_GUI_GTEST_MAIN                                      \
    int main(int argc, char** argv) {                               \
        qputenv("QT_QPA_PLATFORM", "offscreen");                    \
        QApplication app(argc, argv);                               \
        QApplication::setQuitOnLastWindowClosed(false);             \
        ::testing::InitGoogleTest(&argc, argv);                     \
        return RUN_ALL_TESTS();                                     \
    }
