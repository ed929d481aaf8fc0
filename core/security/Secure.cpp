/*
 * Manages the local TLS identity on disk: RSA key generation, a self-signed certificate, PEM
 * reads, atomic PEM writes, self-verification, and the {hash}.{n} links of the trust directory.
 * ensureLocalIdentity drives the usual path: generatePrivateKey saves a key, readPrivateKey loads
 * it back, and generateCertificate signs and saves a certificate for it. Failure paths clear the
 * OpenSSL error queue, and results are small codes naming the failing step.
 */
#include "security/Secure.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "AppLog.h"
#include "FileUtil.h"
#include "Paths.h"
#include "UiHelpers.h"

namespace corvane {
namespace {

constexpr const char* kUnit = "Secure";
// Twenty years of 365 days; notAfter is set this far past the signing time.
constexpr long kValiditySeconds = 630720000L;  // 7,300 days

using Bio = OsslPtr<BIO>;

// Refuses every pass-phrase request, so a protected key is simply not read.
int noPassphrase(char*, int, int, void*) { return -1; }

// Writes the PEM text produced by `write` to `path` atomically with `mode`.
template <typename WriteFn>
int savePem(const std::string& path, mode_t mode, WriteFn write) {
    // The PEM text is built in memory first, so the file is replaced in one atomic write. A failed
    // serialisation reports 2, the same code as a failed file write.
    Bio mem(BIO_new(BIO_s_mem()));
    if (!mem || write(mem.get()) != 1) {
        ERR_clear_error();
        return 2;
    }
    char* data = nullptr;
    // data points into the BIO's own buffer and lives only as long as mem, so it is copied into a
    // string before mem is freed.
    long size = BIO_get_mem_data(mem.get(), &data);
    std::string error;
    switch (writeFileAtomically(path, std::string(data, static_cast<size_t>(size)), mode, error)) {
        case WriteResult::Ok: return 0;
        case WriteResult::OpenFailed: return 1;
        case WriteResult::WriteFailed: return 2;
    }
    return 2;
}

// savePem for an object that may be missing (then 2), with its outcome
// logged as log[code]: saved, open failed, write failed.
template <typename WriteFn>
int savePemLogged(const std::string& path, mode_t mode, bool present, WriteFn write, const char* const (&log)[3]) {
    // code indexes the three-entry log table, so savePem must keep to 0, 1 and 2; a missing object
    // logs the write-failed message.
    int code = present ? savePem(path, mode, write) : 2;
    logLine(log[code], code == 0 ? LogLevel::Info : LogLevel::Error);
    return code;
}

// Reads the first PEM object that `read` accepts from the file at `path`.
template <typename Owned, typename ReadFn>
Owned readPem(const std::string& path, ReadFn read, const char* openError, const char* readError) {
    Bio bio(BIO_new_file(path.c_str(), "r"));
    Owned object;
    if (!bio)
        logLine(openError, LogLevel::Error);
    else if (object.reset(read(bio.get(), nullptr, noPassphrase, nullptr)); !object)
        logLine(readError, LogLevel::Error);
    // Cleared on every path, success included, so no queued error outlives the read.
    ERR_clear_error();
    return object;
}

std::string nameText(const X509_NAME* name) {
    if (name == nullptr) return "";
    // With no buffer given, X509_NAME_oneline allocates the text, freed below;
    // "/C=CA/O=TOLVA/CN=Corvane7" comes back as "C=CA, O=TOLVA, CN=Corvane7".
    char* line = X509_NAME_oneline(name, nullptr, 0);
    if (line == nullptr) return "";
    std::string text = formatNameLine(line);
    OPENSSL_free(line);
    return text;
}

// A checkFilePresence result of 0 means the file is there.
bool identityFileMissing(const char* name) { return checkFilePresence(localCertDir(), name) != 0; }

}  // namespace

void prepareLocalCredentials() {
    if (checkFilePresence(localCertDir(), "") != 0) createDirectory(localCertDir());
    if (checkFilePresence(trustDir(), "") != 0) createDirectory(trustDir());
    ensureLocalIdentity();
}

void ensureLocalIdentity() {
    // If the key is missing, a new key is made and control falls through to a new certificate,
    // even if one exists, since the old certificate cannot fit the new key. If key and certificate
    // are both present, the function returns at once. A key without a certificate gets a
    // certificate for the key on disk.
    if (identityFileMissing("local_key.pem")) {
        generatePrivateKey();
    } else if (!identityFileMissing("local_cert.pem")) {
        return;
    }
    // The key is read back from its file because generatePrivateKey does not hand it out. If
    // generation or the read failed, the key is null and generateCertificate stops at step 2.
    PrivateKey key = readPrivateKey(localKeyPath());
    generateCertificate(key.get());
}

int generatePrivateKey() {
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    int code = 0;
    EVP_PKEY* raw = nullptr;
    if (!ctx) {
        logLine("generatePrivateKey(): Error creating EVP_PKEY_CTX", LogLevel::Error);
        code = 1;
    } else if (EVP_PKEY_keygen_init(ctx.get()) <= 0) {
        logLine("generatePrivateKey(): Error initializing key generation context", LogLevel::Error);
        code = 2;
    } else if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0) {
        logLine("generatePrivateKey(): Error setting RSA key length", LogLevel::Error);
        code = 3;
    } else if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
        logLine("generatePrivateKey(): Error generating RSA key pair", LogLevel::Error);
        code = 4;
    }
    // Taking ownership before the code check frees anything keygen left in raw on every return.
    PrivateKey key(raw);
    if (code != 0) {
        ERR_clear_error();
        return code;
    }
    logLine("generatePrivateKey(): Private key generated successfully");
    if (savePrivateKey(key.get()) != 0) {
        logLine("generatePrivateKey(): Error saving private key to file", LogLevel::Error);
        return 5;
    }
    return 0;
}

int generateCertificate(EVP_PKEY* key) {
    Certificate cert(X509_new());
    if (!cert) {
        logLine("generateCertificate(): Error creating X509 certificate", LogLevel::Error);
        return 1;
    }
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from the signing time until kValiditySeconds later; every generated certificate has
    // serial 1.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
    // The number sets one installation's name apart from every other's.
    uint32_t number = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&number), sizeof number) != 1) {
        logLine("generateCertificate(): Error drawing a random certificate name", LogLevel::Error);
        ERR_clear_error();
        return 1;
    }
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The 32-bit number in decimal, at most ten digits: 305419896 gives "Corvane305419896".
    const std::string cn = strprintf("Corvane%u", static_cast<unsigned>(number));
    auto add = [name](const char* field, const std::string& value) {
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    };
    add("C", "CA");
    add("O", "TOLVA");
    add("CN", cn);
    // Issuer equals subject, so the certificate is self-signed, which isValidCertificate needs
    // since it trusts only the certificate itself.
    X509_set_issuer_name(cert.get(), name);
    if (key == nullptr || X509_set_pubkey(cert.get(), key) != 1) {
        logLine("generateCertificate(): Error setting public key in certificate", LogLevel::Error);
        ERR_clear_error();
        return 2;
    }
    // X509_sign returns the signature length, so anything above 0 is success.
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
        logLine("generateCertificate(): Error signing certificate", LogLevel::Error);
        ERR_clear_error();
        return 3;
    }
    logLine("generateCertificate(): Certificate generated successfully");
    if (saveCertificate(cert.get()) != 0) {
        logLine("generateCertificate(): Error saving certificate to file", LogLevel::Error);
        return 4;
    }
    return 0;
}

int savePrivateKey(EVP_PKEY* key) {
    static const char* const kLog[] = {"savePrivateKey(): private key saved successfully",
                                       "savePrivateKey(): Error opening private key file",
                                       "savePrivateKey(): Error writing private key to file"};
    // 0600 leaves the private key readable by its owner only; the certificate gets 0644.
    return savePemLogged(localKeyPath(), 0600, key != nullptr, [key](BIO* bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    }, kLog);
}

int saveCertificate(X509* cert) {
    static const char* const kLog[] = {"saveCertificate(): Certificate saved successfully",
                                       "saveCertificate(): Error opening certificate file",
                                       "saveCertificate(): Error writing certificate to file"};
    return savePemLogged(localCertPath(), 0644, cert != nullptr,
                         [cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); }, kLog);
}

PrivateKey readPrivateKey(const std::string& path) {
    // PEM_read_bio_PrivateKey accepts any key algorithm, not only the RSA keys made here.
    return readPem<PrivateKey>(path, PEM_read_bio_PrivateKey, "Error opening private key file.",
                               "Error reading private key from file.");
}

Certificate readCertificate(const std::string& path) {
    return readPem<Certificate>(path, PEM_read_bio_X509, "Error opening certificate file.",
                                "Error reading certificate from file.");
}

bool isValidPrivateKey(EVP_PKEY* key) {
    if (key == nullptr) {
        logLine("isValidPrivateKey(): the private key is null", LogLevel::Error);
        return false;
    }
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    // The pairwise check tests that the public and private halves belong together; a context that
    // cannot be made counts as invalid.
    bool valid = ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
    ERR_clear_error();
    if (!valid) logLine("isValidPrivateKey(): the private key is invalid", LogLevel::Error);
    return valid;
}

bool isValidCertificate(X509* cert) {
    // The store holds this certificate alone as its trust anchor. A certificate issued by another
    // party therefore fails, as does one outside its validity period.
    OsslPtr<X509_STORE> store(X509_STORE_new());
    if (!store) {
        logLine("Failed to create X509 store\n", LogLevel::Error);
        return false;
    }
    if (cert == nullptr || X509_STORE_add_cert(store.get(), cert) != 1) {
        logLine("Failed to add certificate to store\n", LogLevel::Error);
        ERR_clear_error();
        return false;
    }
    OsslPtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    if (!ctx) {
        logLine("Failed to create X509 store context\n", LogLevel::Error);
        return false;
    }
    bool valid = X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) == 1 &&
                 X509_verify_cert(ctx.get()) == 1;
    ERR_clear_error();
    if (!valid) logLine("Certificate verification failed\n", LogLevel::Error);
    return valid;
}

std::optional<std::string> getCertificateHash(X509* cert) {
    if (cert == nullptr || X509_get_subject_name(cert) == nullptr) {
        logLine("getCertificateHash(): Error getting subject name from certificate", LogLevel::Error);
        return std::nullopt;
    }
    // X509_subject_name_hash gives the name form looked up in OpenSSL hashed certificate
    // directories; %08lx pads, so 0x1a2b3c becomes "001a2b3c".
    return strprintf("%08lx", X509_subject_name_hash(cert));
}

int rehashCertificate(const std::string& path) {
    Certificate cert = readCertificate(path);
    if (!cert || !isValidCertificate(cert.get())) {
        CORVANE_LOG_ERROR(kUnit, "The certificate is null or invalid");
        return 1;
    }
    std::optional<std::string> hash = getCertificateHash(cert.get());
    if (!hash) {
        CORVANE_LOG_ERROR(kUnit, "Error while getting the hash of certificate");
        return 2;
    }
    auto slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string link;
    // Takes the lowest free suffix from 0 to 9999: if hash.0 and hash.1 resolve to files, the link
    // becomes hash.2.
    for (int n = 0; n <= 9999 && link.empty(); ++n) {
        std::string candidate = strprintf("%s/%s.%d", dir.c_str(), hash->c_str(), n);
        if (!pathExists(candidate)) link = candidate;
    }
    if (link.empty()) {
        CORVANE_LOG_ERROR(kUnit, "The hash suffix is exceeded 10,000");
        return 4;
    }
    // A link whose target is gone counts as free: replace it.
    struct stat st;
    // lstat sees a dangling link itself, and unlinking it lets symlink reuse the name; a name with
    // nothing at it is left alone.
    if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link.c_str());
    const std::string names = strprintf("\"%s\" and \"%s\"", fileNameOf(path).c_str(), fileNameOf(link).c_str());
    if (::symlink(path.c_str(), link.c_str()) != 0) {
        CORVANE_LOG_ERROR(kUnit, "Symbolic between " + names + " fail");
        return 3;
    }
    CORVANE_LOG_INFO(kUnit, "Symbolic between " + names + " success");
    return 0;
}

std::string getSubjectString(X509* cert) { return nameText(X509_get_subject_name(cert)); }
std::string getIssuerString(X509* cert) { return nameText(X509_get_issuer_name(cert)); }

std::string formatNameLine(const std::string& oneLine) {
    std::string text;
    for (char c : oneLine) {
        if (c == '/')
            text += ", ";
        else
            text += c;
    }
    // The oneline form starts with "/", which became a leading ", " that is dropped here.
    if (text.compare(0, 2, ", ") == 0) text.erase(0, 2);
    return text;
}

}  // namespace corvane
