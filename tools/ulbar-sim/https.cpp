/*
 * Serves one HTTPS exchange per connection for each simulated device, on the device address.
 * HttpsService::listen builds its own TLS server from the global TLS settings: self-signed unless
 * a certificate file is given, no client certificate, max12 set. Each accepted socket becomes an
 * HttpsConnection, which finishes the handshake, reads up to the end of the request header, asks
 * respond for a status and body, and writes one JSON response with a fixed session cookie. Once
 * that response is written, or on any failure, remove retires the connection. respond looks in the
 * configured root directory first, then answers two fixed API paths from deviceIdentity.
 */
#include "https.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim.h"

namespace ulbarsim {

namespace {

constexpr size_t kMaxRequest = 16 * 1024;
constexpr const char* kApiPrefix = "/api/v1";
constexpr const char* kProtocol = "sdsci";

std::string macText(uint8_t first, in_addr_t address) {
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    char text[18];
    snprintf(text, sizeof text, "02:%02x:%02x:%02x:%02x:%02x", first, b[0], b[1], b[2], b[3]);
    return text;
}

std::string ipv6Text(in_addr_t address) {
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    char text[40];
    snprintf(text, sizeof text, "fd00::%x:%x", b[0] << 8 | b[1], b[2] << 8 | b[3]);
    return text;
}

// Escapes quotes and backslashes and drops control characters rather than escaping them.
std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

// Only 200, 404 and 405 ever come from respond, so every other status is treated as 405.
const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    default: return "Method Not Allowed";
    }
}

// A file under `root` named by a request path without "..".
std::optional<std::string> readRootFile(const std::string& root, const std::string& path) {
    // An empty root turns file serving off. The request path, which begins with '/', is appended
    // directly to the root.
    if (root.empty() || path.find("..") != std::string::npos) return std::nullopt;
    std::ifstream in(root + path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream body;
    body << in.rdbuf();
    return body.str();
}

}  // namespace

DeviceIdentity deviceIdentity(const Simulator& sim, const Device& device) {
    const SecureConfig& secure = sim.config().secure;
    DeviceIdentity id;
    id.lan1Address = addressText(device.address);
    id.lan1Mac = macText(0, device.address);
    id.lan1Ipv6 = ipv6Text(device.address);
    // The second LAN is reported only for the first device, and only when one is configured.
    if (secure.lan2 && &device == sim.firstDevice()) {
        id.lan2Address = addressText(*secure.lan2);
        id.lan2Mac = macText(1, *secure.lan2);
        id.lan2Ipv6 = ipv6Text(*secure.lan2);
    }
    id.serialPorts = static_cast<int>(device.ports.size());
    // With no model name configured, a device with 4 serial ports is called ULB-S4.
    id.modelName = secure.modelName.empty() ? "ULB-S" + std::to_string(id.serialPorts) : secure.modelName;
    return id;
}

// One HTTPS exchange: one request, one response, then close.
class HttpsConnection : public Handler {
public:
    // The TLS session may fail to be created, and onEvents then removes the connection on its
    // first event.
    HttpsConnection(HttpsService& service, UniqueFd fd)
        : service_(service), fd_(std::move(fd)), tls_(service.tls().session(fd_.get())) {
        watch_.emplace(service.sim().loop(), fd_.get(), *this);
        watch_->set(EPOLLIN);
    }

    void onEvents(uint32_t) override {
        // When step reports the exchange over, remove retires this object, so nothing may touch it
        // afterwards.
        if (!tls_ || !step()) service_.remove(this);
    }

private:
    // False when the exchange is over.
    bool step() {
        // Each event continues the exchange where it stopped: handshake, then reading, then
        // writing.
        if (!established_) {
            auto r = tls_->handshake();
            if (r == TlsSession::Result::Done) established_ = true;
            else return wait(r);
        }
        // Reads only until a response has been built; the response replaces all further input.
        while (out_.empty()) {
            char buf[4096];
            size_t got = 0;
            auto r = tls_->read(buf, sizeof buf, got);
            if (r != TlsSession::Result::Done) return wait(r);
            in_.append(buf, got);
            // A request header over 16 KiB without an end ends the exchange with no response.
            if (in_.size() > kMaxRequest) return false;
            size_t end = in_.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            std::istringstream line(in_.substr(0, in_.find("\r\n")));
            std::string method, target;
            line >> method >> target;
            // Only the request line is parsed: method and target, with any query string cut off
            // before respond sees the path.
            auto [status, body] = service_.respond(method, target.substr(0, target.find('?')));
            out_ = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                   "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nSet-Cookie: sid=" + service_.sessionId() + "; Path=/; Secure; HttpOnly" +
                   "\r\nConnection: close\r\n\r\n" + body;
        }
        while (!out_.empty()) {
            size_t put = 0;
            auto r = tls_->write(out_.data(), out_.size(), put);
            if (r != TlsSession::Result::Done) return wait(r);
            out_.erase(0, put);
        }
        // The response has been written in full, and returning false closes the connection.
        return false;
    }

    // WantRead or WantWrite narrows the watch to that direction and keeps the exchange alive.
    // Closed or failed sessions end it.
    bool wait(TlsSession::Result r) {
        if (r == TlsSession::Result::WantRead) watch_->set(EPOLLIN);
        else if (r == TlsSession::Result::WantWrite) watch_->set(EPOLLOUT);
        else return false;
        return true;
    }

    HttpsService& service_;
    UniqueFd fd_;
    std::unique_ptr<TlsSession> tls_;
    std::optional<Watch> watch_;
    bool established_ = false;
    std::string in_, out_;
};

HttpsService::HttpsService(Simulator& sim, const Device& device) : sim_(sim), device_(device) {}
HttpsService::~HttpsService() = default;

bool HttpsService::listen(std::string& err) {
    // A copy of the global TLS settings, so the data ports keep their own client-certificate and
    // certificate-writing options.
    TlsConfig tls = sim_.config().tls;
    tls.selfSigned = tls.certFile.empty();
    tls.writeCertFile.clear();
    tls.requestClientCert = false;
    tls.verifyClientCaFile.clear();
    tls.max12 = true;
    tls_ = TlsServer::create(tls, err);
    if (!tls_) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = device_.address;
    addr.sin_port = htons(static_cast<uint16_t>(sim_.config().secure.httpsPort));
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    if (!listener_ || setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listener_.get(), 64) < 0) {
        err = "HTTPS on " + addressText(device_.address) + ": " + strerror(errno);
        return false;
    }
    watch_.emplace(sim_.loop(), listener_.get(), *this);
    watch_->set(EPOLLIN);
    return true;
}

void HttpsService::onEvents(uint32_t) {
    // Accepts until accept4 fails, which includes having no connection left.
    while (true) {
        UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) return;
        conns_.push_back(std::make_unique<HttpsConnection>(*this, std::move(fd)));
    }
}

std::string HttpsService::sessionId() const {
    char text[9];
    snprintf(text, sizeof text, "%08x", ntohl(device_.address));
    return text;
}

void HttpsService::remove(HttpsConnection* conn) {
    auto it = std::find_if(conns_.begin(), conns_.end(), [conn](const auto& c) { return c.get() == conn; });
    if (it == conns_.end()) return;
    // remove is called from the connection's own onEvents, and destroying it here would free a
    // running object, so ownership passes to the loop.
    sim_.loop().retire(std::move(*it));
    conns_.erase(it);
}

std::pair<int, std::string> HttpsService::respond(const std::string& method, const std::string& path) const {
    if (method != "GET") return {405, R"({"data":null,"error":"method not allowed"})"};
    // Files under the root come before the API paths, so a file can shadow them.
    if (auto file = readRootFile(sim_.config().secure.httpsRoot, path)) return {200, *file};
    DeviceIdentity id = deviceIdentity(sim_, device_);
    std::string api = std::string(kApiPrefix) + "/" + kProtocol;
    // Both API paths sit under /api/v1/sdsci, and anything else is 404.
    if (path == api + "/api-info") {
        return {200, std::string(R"({"data":{"apiInfo":{"currentVersion":")") + kApiPrefix +
                         R"(","availableVersion":[")" + kApiPrefix + R"("],"deprecatedVersion":[]},)" +
                         R"("deviceInfo":{"configProtocol":")" + kProtocol + R"(","productType":)" +
                         jsonText(id.productType) + R"(,"modelName":)" + jsonText(id.modelName) +
                         R"(,"ipv4Address_Lan1":)" + jsonText(id.lan1Address) + R"(,"macAddress_Lan1":)" +
                         jsonText(id.lan1Mac) + R"(,"ipv4Address_Lan2":)" + jsonText(id.lan2Address) +
                         R"(,"macAddress_Lan2":)" + jsonText(id.lan2Mac) + R"(,"ipv6Address_Lan1":)" +
                         jsonText(id.lan1Ipv6) + R"(,"ipv6Address_Lan2":)" + jsonText(id.lan2Ipv6) + "}}}"};
    }
    if (path == api + "/system/device-service-info") {
        return {200, R"({"data":{"modelName":)" + jsonText(id.modelName) +
                         R"(,"configImport":true,"configExport":true,"certImport":true,"fwrUpgrade":false,)"
                         R"("allowList":true,"httpIpv4Console":false,"httpsIpv4Console":true,)"
                         R"("httpsIpv6Console":false,"assignIpv4IpAddr":true,"assignIpv6IpAddr":false,)"
                         R"("deviceRestart":true,"deviceResetToDefault":true,"supp3GDriver":false,)"
                         R"("serialPortNum":)" + std::to_string(id.serialPorts) + "}}"};
    }
    return {404, R"({"data":null,"error":"not found"})"};
}

}  // namespace ulbarsim
