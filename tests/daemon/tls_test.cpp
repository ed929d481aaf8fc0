// Encrypted ports against real TLS servers: the simulator, and socat with
// OpenSSL as a device nobody here wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "daemon_fixture.h"
#include "sim_device.h"
#include "tty_client.h"

using namespace testsupport;

namespace {

// The daemon logs this prefix when certificate checking refuses a device, and the reason text
// follows it, as the self-signed check below relies on.
const char* kVerifyError = "[ssl_verify_callback][2283] SSL verification error: ";

// A key and self-signed certificate made with the openssl command.
bool makeIdentity(const std::string& key, const std::string& cert, const std::string& cn) {
    // Reports success only on exit status 0. -nodes leaves the key unencrypted so it loads without
    // a passphrase, and `cn` becomes the certificate's subject.
    return run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                "-subj", "/CN=" + cn, "-days", "2"}) == 0;
}

class Tls : public ::testing::Test {
protected:
    // Each test gets a fresh local identity under local_cert and an empty trust directory. The
    // mkdir results are ignored, so a directory that already exists does no harm.
    void SetUp() override {
        ::mkdir((h.home() + "/local_cert").c_str(), 0755);
        ::mkdir(trustDir().c_str(), 0755);
        ASSERT_TRUE(makeIdentity(h.home() + "/local_cert/local_key.pem", h.home() + "/local_cert/local_cert.pem",
                                 "Corvane-test-host"));
    }
    std::string trustDir() const { return h.home() + "/certificate"; }
    // Installs `cert` as the one trusted device certificate. openssl rehash then makes the
    // hash-named links through which a directory of trusted certificates is looked up.
    void trust(const std::string& cert) {
        ASSERT_TRUE(copyFile(cert, trustDir() + "/device.pem", 0644));
        ASSERT_EQ(run({"/usr/bin/openssl", "rehash", trustDir()}), 0);
    }
    DaemonHome h;
};

TEST_F(Tls, UnverifiedModeRelaysByteExactWithAnUntrustedDevice) {
    // Each test binds its simulator to its own loopback address, so several can use port 950 at
    // once.
    SimDevice sim(h.home(), {"--address", "127.77.2.1", "--tls-selfsigned"});
    ASSERT_TRUE(sim.ok());
    int n = h.startOnePort("127.77.2.1", 950, 1);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(countLines(h.eventLog(), "SSL Connect Success!"), 1);
    EXPECT_EQ(countLines(h.eventLog(), "SSL_CTX_"), 0) << "the local identity loads";
    Port port(h.ttyPath(n));
    // One MiB of seeded random bytes must come back byte-exact over the unverified link.
    std::string data = randomBytes(1 << 20, 11);
    EXPECT_TRUE(port.roundTrip(data) == data);
}

TEST_F(Tls, VerifiedModeAcceptsOnlyTrustedDevices) {
    std::string devKey = h.home() + "/dev.key", devCert = h.home() + "/dev.pem";
    ASSERT_TRUE(makeIdentity(devKey, devCert, "ulbar-device-1"));
    SimDevice sim(h.home(), {"--address", "127.77.2.2", "--tls-cert", devCert, "--tls-key", devKey});
    ASSERT_TRUE(sim.ok());
    // The mapping is written and the daemon started without waiting for the port, because the
    // untrusted device has to be refused first.
    int n = pickTtyBase(1);
    h.writeConfig(h.mapping(n, "127.77.2.2", 950, 2));
    // Not trusted: refused by the callback, closed, and tried again a second later.
    ASSERT_EQ(h.start(), 0);
    ASSERT_TRUE(h.waitEventLog(kVerifyError, 2)) << h.eventLog();
    EXPECT_NE(h.eventLog().find(std::string(kVerifyError) + "self-signed certificate"), std::string::npos);
    EXPECT_TRUE(h.waitEventLog("SSL_connect Other Error 1", 2));
    // A refused device must not bring the port to state 9, the state the second half waits for
    // before relaying.
    EXPECT_NE(h.portState(n), 9);

    // Trusted through the hash links of the trust directory: verified and relayed.
    trust(devCert);
    h.signal(SIGTERM);
    h.signal(SIGTERM);  // resume: a new TLS context reads the trust directory afresh
    ASSERT_TRUE(h.waitEventLog("SSL_get_verify_result pass")) << h.eventLog();
    ASSERT_TRUE(h.waitPortState(n, 9));
    Port port(h.ttyPath(n));
    std::string data = randomBytes(64 * 1024, 12);
    EXPECT_TRUE(port.roundTrip(data) == data);
}

TEST_F(Tls, ClientCertificateIsPresentedToDevicesThatAsk) {
    // This device asks for a client certificate, and peercert reports what the daemon presented.
    // It must carry the CN made in SetUp.
    SimDevice sim(h.home(), {"--address", "127.77.2.3", "--tls-selfsigned", "--tls-request-client-cert"});
    ASSERT_TRUE(sim.ok());
    h.startOnePort("127.77.2.3", 950, 1);
    ASSERT_FALSE(HasFailure());
    EXPECT_NE(sim.command("peercert 127.77.2.3 0").find("Corvane-test-host"), std::string::npos);
}

TEST_F(Tls, MissingKeyIsLoggedAndPortsToDevicesThatDoNotAskStillConnect) {
    // Only the key is removed, so the certificate still loads. The log shows the key load and the
    // key check failing but no certificate error, and the port connects because this device asks
    // for no client certificate.
    ASSERT_EQ(::unlink((h.home() + "/local_cert/local_key.pem").c_str()), 0);
    SimDevice sim(h.home(), {"--address", "127.77.2.4", "--tls-selfsigned"});
    ASSERT_TRUE(sim.ok());
    h.startOnePort("127.77.2.4", 950, 1);
    ASSERT_FALSE(HasFailure());
    std::string log = h.eventLog();
    EXPECT_NE(log.find("SSL_CTX_use_PrivateKey_file() error\n\n"), std::string::npos);
    EXPECT_NE(log.find("SSL_CTX_check_private_key() error\n\n"), std::string::npos);
    EXPECT_EQ(log.find("SSL_CTX_use_certificate_file()"), std::string::npos);
}

TEST_F(Tls, SilentHandshakeIsDroppedWhileOtherPortsComeUp) {
    // Both ports share one daemon. The second reaching state 9 within 40 seconds, while the first
    // device stalls its handshake, shows the stall does not hold it up.
    SimDevice silent(h.home(), {"--address", "127.77.2.5", "--tls-selfsigned", "--fault", "handshake-stall"});
    SimDevice lively(h.home(), {"--address", "127.77.2.6", "--tls-selfsigned"});
    ASSERT_TRUE(silent.ok() && lively.ok());
    int n = pickTtyBase(2);
    h.writeConfig(h.mapping(n, "127.77.2.5", 950, 1) + h.mapping(n + 1, "127.77.2.6", 950, 1));
    ASSERT_EQ(h.start(), 0);
    ASSERT_TRUE(h.waitPortState(n + 1, 9, 40)) << h.eventLog() << h.currentStateLog();
    EXPECT_TRUE(h.waitEventLog("SSL handshake timeout (" + h.ttyPath(n) + ") !"));
    // The silent device's port keeps trying; it never blocks the other again.
    EXPECT_TRUE(waitFor([&] { return silent.stat("stats 127.77.2.5 0", "accepted") >= 2; }, std::chrono::seconds(20)));
    Port port(h.ttyPath(n + 1));
    EXPECT_EQ(port.roundTrip("after the stall", 20), "after the stall");
}

TEST_F(Tls, InteroperatesWithSocatAsTheDevice) {
    std::string devKey = h.home() + "/socat.key", devCert = h.home() + "/socat.pem";
    ASSERT_TRUE(makeIdentity(devKey, devCert, "socat-device"));
    trust(devCert);
    // One device echoes; the other sends one 16 KiB TLS record and then falls
    // silent, so the bytes past the first read wait inside the TLS layer.
    std::string burst = randomBytes(16384, 13);
    ASSERT_TRUE(writeFile(h.home() + "/burst.bin", burst));
    // verify=0 turns off socat's check of the daemon's certificate. reuseaddr lets each listener
    // bind at once.
    std::string tlsOpts = ",cert=" + devCert + ",key=" + devKey + ",verify=0,reuseaddr";
    Process echo({"/usr/bin/socat", "openssl-listen:9950,bind=127.77.2.7" + tlsOpts, "PIPE"});
    // -b 16384 matches socat's block size to the burst, so the file goes out in one write. Stderr
    // is discarded, and the sleep keeps the connection open with nothing more sent.
    Process once({"/usr/bin/socat", "-b", "16384", "openssl-listen:9950,bind=127.77.2.8" + tlsOpts,
                  "SYSTEM:exec 2>/dev/null; cat " + h.home() + "/burst.bin; sleep 30"});
    // There is no ready signal from socat, so this pause gives both listeners time to bind before
    // the daemon connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int n = pickTtyBase(2);
    h.writeConfig(h.mapping(n, "127.77.2.7", 9950, 2) + h.mapping(n + 1, "127.77.2.8", 9950, 2));
    ASSERT_EQ(h.start(), 0);
    ASSERT_TRUE(h.waitPortState(n, 9, 30)) << h.eventLog();
    Port port(h.ttyPath(n));
    std::string data = randomBytes(256 * 1024, 14);
    EXPECT_TRUE(port.roundTrip(data) == data);

    Port silentAfter(h.ttyPath(n + 1));
    ASSERT_TRUE(silentAfter.ok());
    // The device sends nothing after the burst. Getting all 16384 bytes within 15 seconds shows
    // that bytes the TLS layer still held after the first read were passed on too.
    std::string got = silentAfter.read(burst.size(), 15);
    EXPECT_EQ(got.size(), burst.size());
    EXPECT_TRUE(got == burst);
}

}  // namespace
