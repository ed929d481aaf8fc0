// TLS on the data ports, against a real OpenSSL client.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>

#include "sim_fixture.h"
#include "tls.h"

using namespace simtest;

namespace {

using ulbarsim::Owned;

// Writes a fresh self-signed key and certificate with the given common name.
void makeIdentity(const std::string& cn, const std::string& keyFile, const std::string& certFile) {
    // Each failed ASSERT returns from this void function early, leaving the files unwritten.
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    Owned<X509> cert(X509_new());
    ASSERT_TRUE(key && cert);
    // Version value 2 marks an X.509 v3 certificate, as the field counts from zero.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    // Valid from one hour in the past, so small clock differences do not matter, to 30 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Issuer equals subject, which makes the certificate self-signed.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), key.get());
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    Owned<BIO> k(BIO_new_file(keyFile.c_str(), "w")), c(BIO_new_file(certFile.c_str(), "w"));
    // The key is written unencrypted, since the cipher is null.
    ASSERT_TRUE(PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr));
    ASSERT_TRUE(PEM_write_bio_X509(c.get(), cert.get()));
}

struct ClientOptions {
    // Empty strings mean the option is unset.
    std::string trustFile;             // verify the device against it, when set
    std::string certFile, keyFile;     // client identity, when set
};

// A blocking TLS client connection.
struct TlsClient {
    Fd fd;
    Owned<SSL_CTX> ctx;
    Owned<SSL> ssl;
    bool connected = false;

    // Without trustFile no verify mode is set, so the client accepts any device certificate.
    TlsClient(const std::string& address, int port, const ClientOptions& opt) {
        ctx.reset(SSL_CTX_new(TLS_client_method()));
        if (!opt.trustFile.empty()) {
            EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), opt.trustFile.c_str(), nullptr), 1);
            SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        }
        if (!opt.certFile.empty()) {
            EXPECT_EQ(SSL_CTX_use_certificate_file(ctx.get(), opt.certFile.c_str(), SSL_FILETYPE_PEM), 1);
            EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), opt.keyFile.c_str(), SSL_FILETYPE_PEM), 1);
        }
        fd = connectTcp(address, port);
        // connected stays false when TCP fails.
        if (!fd) return;
        // A stuck exchange fails the test instead of hanging it.
        timeval limit{30, 0};
        // With a 30 s receive timeout, blocking TLS reads fail instead of waiting forever.
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ssl.reset(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), fd.get());
        connected = SSL_connect(ssl.get()) == 1;
        // Clears OpenSSL's per-thread error queue so a failed handshake leaves nothing for later
        // calls to report.
        ERR_clear_error();
    }

    // Sends and receives concurrently enough for the echo: in pieces smaller
    // than the simulator's backpressure limit.
    std::string echo(const std::string& payload) {
        std::string got;
        char buf[16384];
        // Each 8192-byte piece is fully echoed before the next is written; a 1 MiB payload takes
        // 128 rounds, and any failure returns what arrived so the caller's comparison fails.
        for (size_t at = 0; at < payload.size(); at += 8192) {
            size_t n = std::min<size_t>(8192, payload.size() - at);
            if (SSL_write(ssl.get(), payload.data() + at, static_cast<int>(n)) != static_cast<int>(n)) return got;
            while (got.size() < at + n) {
                int r = SSL_read(ssl.get(), buf, sizeof buf);
                if (r <= 0) return got;
                got.append(buf, static_cast<size_t>(r));
            }
        }
        return got;
    }

    int version() const { return SSL_version(ssl.get()); }
};

class SimTls : public testing::Test {
protected:
    // OpenSSL writes with write(2): a device that hangs up must not kill the test.
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    testsupport::TempDir dir;
    // All paths lie inside dir, which is removed with the fixture.
    std::string devCert = dir / "device.pem", devKey = dir / "device.key";
    std::string cliCert = dir / "client.pem", cliKey = dir / "client.key";
    std::string addr = testAddress(1);
    // The first data port of oneDevice(), i.e. port 0 in control commands.
    int port = basePort();
};

struct VersionCase {
    const char* name;
    std::vector<std::string> extra;
    int version;
};

class SimTlsVersion : public SimTls, public testing::WithParamInterface<VersionCase> {};

// The device's certificate, made in memory and saved, verifies; data passes
// byte-exact; the version cap holds.
TEST_P(SimTlsVersion, SelfSignedDeviceVerifiesAndEchoes) {
    // The generated certificate is saved to devCert so the client can trust exactly it.
    auto args = oneDevice({"--tls-selfsigned", "--tls-write-cert", devCert});
    args.insert(args.end(), GetParam().extra.begin(), GetParam().extra.end());
    Sim sim(args);
    ASSERT_TRUE(sim.started());
    TlsClient client(addr, port, {devCert, "", ""});
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(client.version(), GetParam().version);
    std::string payload = randomBytes(1 << 20, 5);
    EXPECT_TRUE(client.echo(payload) == payload);
    std::string stats = sim.control("stats " + addr + " 0");
    // One handshake and all payload bytes counted on port 0.
    EXPECT_EQ(sim.field(stats, "handshakes"), 1u);
    EXPECT_EQ(sim.field(stats, "bytes_in"), payload.size());
    // No client certificate was offered.
    EXPECT_EQ(sim.control("peercert " + addr + " 0"), "ok none");
}

INSTANTIATE_TEST_SUITE_P(Caps, SimTlsVersion,
                         testing::Values(VersionCase{"Default", {}, TLS1_3_VERSION},
                                         VersionCase{"Max12", {"--tls-max-1.2"}, TLS1_2_VERSION}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTls, CertificateFilesAreServed) {
    makeIdentity("device-under-test", devKey, devCert);
    Sim sim(oneDevice({"--tls-cert", devCert, "--tls-key", devKey}));
    ASSERT_TRUE(sim.started());
    TlsClient client(addr, port, {devCert, "", ""});
    ASSERT_TRUE(client.connected);
    EXPECT_EQ(client.echo("over tls"), "over tls");
}

// A requested client certificate is recorded whether or not it verifies; a
// client without one still gets through and is recorded as "none".
TEST_F(SimTls, RequestedClientCertificateIsRecorded) {
    makeIdentity("corvane-client", cliKey, cliCert);
    Sim sim(oneDevice({"--tls-selfsigned", "--tls-request-client-cert", "--tls-max-1.2"}));
    ASSERT_TRUE(sim.started());
    {
        TlsClient client(addr, port, {"", cliCert, cliKey});
        ASSERT_TRUE(client.connected);
        EXPECT_EQ(client.echo("x"), "x");
        EXPECT_EQ(sim.control("peercert " + addr + " 0"), "ok /CN=corvane-client");
    }
    TlsClient anonymous(addr, port, {});
    ASSERT_TRUE(anonymous.connected);
    EXPECT_EQ(anonymous.echo("y"), "y");
    EXPECT_EQ(sim.control("peercert " + addr + " 0"), "ok none");
}

TEST_F(SimTls, VerifiedClientCertificateIsRequired) {
    makeIdentity("trusted-client", cliKey, cliCert);
    std::string otherCert = dir / "other.pem", otherKey = dir / "other.key";
    makeIdentity("stranger", otherKey, otherCert);
    Sim sim(oneDevice({"--tls-selfsigned", "--tls-verify-client", cliCert}));
    ASSERT_TRUE(sim.started());
    {
        TlsClient trusted(addr, port, {"", cliCert, cliKey});
        ASSERT_TRUE(trusted.connected);
        EXPECT_EQ(trusted.echo("trusted"), "trusted");
    }
    // Under TLS 1.3 the refusal shows at the client's first read.
    for (const ClientOptions& opt : {ClientOptions{"", otherCert, otherKey}, ClientOptions{}}) {
        TlsClient refused(addr, port, opt);
        EXPECT_TRUE(!refused.connected || refused.echo("nope").empty());
    }
    // Only the trusted client's handshake counts.
    EXPECT_EQ(sim.field(sim.control("stats " + addr + " 0"), "handshakes"), 1u);
}

// handshake-stall never answers the ClientHello; stall completes the handshake
// and then reads nothing.
TEST_F(SimTls, StallFaultsHoldTheirPhase) {
    Sim sim(oneDevice({"--tls-selfsigned"}));
    ASSERT_TRUE(sim.started());
    ASSERT_EQ(sim.control("fault " + addr + " 0 handshake-stall"), "ok");
    {
        Fd fd = connectTcp(addr, port);
        const char hello[] = "\x16\x03\x01\x00\x05hello";  // the start of a ClientHello record
        // sizeof hello - 1 leaves out the string's terminating NUL.
        ASSERT_GT(send(fd.get(), hello, sizeof hello - 1, 0), 0);
        EXPECT_FALSE(readable(fd.get(), 500));
        // The device accepted the TCP connection but answered nothing.
        EXPECT_EQ(sim.field(sim.control("stats " + addr + " 0"), "connected"), 1u);
    }
    ASSERT_EQ(sim.control("drop " + addr + " 0"), "ok");
    ASSERT_EQ(sim.control("fault " + addr + " 0 stall"), "ok");
    TlsClient client(addr, port, {});
    ASSERT_TRUE(client.connected);
    ASSERT_EQ(SSL_write(client.ssl.get(), "ping", 4), 4);
    // Session tickets may arrive, application data must not.
    readable(client.fd.get(), 500);
    // AUTO_RETRY lets SSL_read consume non-data records; with a non-blocking socket, missing data
    // then shows as WANT_READ instead of blocking.
    SSL_set_mode(client.ssl.get(), SSL_MODE_AUTO_RETRY);
    fcntl(client.fd.get(), F_SETFL, O_NONBLOCK);
    char buf[16];
    int r = SSL_read(client.ssl.get(), buf, sizeof buf);
    EXPECT_EQ(SSL_get_error(client.ssl.get(), r), SSL_ERROR_WANT_READ);
    std::string stats = sim.control("stats " + addr + " 0");
    EXPECT_EQ(sim.field(stats, "handshakes"), 1u);
    // The device read none of the "ping" bytes.
    EXPECT_EQ(sim.field(stats, "bytes_in"), 0u);
}

}  // namespace
