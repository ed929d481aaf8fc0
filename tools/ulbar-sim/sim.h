// The simulated devices: data-port listeners, their connections, the local
// bridge, and the control socket.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "loop.h"

namespace ulbarsim {

class Simulator;
class Port;
class Bridge;
class PollResponder;
class DsciResponder;
class TlsServer;
class TlsSession;
class ControlClient;
class HttpsService;
class MdnsResponder;

class Connection : public Handler {
public:
    Connection(Port& port, UniqueFd fd, std::string peer);
    ~Connection() override;
    void start();
    void onEvents(uint32_t events) override;
    // Queues bytes for the peer (bridged ports).
    void send(const char* data, size_t n);
    size_t pending() const { return out_.size(); }
    void close(const char* why);

private:
    bool handshake();
    void pump();
    bool canRead() const;
    bool flush();
    long readSome(char* buf, size_t n);
    long writeSome(const char* buf, size_t n);
    void refillSource();
    void deliver(const char* data, size_t n);
    void updateInterest();

    Port& port_;
    UniqueFd fd_;
    std::optional<Watch> watch_;
    std::string peer_;
    Fault fault_;
    ByteQueue out_;
    uint64_t received_ = 0;
    uint64_t sourceLeft_ = 0;
    uint64_t sourceSent_ = 0;
    bool inputDone_ = false;  // peer finished sending, or the closeafter limit was hit
    std::unique_ptr<TlsSession> tls_;
    bool handshaking_ = false;
    bool tlsWantsWrite_ = false;
};

struct PortStats {
    uint64_t accepted = 0, bytesIn = 0, bytesOut = 0, handshakes = 0;
};

class Port : public Handler {
public:
    Port(Simulator& sim, in_addr_t address, int tcpPort);
    bool listen(std::string& err);
    void onEvents(uint32_t events) override;
    // The fault for connections accepted from now on.
    bool setFault(const Fault& fault, std::string& err);
    void drop();
    void remove(Connection* conn);

    Simulator& sim() { return sim_; }
    const Fault& fault() const { return fault_; }
    PortStats& stats() { return stats_; }
    const std::vector<std::unique_ptr<Connection>>& connections() const { return conns_; }
    std::string name() const;
    int tcpPort() const { return tcpPort_; }
    Bridge* bridge = nullptr;
    std::string peerSubject = "none";

private:
    Simulator& sim_;
    in_addr_t address_;
    int tcpPort_;
    Fault fault_;
    PortStats stats_;
    UniqueFd listener_;
    std::optional<Watch> watch_;
    std::vector<std::unique_ptr<Connection>> conns_;
};

// Relays one port to local descriptors (a pty master, or stdin and stdout).
class Bridge {
public:
    Bridge(EventLoop& loop, Port& port, UniqueFd in, UniqueFd out);
    ~Bridge();
    void send(const char* data, size_t n);  // bytes from the network
    size_t pending() const { return toLocal_.size(); }
    void update();  // re-evaluate interest after the port's connections changed

private:
    void onIn();
    void onOut();

    EventLoop& loop_;
    Port& port_;
    UniqueFd in_, out_;
    FunctionHandler inHandler_, outHandler_;
    std::optional<Watch> inWatch_, outWatch_;
    ByteQueue toLocal_;
};

struct Device {
    in_addr_t address;
    std::vector<std::unique_ptr<Port>> ports;
    std::unique_ptr<PollResponder> poll;
    std::unique_ptr<HttpsService> https;
    ~Device();
    std::unique_ptr<DsciResponder> dsci;
};

class Simulator {
public:
    explicit Simulator(Config config);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds every socket and writes the ready file; an error message, or "".
    std::string start();
    bool run() { return loop_.run(); }

    EventLoop& loop() { return loop_; }
    const Config& config() const { return config_; }
    TlsServer* tls() { return tls_.get(); }
    const Device* firstDevice() const { return devices_.empty() ? nullptr : devices_.front().get(); }
    std::vector<const Device*> devices() const;
    // Logs the line `makeLine()` builds; only with --verbose, so that busy
    // paths build no text otherwise.
    template <class MakeLine>
    void log(const MakeLine& makeLine) const {
        if (config_.verbose) writeLog(makeLine());
    }

    // One control command line to its one-line answer.
    std::string command(const std::string& line);

private:
    void writeLog(const std::string& line) const;
    std::string startBridge();
    std::string startControl();
    std::string startSignals();
    void onControlAccept();
    friend class ControlClient;
    void removeClient(ControlClient* client);
    std::vector<Device*> selectDevices(const std::string& word);
    std::vector<Port*> selectPorts(const std::string& addr, const std::string& index, std::string& err);

    Config config_;
    EventLoop loop_;
    std::unique_ptr<TlsServer> tls_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::unique_ptr<MdnsResponder> mdns_;
    std::unique_ptr<Bridge> bridge_;
    UniqueFd ptySlave_;
    UniqueFd control_;
    std::optional<FunctionHandler> controlHandler_;
    std::optional<Watch> controlWatch_;
    std::vector<std::unique_ptr<ControlClient>> clients_;
    UniqueFd signals_;
    std::optional<FunctionHandler> signalHandler_;
    std::optional<Watch> signalWatch_;
};

}  // namespace ulbarsim
