// The device's HTTPS service: the API information and the device service
// information documents, in the envelope {"data": ...}.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fd.h"
#include "loop.h"
#include "tls.h"

namespace ulbarsim {

class Simulator;
struct Device;
class HttpsConnection;

// The identity a device describes in its documents and mDNS answers.
struct DeviceIdentity {
    std::string lan1Address, lan1Mac, lan2Address, lan2Mac, lan1Ipv6, lan2Ipv6;
    std::string modelName;
    std::string productType = "ulbar-ns";
    int serialPorts = 0;
};
DeviceIdentity deviceIdentity(const Simulator& sim, const Device& device);

class HttpsService : public Handler {
public:
    HttpsService(Simulator& sim, const Device& device);
    ~HttpsService() override;
    bool listen(std::string& err);
    void onEvents(uint32_t events) override;
    // The status and body for one GET of `path`.
    std::pair<int, std::string> respond(const std::string& method, const std::string& path) const;
    void remove(HttpsConnection* conn);
    Simulator& sim() { return sim_; }
    // The session cookie devices hand out: the device's address in hex.
    std::string sessionId() const;
    TlsServer& tls() { return *tls_; }

private:
    Simulator& sim_;
    const Device& device_;
    std::unique_ptr<TlsServer> tls_;
    UniqueFd listener_;
    std::optional<Watch> watch_;
    std::vector<std::unique_ptr<HttpsConnection>> conns_;
};

}  // namespace ulbarsim
