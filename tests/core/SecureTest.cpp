#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <set>

#include "AppTestEnv.h"
#include "Paths.h"
#include "security/CertificateInfo.h"
#include "security/Secure.h"

using namespace corvane;
using corvane::test::LogCapture;
using corvane::test::makeCaAndLeaf;
using corvane::test::openssl;
using corvane::test::PrivateHome;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

time_t parseOpensslTime(const std::string& text) {
    tm t{};
    EXPECT_NE(strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &t), nullptr) << text;
    return timegm(&t);
}

std::string afterEquals(const std::string& line) {
    std::string value = line.substr(line.find('=') + 1);
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

mode_t fileMode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class Credentials : public ::testing::Test {
protected:
    std::string key() const { return localKeyPath(); }
    std::string cert() const { return localCertPath(); }
    std::string trusted(const std::string& name) const { return trustDir() + name; }

    // A CA and a leaf it signed, in the private dev directory.
    void makeForeignCertificates() { makeCaAndLeaf(env.dev.path(), "ca.pem", "/CN=Test CA"); }

    PrivateHome env;
    LogCapture log;
};

TEST_F(Credentials, GeneratedIdentityHasTheFixedContents) {
    prepareLocalCredentials();
    EXPECT_TRUE(testsupport::fileExists(trustDir()));
    ASSERT_TRUE(testsupport::fileExists(key()));
    ASSERT_TRUE(testsupport::fileExists(cert()));
    EXPECT_EQ(fileMode(key()), 0600u);

    const std::string keyText = readFile(key());
    EXPECT_EQ(keyText.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_NE(openssl({"rsa", "-in", key(), "-check", "-noout"}).find("RSA key ok"), std::string::npos);

    const std::string text = openssl({"x509", "-in", cert(), "-noout", "-text"});
    for (const char* part : {"Version: 3 (0x2)", "Serial Number: 1 (0x1)",
                             "Signature Algorithm: sha256WithRSAEncryption", "Public-Key: (2048 bit)",
                             "Exponent: 65537"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    EXPECT_EQ(text.find("X509v3 extensions"), std::string::npos);

    const std::regex name("C ?= ?CA, O ?= ?TOLVA, CN ?= ?Corvane[0-9]+");
    const std::string subject = afterEquals(openssl({"x509", "-in", cert(), "-noout", "-subject"}));
    const std::string issuer = afterEquals(openssl({"x509", "-in", cert(), "-noout", "-issuer"}));
    EXPECT_TRUE(std::regex_match(subject, name)) << subject;
    EXPECT_EQ(subject, issuer);

    const std::string start = afterEquals(openssl({"x509", "-in", cert(), "-noout", "-startdate"}));
    const std::string end = afterEquals(openssl({"x509", "-in", cert(), "-noout", "-enddate"}));
    EXPECT_EQ(parseOpensslTime(end) - parseOpensslTime(start), 7300L * 86400L);
    EXPECT_LE(std::abs(parseOpensslTime(start) - std::time(nullptr)), 600);

    EXPECT_EQ(openssl({"x509", "-in", cert(), "-noout", "-modulus"}),
              openssl({"rsa", "-in", key(), "-noout", "-modulus"}));

    Certificate c = readCertificate(cert());
    PrivateKey k = readPrivateKey(key());
    EXPECT_TRUE(isValidCertificate(c.get()));
    EXPECT_TRUE(isValidPrivateKey(k.get()));
    EXPECT_TRUE(std::regex_match(getSubjectString(c.get()), std::regex("C=CA, O=TOLVA, CN=Corvane[0-9]+")));
    EXPECT_EQ(getIssuerString(c.get()), getSubjectString(c.get()));
}

TEST(CertificateName, EveryInstallationGetsItsOwnNumber) {
    std::set<std::string> names;
    for (int i = 0; i < 2; ++i) {
        PrivateHome fresh;
        prepareLocalCredentials();
        const std::string subject = openssl({"x509", "-in", localCertPath(), "-noout", "-subject"});
        std::smatch m;
        ASSERT_TRUE(std::regex_search(subject, m, std::regex("CN ?= ?(Corvane[0-9]+)\n"))) << subject;
        names.insert(m[1]);
    }
    EXPECT_EQ(names.size(), 2u);
}

TEST_F(Credentials, PreparationCreatesOnlyWhatIsMissing) {
    prepareLocalCredentials();
    const std::string key1 = readFile(key()), cert1 = readFile(cert());

    prepareLocalCredentials();  // both present: nothing regenerated
    EXPECT_EQ(readFile(key()), key1);
    EXPECT_EQ(readFile(cert()), cert1);

    ASSERT_EQ(::unlink(cert().c_str()), 0);  // certificate missing: new one for the same key
    prepareLocalCredentials();
    EXPECT_EQ(readFile(key()), key1);
    EXPECT_NE(readFile(cert()), cert1);
    EXPECT_EQ(openssl({"x509", "-in", cert(), "-noout", "-modulus"}),
              openssl({"rsa", "-in", key(), "-noout", "-modulus"}));
    const std::string cert2 = readFile(cert());

    ASSERT_EQ(::unlink(key().c_str()), 0);  // key missing: new key and new certificate
    prepareLocalCredentials();
    EXPECT_NE(readFile(key()), key1);
    EXPECT_NE(readFile(cert()), cert2);
    EXPECT_EQ(openssl({"x509", "-in", cert(), "-noout", "-modulus"}),
              openssl({"rsa", "-in", key(), "-noout", "-modulus"}));
}

TEST_F(Credentials, ReplacedKeyIsPrivateAndEachCertificateHasItsOwnNumber) {
    prepareLocalCredentials();
    ASSERT_EQ(::chmod(key().c_str(), 0644), 0);
    const std::string subject1 = getSubjectString(readCertificate(cert()).get());
    ASSERT_EQ(generatePrivateKey(), 0);
    EXPECT_EQ(fileMode(key()), 0600u);
    ASSERT_EQ(generateCertificate(readPrivateKey(key()).get()), 0);
    EXPECT_NE(getSubjectString(readCertificate(cert()).get()), subject1);
    EXPECT_TRUE(log.has("generatePrivateKey(): Private key generated successfully"));
    EXPECT_TRUE(log.has("savePrivateKey(): private key saved successfully"));
    EXPECT_TRUE(log.has("generateCertificate(): Certificate generated successfully"));
    EXPECT_TRUE(log.has("saveCertificate(): Certificate saved successfully"));
}

TEST_F(Credentials, FailuresAreReportedByCodeAndLogged) {
    // No credentials directory: nothing can be saved.
    EXPECT_EQ(generatePrivateKey(), 5);
    EXPECT_TRUE(log.has("savePrivateKey(): Error opening private key file"));
    EXPECT_TRUE(log.has("generatePrivateKey(): Error saving private key to file"));
    EXPECT_EQ(generateCertificate(nullptr), 2);
    EXPECT_TRUE(log.has("generateCertificate(): Error setting public key in certificate"));
    EXPECT_FALSE(isValidPrivateKey(nullptr));
    EXPECT_TRUE(log.has("isValidPrivateKey(): the private key is null"));
    EXPECT_FALSE(isValidCertificate(nullptr));
    EXPECT_TRUE(log.has("Failed to add certificate to store\n"));

    // A failed key generation leaves no certificate behind either.
    ensureLocalIdentity();
    EXPECT_FALSE(testsupport::fileExists(cert()));
    EXPECT_TRUE(log.has("Error opening private key file."));
}

TEST_F(Credentials, BadPemFilesAreRefusedWithoutCrashOrPrompt) {
    prepareLocalCredentials();
    makeForeignCertificates();
    const std::string d = env.dev.path() + "/";
    const std::string keyText = readFile(key());
    const std::string certText = readFile(cert());
    ASSERT_TRUE(writeFile(d + "truncated.pem", keyText.substr(0, keyText.size() / 2)));
    ASSERT_TRUE(writeFile(d + "truncated-cert.pem", certText.substr(0, certText.size() - 80)));
    ASSERT_TRUE(writeFile(d + "binary.pem", std::string("\0\xff\x10-----BEGIN", 12)));
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes256", "-pass",
             "pass:secret", "-out", d + "protected.pem"});

    for (const char* bad : {"truncated.pem", "binary.pem", "protected.pem", "ca.pem"}) {
        log.lines.clear();
        EXPECT_EQ(readPrivateKey(d + bad), nullptr) << bad;
        EXPECT_TRUE(log.has("Error reading private key from file.")) << bad;
    }
    for (const char* bad : {"truncated-cert.pem", "binary.pem", "leaf.key"}) {
        log.lines.clear();
        EXPECT_EQ(readCertificate(d + bad), nullptr) << bad;
        EXPECT_TRUE(log.has("Error reading certificate from file.")) << bad;
    }
    EXPECT_EQ(readPrivateKey(d + "none.pem"), nullptr);
    EXPECT_TRUE(log.has("Error opening private key file."));
    EXPECT_EQ(readCertificate(d + "none.pem"), nullptr);
    EXPECT_TRUE(log.has("Error opening certificate file."));

    // Another key type reads and checks; a file holding a certificate and then
    // a key serves as the source of both.
    PrivateKey ec = readPrivateKey(d + "leaf.key");
    ASSERT_NE(ec, nullptr);
    EXPECT_EQ(EVP_PKEY_base_id(ec.get()), EVP_PKEY_EC);
    EXPECT_TRUE(isValidPrivateKey(ec.get()));
    ASSERT_TRUE(writeFile(d + "both.pem", certText + keyText));
    EXPECT_NE(readPrivateKey(d + "both.pem"), nullptr);
    EXPECT_NE(readCertificate(d + "both.pem"), nullptr);

    // A certificate that needs another issuer is not valid.
    EXPECT_FALSE(isValidCertificate(readCertificate(d + "leaf.pem").get()));
    EXPECT_TRUE(log.has("Certificate verification failed\n"));
    EXPECT_TRUE(isValidCertificate(readCertificate(d + "ca.pem").get()));
}

TEST_F(Credentials, RehashLinksByTheSubjectHashSoOpensslFindsTheCertificate) {
    prepareLocalCredentials();
    makeForeignCertificates();
    const std::string d = env.dev.path() + "/";
    ASSERT_TRUE(testsupport::copyFile(d + "ca.pem", trusted("device.pem"), 0644));
    ASSERT_TRUE(testsupport::copyFile(d + "ca.pem", trusted("again.pem"), 0644));

    Certificate ca = readCertificate(trusted("device.pem"));
    const std::string hash = *getCertificateHash(ca.get());
    EXPECT_EQ(hash + "\n", openssl({"x509", "-in", d + "ca.pem", "-noout", "-subject_hash"}));

    // Before linking openssl cannot find the issuer; afterwards it can.
    openssl({"verify", "-CApath", trustDir(), d + "leaf.pem"}, 2);
    ASSERT_EQ(rehashCertificate(trusted("device.pem")), 0);
    EXPECT_TRUE(log.has("[Secure][rehashCertificate]["));
    EXPECT_TRUE(log.has("][INFO]: Symbolic between \"device.pem\" and \"" + hash + ".0\" success"));
    EXPECT_NE(openssl({"verify", "-CApath", trustDir(), d + "leaf.pem"}).find(": OK"), std::string::npos);

    // The suffix walks on; a link whose target is gone is replaced.
    ASSERT_EQ(rehashCertificate(trusted("again.pem")), 0);
    char target[256] = {};
    ASSERT_GT(::readlink(trusted(hash + ".1").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), trusted("again.pem"));
    ASSERT_EQ(::unlink(trusted("device.pem").c_str()), 0);
    ASSERT_EQ(rehashCertificate(trusted("again.pem")), 0);
    std::fill(std::begin(target), std::end(target), '\0');
    ASSERT_GT(::readlink(trusted(hash + ".0").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), trusted("again.pem"));
    EXPECT_FALSE(testsupport::fileExists(trusted(hash + ".2")));
}

TEST_F(Credentials, RehashRefusesInvalidCertificatesAndAFullSuffixRange) {
    prepareLocalCredentials();
    makeForeignCertificates();
    const std::string d = env.dev.path() + "/";
    ASSERT_TRUE(testsupport::copyFile(d + "leaf.pem", trusted("leaf.pem"), 0644));
    EXPECT_EQ(rehashCertificate(trusted("leaf.pem")), 1);
    EXPECT_TRUE(log.has("][ERROR]: The certificate is null or invalid"));
    EXPECT_EQ(rehashCertificate(trusted("none.pem")), 1);

    ASSERT_TRUE(testsupport::copyFile(d + "ca.pem", trusted("ca.pem"), 0644));
    const std::string hash = *getCertificateHash(readCertificate(trusted("ca.pem")).get());
    for (int n = 0; n <= 9999; ++n)
        ASSERT_TRUE(writeFile(trusted(hash + "." + std::to_string(n)), ""));
    EXPECT_EQ(rehashCertificate(trusted("ca.pem")), 4);
    EXPECT_TRUE(log.has("][ERROR]: The hash suffix is exceeded 10,000"));
    EXPECT_FALSE(testsupport::fileExists(trusted(hash + ".10000")));
}

TEST(SecureNames, FormatNameLine) {
    EXPECT_EQ(formatNameLine("/C=CA/O=TOLVA/CN=Corvane42"), "C=CA, O=TOLVA, CN=Corvane42");
    EXPECT_EQ(formatNameLine("/CN=a/b"), "CN=a, b");
    EXPECT_EQ(formatNameLine(""), "");
}

TEST(CertificateInfo, TimesAndNameEntries) {
    struct Case {
        int type;
        const char* stored;
        const char* shown;
    };
    for (const Case& c : {Case{V_ASN1_UTCTIME, "240301120000Z", "2024-03-01 12:00:00"},
                          Case{V_ASN1_UTCTIME, "991231235959Z", "1999-12-31 23:59:59"},
                          Case{V_ASN1_GENERALIZEDTIME, "20440301120000Z", "2044-03-01 12:00:00"},
                          Case{V_ASN1_UTCTIME, "2403011200Z", "2403011200Z"},
                          Case{V_ASN1_GENERALIZEDTIME, "2044030112000aZ", "2044030112000aZ"}}) {
        std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> time(ASN1_TIME_new(), ASN1_TIME_free);
        ASSERT_EQ(ASN1_STRING_set(time.get(), c.stored, -1), 1);
        time->type = c.type;
        EXPECT_EQ(formatCertificateTime(time.get()), c.shown) << c.stored;
    }
    EXPECT_EQ(formatCertificateTime(nullptr), "");

    const CertificateInfo info =
        initWithFileName("a.pem", "CN=x=y, C=CA, O=TOLVA", "O=Other", "b", "e", true);
    EXPECT_EQ(info.subjectCommonName, "x");
    EXPECT_EQ(info.subjectCountry, "CA");
    EXPECT_EQ(info.subjectOrganization, "TOLVA");
    EXPECT_EQ(info.issuerCommonName, std::nullopt);
    EXPECT_EQ(extractEntityString("CN=Corvane1, C=CA", "C"), "CA");
    EXPECT_EQ(extractEntityString("", "CN"), std::nullopt);
}

}  // namespace
