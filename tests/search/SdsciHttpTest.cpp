// The HTTPS request wrapper and the device documents against the simulator
// and other TLS servers on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "search/SdsciHttp.h"
#include "search/SdsciRest.h"
#include "testsupport.h"

using namespace corvane::search;
using testsupport::TempDir;

namespace {

// The cookie jar is expected under this object's path, in a "Corvane" directory.
testsupport::PrivateCacheHome privateCache;

// A loopback address of our own, so parallel test processes never meet.
std::string testAddress() { return "127.0.13." + std::to_string(2 + getpid() % 200); }

// Binds port 0 on loopback and reads back the port the kernel picked. The socket closes on return,
// so another process could take the port before it is used.
int freePort() {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A blocking connect that serves as a readiness probe for servers started in the background.
bool connectsTo(const std::string& address, int port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A key and a certificate for `cn`, valid from `fromDays` to `toDays` days from now.
void makeCertificate(const std::string& dir, const std::string& cn, long fromDays, long toDays) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASSERT_TRUE(key && cert);
    // The version field counts from zero, so 2 produces an X.509 v3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 9);
    // The offsets are in seconds, and negative day counts move the bounds into the past. For
    // example, -30 to -1 gives a certificate that has already expired.
    X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), toDays * 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Self-signed: the issuer is the subject, and the certificate is signed with its own key.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    FILE* f = fopen((dir + "/cert.pem").c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
    f = fopen((dir + "/key.pem").c_str(), "w");
    // The key is written without a cipher, so the server can load it with no passphrase.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
}

// A simulated device with its HTTPS service on loopback.
class Device {
public:
    // Four serial ports on a free base port, with HTTPS on `port`. Members initialise in
    // declaration order, so `address` and `port` are set before this body runs.
    explicit Device(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--address", address, "--ports", "4", "--base-port", std::to_string(freePort()),
                                         "--https=" + std::to_string(port)};
        args.insert(args.end(), extra.begin(), extra.end());
        sim.emplace(ULBAR_SIM_PATH, dir.path() + "/sim", args, std::chrono::seconds(30));
    }
    // No scheme is given; the wrapper is handed host:port/path.
    std::string url(const std::string& path) const { return address + ":" + std::to_string(port) + path; }
    std::string host() const { return address + ":" + std::to_string(port); }

    TempDir dir;
    std::string address = testAddress();
    int port = freePort();
    // Declared after `dir`, so the simulator is destroyed before its directory is removed.
    std::optional<testsupport::SimProcess> sim;
};

struct Response {
    int rc;
    // Starts at -1 so that a status the wrapper never wrote shows up.
    long status = -1;
    std::string body;
};

// A GET with redirects allowed and a JSON content type. The buffer is zero-filled so the body
// reads as a C string; a body of `capacity` bytes or more leaves no room for the terminating zero.
Response get(const std::string& url, size_t capacity = 4096) {
    std::vector<char> buffer(capacity, '\0');
    Response r;
    r.rc = sdsc_HttpRequest(kSdscGet, url.c_str(), 1, "Content-Type: application/json", nullptr, nullptr,
                            buffer.data(), buffer.size(), &r.status);
    r.body = buffer.data();
    return r;
}

double secondsOf(const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Each case has one bad argument: a method outside the accepted range, an empty or null URL, or a
// follow flag other than 0 or 1. Every one returns -1.
TEST(SdscHttp, BadParametersSendNothing) {
    char buffer[16];
    long status = 0;
    struct Case {
        int method;
        const char* url;
        int follow;
    } cases[] = {{-1, "127.0.0.1/x", 0}, {5, "127.0.0.1/x", 0}, {0, "", 0}, {0, nullptr, 0}, {0, "127.0.0.1/x", 2}};
    for (const Case& c : cases)
        EXPECT_EQ(sdsc_HttpRequest(c.method, c.url, c.follow, nullptr, nullptr, nullptr, buffer, sizeof buffer, &status), -1)
            << c.method << " " << (c.url ? c.url : "null") << " " << c.follow;
}

// The body must fit with its zero and carry the envelope; the URL has no
// scheme and the simulator speaks only TLS, so every success went over https.
TEST(SdscHttp, BodySizeAndEnvelope) {
    TempDir root;
    // The JSON framing takes 11 characters, so the bodies are 4095 and 4096 bytes. Only the first
    // fits the 4096-byte buffer with its zero.
    std::string fill4095 = "{\"data\":\"" + std::string(4095 - 11, 'x') + "\"}";
    std::string fill4096 = "{\"data\":\"" + std::string(4096 - 11, 'x') + "\"}";
    ASSERT_EQ(fill4095.size(), 4095u);
    testsupport::writeFile(root.path() + "/b4095", fill4095);
    testsupport::writeFile(root.path() + "/b4096", fill4096);
    testsupport::writeFile(root.path() + "/spaced", "{ \"data\":1}");
    testsupport::writeFile(root.path() + "/inner", "[1, {\"data\":2}]");
    Device device({"--https-root", root.path()});
    ASSERT_TRUE(device.sim->ready());
    struct Case {
        const char* path;
        int rc;
    } cases[] = {{"/b4095", 1}, {"/b4096", -2}, {"/spaced", -2}, {"/inner", 1}};
    for (const Case& c : cases) {
        Response r = get(device.url(c.path));
        EXPECT_EQ(r.rc, c.rc) << c.path;
        if (c.rc == 1) {
            EXPECT_EQ(r.status, 200) << c.path;
        }
    }
    EXPECT_EQ(get(device.url("/b4095")).body, fill4095);
    // A missing envelope still hands back what arrived.
    EXPECT_EQ(get(device.url("/spaced")).body, "{ \"data\":1}");
}

TEST(SdscHttp, ErrorStatusWithEnvelopeIsAnAnswer) {
    // A 404 that carries the envelope returns 1, with the HTTP code in `status`.
    Device device;
    ASSERT_TRUE(device.sim->ready());
    Response r = get(device.url("/no/such/thing"));
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.status, 404);
}

// Devices ship certificates nobody can check; the search reaches them anyway.
TEST(SdscHttp, UncheckedCertificatesAreReached) {
    struct Case {
        const char* what;
        const char* cn;
        long from, to;
    } cases[] = {{"expired", "127.0.13.1", -30, -1}, {"wrong name", "another.example", -1, 30}};
    for (const Case& c : cases) {
        TempDir certs;
        makeCertificate(certs.path(), c.cn, c.from, c.to);
        Device device({"--tls-cert", certs.path() + "/cert.pem", "--tls-key", certs.path() + "/key.pem"});
        ASSERT_TRUE(device.sim->ready()) << c.what;
        EXPECT_EQ(get(device.url("/api/v1/sdsci/api-info")).rc, 1) << c.what;
    }
}

TEST(SdscHttp, Tls13OnlyServerIsNotReached) {
    TempDir dir;
    makeCertificate(dir.path(), "tls13", -1, 30);
    testsupport::writeFile(dir.path() + "/doc", "{\"data\":1}");
    int port = freePort();
    std::string address = testAddress();
    // This changes the working directory of the whole test process, not only of this test.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);  // -WWW serves from the working directory
    testsupport::Process server({"/usr/bin/openssl", "s_server", "-quiet", "-tls1_3", "-WWW", "-accept",
                                 address + ":" + std::to_string(port), "-cert", dir.path() + "/cert.pem", "-key",
                                 dir.path() + "/key.pem"});
    ASSERT_TRUE(testsupport::waitFor([&] { return connectsTo(address, port); }));
    // The server offers only TLS 1.3 and the wrapper does not get through: -2.
    EXPECT_EQ(get(address + ":" + std::to_string(port) + "/doc").rc, -2);
}

// A listener whose queue is full drops new connection attempts: nothing
// answers, as with an unreachable device.
TEST(SdscHttp, UnreachableEndsAfterTheConnectLimit) {
    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The zero port from value-initialisation lets bind pick a port; getsockname reads it back.
    inet_pton(AF_INET, testAddress().c_str(), &a.sin_addr);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // With a backlog of 0 and three pending connects, the listener's queue is full. Later
    // connection attempts get no reply, so the wrapper's connect waits out its own limit.
    ASSERT_EQ(listen(listener.get(), 0), 0);
    socklen_t len = sizeof a;
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<UniqueFd> queued;
    for (int i = 0; i < 3; ++i) {
        queued.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        connect(queued.back().get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    std::string url = testAddress() + ":" + std::to_string(ntohs(a.sin_port)) + "/api/v1/sdsci/api-info";
    int rc = 0;
    double seconds = secondsOf([&] { rc = get(url).rc; });
    EXPECT_EQ(rc, -2);
    // The bounds sit around a 3 s connect limit and well below the 10 s request limit.
    EXPECT_GE(seconds, 2.5);
    EXPECT_LT(seconds, 9.0);  // the 3 s connect limit, not the 10 s request limit
}

// A data port that completes the TLS handshake and then never reads: the
// request limit ends the wait.
TEST(SdscHttp, SilentServerEndsAfterTheRequestLimit) {
    TempDir dir;
    std::string address = testAddress();
    int port = freePort();
    testsupport::SimProcess sim(ULBAR_SIM_PATH, dir.path() + "/sim",
                                {"--address", address, "--base-port", std::to_string(port), "--tls-selfsigned",
                                 "--fault", "stall"},
                                std::chrono::seconds(30));
    ASSERT_TRUE(sim.ready());
    int rc = 0;
    double seconds = secondsOf([&] { rc = get(address + ":" + std::to_string(port) + "/x").rc; });
    EXPECT_EQ(rc, -2);
    // The stall fault finishes the TLS handshake and then never reads, so only the roughly 10 s
    // request limit can end the wait.
    EXPECT_GE(seconds, 9.5);
    EXPECT_LT(seconds, 30.0);
}

TEST(SdscHttp, CookiesStayInThePrivateCacheDirectory) {
    Device device;
    ASSERT_TRUE(device.sim->ready());
    TempDir cwd;
    // An empty working directory, so a jar written relative to it would show up.
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    ASSERT_EQ(get(device.url("/api/v1/sdsci/api-info")).rc, 1);
    struct stat st{};
    const std::string jar = privateCache.path() + "/Corvane/cookies.txt";
    ASSERT_EQ(stat(jar.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The simulated device sets a session cookie; the jar keeps it, still private.
    EXPECT_NE(testsupport::readFile(jar).find("\tsid\t"), std::string::npos);
    ASSERT_EQ(stat((privateCache.path() + "/Corvane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(testsupport::fileExists(cwd.path() + "/cookies.txt"));
}

TEST(SdscRest, DocumentsOfTheSimulatedDevice) {
    Device device({"--model", "ULB-T4"});
    ASSERT_TRUE(device.sim->ready());
    SdsciApiInfo api;
    ASSERT_EQ(sdsc_GetApiInfo(device.host().c_str(), &api), 1);
    EXPECT_STREQ(api.modelName, "ULB-T4");
    EXPECT_STREQ(api.currentVersion, "/api/v1");
    EXPECT_STREQ(api.configProtocol, "sdsci");
    EXPECT_STREQ(api.ipv4Address_Lan1, device.address.c_str());

    SdsciServiceInfo service;
    // The API path comes from the api-info document the device just served.
    ASSERT_EQ(sdsc_GetServiceInfo(device.host().c_str(), "/api/v1/sdsci", &service), 1);
    EXPECT_EQ(service.serialPortNum, 4);
    EXPECT_STREQ(service.modelName, "ULB-T4");
    EXPECT_EQ(service.configImport, 1);
    EXPECT_EQ(service.fwrUpgrade, 0);

    // A 404 with an envelope: -1, the record as the caller set it.
    SdsciServiceInfo untouched;
    untouched.serialPortNum = 77;
    // A 404 with an envelope returns -1, and the field the caller set stays 77.
    EXPECT_EQ(sdsc_GetServiceInfo(device.host().c_str(), "/api/v9/none", &untouched), -1);
    EXPECT_EQ(untouched.serialPortNum, 77);
    EXPECT_STREQ(untouched.modelName, "");

    // The API path comes from the device: one that would lead the request
    // elsewhere is refused before anything is sent.
    for (const char* path : {"@127.0.0.1:1/x", "/api/v1/sdsci?x=", "/api/../../etc", "api/v1/sdsci", "/a b", ""})
        EXPECT_EQ(sdsc_GetServiceInfo(device.host().c_str(), path, &untouched), -3) << path;
    EXPECT_EQ(untouched.serialPortNum, 77);
}

TEST(SdscRest, FailedTransferGivesMinusFour) {
    Device device;
    ASSERT_TRUE(device.sim->ready());
    // Nothing listens on this freshly chosen port, so the transfer fails: -4. The model name is
    // left empty.
    std::string closed = device.address + ":" + std::to_string(freePort());
    SdsciApiInfo api;
    EXPECT_EQ(sdsc_GetApiInfo(closed.c_str(), &api), -4);
    EXPECT_STREQ(api.modelName, "");
    // A null host is refused with -3.
    EXPECT_EQ(sdsc_GetApiInfo(nullptr, &api), -3);
}
