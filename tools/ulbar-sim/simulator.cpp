// Start-up of the simulated devices and the control socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "https.h"
#include "mdns.h"
#include "dsci.h"
#include "polling.h"
#include "sim.h"
#include "tls.h"

namespace ulbarsim {

// One client of the control socket: lines in, one answer line per line out.
class ControlClient : public Handler {
public:
    // Members are initialised in declaration order, so fd_ already holds the moved descriptor when
    // watch_ registers it with the loop. Only reading is requested at first, because no answers
    // are queued yet.
    ControlClient(Simulator& sim, UniqueFd fd) : sim_(sim), fd_(std::move(fd)), watch_(sim.loop(), fd_.get(), *this) {
        watch_.set(EPOLLIN);
    }

    // Each event reads at most one 4096-byte chunk, answers every complete line through
    // Simulator::command, then sends as much queued output as the socket takes. An event without
    // EPOLLIN skips the read.
    void onEvents(uint32_t events) override {
        char buf[4096];
        ssize_t n = events & EPOLLIN ? recv(fd_.get(), buf, sizeof buf, 0) : -1;
        if (n > 0) {
            in_.append(buf, static_cast<size_t>(n));
            size_t eol;
            // A partial last line stays in in_ until a later read completes it. For example, "drop
            // * *\nqu" answers one command and keeps "qu".
            while ((eol = in_.find('\n')) != std::string::npos) {
                std::string line = in_.substr(0, eol);
                in_.erase(0, eol + 1);
                out_ += sim_.command(line) + "\n";
            }
        }
        // The client is dropped on orderly close (n == 0), on a receive error other than EAGAIN or
        // EINTR, or when more than 64 KiB arrives without a newline. Queued answers are still sent
        // once before the drop.
        bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || in_.size() > 64 * 1024;
        while (!out_.empty()) {
            ssize_t w = ::send(fd_.get(), out_.data(), out_.size(), MSG_NOSIGNAL);
            // A full or failed socket leaves the rest of out_ queued for the next EPOLLOUT.
            if (w <= 0) break;
            out_.erase(0, static_cast<size_t>(w));
        }
        // Return at once without touching any member, since removeClient has taken this client out
        // of clients_.
        if (gone) {
            sim_.removeClient(this);
            return;
        }
        // EPOLLOUT is asked for only while answers are queued, so the loop wakes to finish sending
        // but does not keep waking on an idle, writable socket.
        watch_.set(EPOLLIN | (out_.empty() ? 0u : EPOLLOUT));
    }

private:
    Simulator& sim_;
    UniqueFd fd_;
    Watch watch_;
    // in_ holds bytes not yet ending in a newline; out_ holds answer text not yet accepted by
    // send.
    std::string in_, out_;
};

Device::~Device() = default;

// The pointers do not own anything and stay valid only as long as devices_ keeps the devices.
std::vector<const Device*> Simulator::devices() const {
    std::vector<const Device*> out;
    for (const auto& d : devices_) out.push_back(d.get());
    return out;
}

Simulator::Simulator(Config config) : config_(std::move(config)) {}

// The control socket file is removed only if the socket was created, and the pty link only if the
// slave was opened.
Simulator::~Simulator() {
    if (!config_.controlPath.empty() && control_) unlink(config_.controlPath.c_str());
    if (ptySlave_ && !config_.bridgePty.empty()) unlink(config_.bridgePty.c_str());
}

void Simulator::writeLog(const std::string& line) const { fprintf(stderr, "ulbar-sim: %s\n", line.c_str()); }

namespace {

// Lifts the soft open-file limit up to the hard limit. Any failure is ignored and the current
// limit stays.
void raiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Returns false if reading or setting the flags fails.
bool setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Written under a temporary name first, so a reader never sees half a file.
bool writeReadyFile(const std::string& path) {
    // The temporary file sits beside the target, so rename replaces the target in one step. The
    // file holds the process id and a newline.
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return false;
    fprintf(f, "%d\n", static_cast<int>(getpid()));
    return fclose(f) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
}

std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

}  // namespace

// Starts everything in order: epoll, TLS, the devices and their services, mDNS, the bridge, the
// control socket, the signals, and last the ready file. It returns the first error text, or an
// empty string on success.
std::string Simulator::start() {
    raiseFileLimit();
    // Ignoring SIGPIPE means a write to a closed peer fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    if (!loop_.init()) return errnoText("epoll");
    std::string err;
    if (config_.tls.enabled()) {
        tls_ = TlsServer::create(config_.tls, err);
        if (!tls_) return err;
    }
    for (in_addr_t address : config_.addresses) {
        auto device = std::make_unique<Device>();
        device->address = address;
        for (int i = 0; i < config_.ports; ++i) {
            // Device i's ports use the numbers dataPort gives for indices 0 to config_.ports-1,
            // and each port begins with the configured fault.
            auto port = std::make_unique<Port>(*this, address, dataPort(config_.basePort, i));
            if (!port->setFault(config_.fault, err)) return err;
            device->ports.push_back(std::move(port));
        }
        if (config_.poll != PollProtocol::None) {
            device->poll = std::make_unique<PollResponder>(*this, *device);
            if (!device->poll->bind(err)) return err;
        }
        if (config_.secure.httpsPort) {
            device->https = std::make_unique<HttpsService>(*this, *device);
            if (!device->https->listen(err)) return err;
        }
        if (config_.dsci.enabled) {
            device->dsci = std::make_unique<DsciResponder>(*this, *device);
            if (!device->dsci->bind(err)) return err;
        }
        // A device is kept only after all its services have bound. On an early return its
        // unique_ptr frees the partly built device.
        devices_.push_back(std::move(device));
    }
    if (config_.secure.mdns) {
        mdns_ = std::make_unique<MdnsResponder>(*this);
        if (!mdns_->bind(err)) return err;
    }
    if (err = startBridge(); !err.empty()) return err;
    if (err = startControl(); !err.empty()) return err;
    if (err = startSignals(); !err.empty()) return err;
    // The ready file is written last, so its presence means every socket is already listening.
    if (!config_.readyFile.empty() && !writeReadyFile(config_.readyFile))
        return errnoText("cannot write " + config_.readyFile);
    return "";
}

// Precondition: at least one address and one port are configured. The first port of the first
// device is dereferenced without a check.
std::string Simulator::startBridge() {
    Port& port = *devices_.front()->ports.front();
    if (config_.stdio) {
        // Duplicates stdin and stdout onto descriptors 3 or higher with close-on-exec, so the
        // Bridge owns and closes its own copies.
        UniqueFd in(fcntl(0, F_DUPFD_CLOEXEC, 3)), out(fcntl(1, F_DUPFD_CLOEXEC, 3));
        if (!in || !out || !setNonBlocking(in.get()) || !setNonBlocking(out.get())) return errnoText("stdio");
        bridge_ = std::make_unique<Bridge>(loop_, port, std::move(in), std::move(out));
        return "";
    }
    // When neither stdio nor a pty is requested, there is no bridge, and that is not an error.
    if (config_.bridgePty.empty()) return "";
    UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!master || grantpt(master.get()) < 0 || unlockpt(master.get()) < 0) return errnoText("pty");
    const char* slaveName = ptsname(master.get());
    if (!slaveName) return errnoText("ptsname");
    std::string slavePath = slaveName;
    // Holding the slave open keeps the master readable (no EIO) while no
    // program has the port open; raw mode keeps the line discipline out of it.
    ptySlave_.reset(open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios tio{};
    if (!ptySlave_ || tcgetattr(ptySlave_.get(), &tio) < 0) return errnoText(slavePath);
    cfmakeraw(&tio);
    tcsetattr(ptySlave_.get(), TCSANOW, &tio);
    // Clears whatever is at the link path, because symlink fails if the path exists.
    unlink(config_.bridgePty.c_str());
    if (symlink(slavePath.c_str(), config_.bridgePty.c_str()) < 0) return errnoText("symlink " + config_.bridgePty);
    // Bridge takes separate read and write descriptors, so the master is duplicated to give each
    // side its own owner.
    UniqueFd out(fcntl(master.get(), F_DUPFD_CLOEXEC, 3));
    if (!out) return errnoText("dup");
    bridge_ = std::make_unique<Bridge>(loop_, port, std::move(master), std::move(out));
    return "";
}

std::string Simulator::startControl() {
    // An empty path means there is no control socket.
    if (config_.controlPath.empty()) return "";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Uses >= to leave room for the terminating NUL; addr is zeroed, so the copied path ends in a
    // NUL.
    if (config_.controlPath.size() >= sizeof addr.sun_path) return "control path too long";
    memcpy(addr.sun_path, config_.controlPath.c_str(), config_.controlPath.size());
    // A socket file left at the path would make bind fail, so it is removed first.
    unlink(config_.controlPath.c_str());
    control_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!control_ || bind(control_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        listen(control_.get(), 16) < 0)
        return errnoText("control socket " + config_.controlPath);
    // The handler and watch live in Simulator's optionals, so they last as long as the listening
    // socket does.
    controlHandler_.emplace([this](uint32_t) { onControlAccept(); });
    controlWatch_.emplace(loop_, control_.get(), *controlHandler_);
    controlWatch_->set(EPOLLIN);
    return "";
}

void Simulator::onControlAccept() {
    // Accepts one connection per event. If accept fails, nothing is added, and each new client
    // registers itself with the loop in its constructor.
    UniqueFd fd(accept4(control_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd) clients_.push_back(std::make_unique<ControlClient>(*this, std::move(fd)));
}

// An unknown pointer is ignored. The client's ownership goes to loop_.retire instead of being
// destroyed here, because this is called from inside that client's onEvents.
void Simulator::removeClient(ControlClient* client) {
    auto it = std::find_if(clients_.begin(), clients_.end(), [client](const auto& c) { return c.get() == client; });
    if (it == clients_.end()) return;
    loop_.retire(std::move(*it));
    clients_.erase(it);
}

// SIGTERM, SIGINT and SIGHUP are blocked first, so they arrive through the signalfd rather than
// their default actions. Any of them stops the loop.
std::string Simulator::startSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signals_.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signals_) return errnoText("signalfd");
    signalHandler_.emplace([this](uint32_t) { loop_.stop(); });
    signalWatch_.emplace(loop_, signals_.get(), *signalHandler_);
    signalWatch_->set(EPOLLIN);
    return "";
}

// --- Control commands ---------------------------------------------------------

std::vector<Device*> Simulator::selectDevices(const std::string& word) {
    // "*" selects every device; otherwise the word must parse as an address equal to a device's. A
    // word that fails to parse selects nothing.
    std::vector<Device*> selected;
    auto address = parseAddress(word);
    for (const auto& device : devices_) {
        if (word == "*" || (address && *address == device->address)) selected.push_back(device.get());
    }
    return selected;
}

// On error, fills err and returns an empty list. With ports = 4, index "3" picks ports[3], "4"
// gives "no port 4", and "*" picks all four ports of each selected device.
std::vector<Port*> Simulator::selectPorts(const std::string& addr, const std::string& index, std::string& err) {
    std::vector<Port*> selected;
    auto devices = selectDevices(addr);
    auto n = parseNumber(index);
    if (devices.empty()) {
        err = "no device " + addr;
    } else if (index != "*" && (!n || *n >= static_cast<uint64_t>(config_.ports))) {
        err = "no port " + index;
    }
    if (!err.empty()) return selected;
    for (Device* device : devices) {
        if (index == "*") {
            for (const auto& port : device->ports) selected.push_back(port.get());
        } else {
            selected.push_back(device->ports[*n].get());
        }
    }
    return selected;
}

// Splits the line on whitespace and dispatches on the first word. The device selector comes second
// and the port third. Every answer starts with "ok" or "error".
std::string Simulator::command(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return "error empty command";
    const std::string& cmd = words[0];
    if (cmd == "quit" && words.size() == 1) {
        loop_.stop();
        return "ok";
    }
    // A known command with the wrong word count falls through to "unknown command".
    if ((cmd == "fault" && words.size() >= 4) || ((cmd == "drop" || cmd == "stats" || cmd == "peercert") && words.size() == 3)) {
        std::string err;
        auto ports = selectPorts(words[1], words[2], err);
        if (!err.empty()) return "error " + err;
        if (cmd == "fault") {
            auto fault = parseFault({words.begin() + 3, words.end()});
            if (!fault) return "error bad fault";
            // Stops at the first failing port, and ports earlier in the list keep their new fault.
            for (Port* port : ports) {
                if (!port->setFault(*fault, err)) return "error " + err;
            }
            return "ok";
        }
        if (cmd == "drop") {
            for (Port* port : ports) port->drop();
            return "ok";
        }
        if (cmd == "peercert") return ports.size() == 1 ? "ok " + ports.front()->peerSubject : "error peercert wants one port";
        // Totals are summed over every selected port; for example, "stats * *" with two devices of
        // four ports adds up eight ports.
        PortStats sum;
        size_t connected = 0;
        for (Port* port : ports) {
            sum.accepted += port->stats().accepted;
            sum.bytesIn += port->stats().bytesIn;
            sum.bytesOut += port->stats().bytesOut;
            sum.handshakes += port->stats().handshakes;
            connected += port->connections().size();
        }
        return "ok accepted=" + std::to_string(sum.accepted) + " bytes_in=" + std::to_string(sum.bytesIn) +
               " bytes_out=" + std::to_string(sum.bytesOut) + " connected=" + std::to_string(connected) +
               " handshakes=" + std::to_string(sum.handshakes);
    }
    // The device is checked before polling, so an unknown device is reported first. device->poll
    // exists only when polling is on, which the check below ensures before the loop. The answer is
    // the last device's reply, or the first error.
    if (words.size() >= 2 && isPollCommand(cmd)) {
        auto devices = selectDevices(words[1]);
        if (devices.empty()) return "error no device " + words[1];
        if (config_.poll == PollProtocol::None) return "error polling is off (--poll)";
        if (cmd == "pollstats" && devices.size() != 1) return "error pollstats wants one device";
        std::string answer;
        for (Device* device : devices) {
            answer = device->poll->command(words);
            if (answer.rfind("error", 0) == 0) break;
        }
        return answer;
    }
    // Same pattern as polling: dsci is created only when enabled, and the answer is the last
    // device's reply or the first error.
    if (words.size() >= 2 && isDsciCommand(cmd)) {
        auto devices = selectDevices(words[1]);
        if (devices.empty()) return "error no device " + words[1];
        if (!config_.dsci.enabled) return "error the DSCI responder is off (--dsci)";
        if (cmd == "dscistats" && devices.size() != 1) return "error dscistats wants one device";
        std::string answer;
        for (Device* device : devices) {
            answer = device->dsci->command(words);
            if (answer.rfind("error", 0) == 0) break;
        }
        return answer;
    }
    return "error unknown command (see ulbar-sim --help): " + line;
}

}  // namespace ulbarsim
