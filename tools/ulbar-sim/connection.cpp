// Data-port listeners, their connections, and the local bridge.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "sim.h"
#include "tls.h"

namespace ulbarsim {

namespace {
constexpr long kWouldBlock = 0;
constexpr long kEof = -1;
constexpr long kError = -2;
constexpr size_t kChunk = 16 * 1024;
// Rounds of write-then-read per wake-up before yielding to other connections.
constexpr int kRoundsPerWake = 16;
// Source mode sends byte i of a connection as i % kSourcePeriod.
constexpr size_t kSourcePeriod = 251;

// The source bytes from any offset below kSourcePeriod on, for one chunk.
const std::array<char, kChunk + kSourcePeriod>& sourcePattern() {
    static const auto pattern = [] {
        std::array<char, kChunk + kSourcePeriod> p{};
        for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i % kSourcePeriod);
        return p;
    }();
    return pattern;
}
}  // namespace

// --- Connection -------------------------------------------------------------

Connection::Connection(Port& port, UniqueFd fd, std::string peer)
    : port_(port), fd_(std::move(fd)), peer_(std::move(peer)), fault_(port.fault()) {
    // The fault is copied from the port at accept time, so a later Port::setFault affects only
    // connections accepted after it.
    watch_.emplace(port_.sim().loop(), fd_.get(), *this);
    const Config& config = port_.sim().config();
    // Only Source mode has bytes of its own to send. In every other mode sourceLeft_ stays zero,
    // and the close check in pump depends only on input and the queue.
    if (config.mode == Mode::Source) sourceLeft_ = config.sourceBytes;
}

Connection::~Connection() = default;

void Connection::start() {
    // HandshakeStall never creates a TLS session, so the client's hello is never answered. Stall
    // still completes the handshake first.
    if (port_.sim().tls() && fault_.kind != FaultKind::HandshakeStall) {
        tls_ = port_.sim().tls()->session(fd_.get());
        if (!tls_) {
            close("cannot create TLS session");
            return;
        }
        handshaking_ = true;
    }
    // Runs the first handshake step or pump at once, and these set the watch's interest.
    onEvents(0);
}

void Connection::onEvents(uint32_t events) {
    if (events & EPOLLERR) {
        close("connection error");
        return;
    }
    // A stalled connection (on TLS ports: after its handshake) reads and writes
    // nothing and notices only a fully closed socket.
    bool stalled = fault_.kind == FaultKind::HandshakeStall || (fault_.kind == FaultKind::Stall && !handshaking_);
    // epoll still reports hang-up and error with an empty mask, which is how a stalled connection
    // notices that its peer is gone.
    if (stalled) {
        if (events & EPOLLHUP) close("peer gone");
        else watch_->set(0);
        return;
    }
    if (handshaking_) {
        if (!handshake()) return;
        // On TLS ports Stall takes effect only here, after the handshake; from now on onEvents
        // takes the stalled branch.
        if (fault_.kind == FaultKind::Stall) {
            watch_->set(0);
            return;
        }
    }
    pump();
}

bool Connection::handshake() {
    switch (tls_->handshake()) {
    case TlsSession::Result::Done:
        handshaking_ = false;
        port_.stats().handshakes++;
        // Stored on the port, so with several connections the port shows the subject of the last
        // finished handshake.
        port_.peerSubject = tls_->peerSubject();
        port_.sim().log([&] {
            return "tls " + port_.name() + " from " + peer_ + " client certificate: " + port_.peerSubject;
        });
        return true;
    case TlsSession::Result::WantRead: watch_->set(EPOLLIN); return false;
    case TlsSession::Result::WantWrite: watch_->set(EPOLLOUT); return false;
    default: close("TLS handshake failed"); return false;
    }
}

void Connection::pump() {
    char buf[kChunk];
    // Each round writes what is queued, then reads one chunk. The round limit keeps one busy
    // connection from starving the others.
    for (int round = 0; round < kRoundsPerWake; ++round) {
        // flush returns false only after it has closed this connection, so no member may be
        // touched after that.
        if (!flush()) return;
        // Closes only when input has ended, every queued byte has gone out and source mode has
        // nothing left. A CloseAfter connection that reached its limit also ends here.
        if (inputDone_ && out_.empty() && sourceLeft_ == 0) {
            bool limit = fault_.kind == FaultKind::CloseAfter && received_ >= fault_.limit;
            close(limit ? "closeafter limit reached" : "peer closed");
            return;
        }
        if (!canRead()) break;
        size_t want = sizeof buf;
        // With limit 100 and 90 bytes received, the read asks for 10. deliver then marks input
        // done, so no byte past the limit is read.
        if (fault_.kind == FaultKind::CloseAfter) want = std::min<uint64_t>(want, fault_.limit - received_);
        long n = readSome(buf, want);
        if (n == kError) {
            close("read error");
            return;
        }
        if (n == kEof) {
            inputDone_ = true;
            // Goes round again, so the next flush drains the queue and the close check can run.
            continue;
        }
        if (n == kWouldBlock) {
            updateInterest();
            return;
        }
        deliver(buf, static_cast<size_t>(n));
    }
    // Out of rounds: TLS may hold decrypted bytes the kernel knows nothing
    // about, so come back without waiting for an event.
    if (canRead()) port_.sim().loop().again(this, 0);
    updateInterest();
}

bool Connection::canRead() const {
    if (inputDone_ || handshaking_) return false;
    // Reading stops while the bridge holds 64 KiB or more for the local side. Without a bridge,
    // the limit applies to this connection's own echo or source queue.
    if (port_.bridge) return port_.bridge->pending() < kBackpressureBytes;
    return out_.size() < kBackpressureBytes;
}

void Connection::deliver(const char* data, size_t n) {
    port_.stats().bytesIn += n;
    received_ += n;
    if (fault_.kind == FaultKind::CloseAfter && received_ >= fault_.limit) inputDone_ = true;
    // Bridged input goes to the local side, Echo queues it back, and Sink and Source only count
    // it.
    if (port_.bridge) {
        port_.bridge->send(data, n);
    } else if (port_.sim().config().mode == Mode::Echo) {
        out_.append(data, n);
    }
}

// The bridge calls this with local bytes. There is no backpressure check here because the bridge
// reads only while every connection has room.
void Connection::send(const char* data, size_t n) {
    out_.append(data, n);
    port_.sim().loop().again(this, EPOLLOUT);
}

void Connection::refillSource() {
    // Keeps about 64 KiB of the pattern queued. After 16384 bytes the offset is 16384 % 251 = 69,
    // so the next chunk starts at pattern byte 69 and the sequence continues without a break.
    while (sourceLeft_ > 0 && out_.size() < kBackpressureBytes) {
        size_t n = std::min<uint64_t>(kChunk, sourceLeft_);
        out_.append(sourcePattern().data() + sourceSent_ % kSourcePeriod, n);
        sourceSent_ += n;
        sourceLeft_ -= n;
    }
}

bool Connection::flush() {
    // Remembers whether this queue held the bridge back, so the bridge is told only when the queue
    // drops below the threshold.
    bool wasFull = out_.size() >= kBackpressureBytes;
    refillSource();
    while (!out_.empty()) {
        // Writes at most 64 KiB per call and refills after each write, so a source stream keeps
        // the socket busy.
        long n = writeSome(out_.data(), std::min<size_t>(out_.size(), 4 * kChunk));
        if (n == kWouldBlock) break;
        if (n < 0) {
            close("write error");
            return false;
        }
        out_.consume(static_cast<size_t>(n));
        port_.stats().bytesOut += static_cast<uint64_t>(n);
        refillSource();
    }
    if (wasFull && port_.bridge && out_.size() < kBackpressureBytes) port_.bridge->update();
    return true;
}

long Connection::readSome(char* buf, size_t n) {
    if (tls_) {
        size_t got = 0;
        // Set only when TLS needs a writable socket to go on reading, so updateInterest adds
        // EPOLLOUT even when the queue is empty.
        tlsWantsWrite_ = false;
        switch (tls_->read(buf, n, got)) {
        case TlsSession::Result::Done: return static_cast<long>(got);
        case TlsSession::Result::WantRead: return kWouldBlock;
        case TlsSession::Result::WantWrite: tlsWantsWrite_ = true; return kWouldBlock;
        case TlsSession::Result::Closed: return kEof;
        case TlsSession::Result::Failed: return kError;
        }
    }
    ssize_t r = recv(fd_.get(), buf, n, 0);
    if (r > 0) return r;
    if (r == 0) return kEof;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kWouldBlock : kError;
}

long Connection::writeSome(const char* buf, size_t n) {
    if (tls_) {
        size_t put = 0;
        tlsWantsWrite_ = false;
        switch (tls_->write(buf, n, put)) {
        case TlsSession::Result::Done: return static_cast<long>(put);
        case TlsSession::Result::WantWrite: tlsWantsWrite_ = true; return kWouldBlock;
        case TlsSession::Result::WantRead: return kWouldBlock;
        default: return kError;
        }
    }
    // MSG_NOSIGNAL makes a write to a reset peer return an error instead of raising SIGPIPE.
    ssize_t r = ::send(fd_.get(), buf, n, MSG_NOSIGNAL);
    if (r >= 0) return r;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kWouldBlock : kError;
}

void Connection::updateInterest() {
    uint32_t events = 0;
    if (canRead()) events |= EPOLLIN;
    // A full queue drops EPOLLIN through canRead until flush empties it.
    if (!out_.empty() || sourceLeft_ > 0 || tlsWantsWrite_) events |= EPOLLOUT;
    watch_->set(events);
}

void Connection::close(const char* why) {
    port_.sim().log([&] { return "close " + port_.name() + " from " + peer_ + ": " + why; });
    tls_.reset();
    // FIN after the bytes already queued, before a close that may send RST
    // for unread input and throw them away.
    shutdown(fd_.get(), SHUT_WR);
    // The watch is removed before the descriptor closes, so the loop never holds a closed number.
    watch_.reset();
    fd_.reset();
    // remove hands this object to the loop for destruction, so every caller of close returns right
    // after it.
    port_.remove(this);
}

// --- Port -------------------------------------------------------------------

Port::Port(Simulator& sim, in_addr_t address, int tcpPort) : sim_(sim), address_(address), tcpPort_(tcpPort) {}

std::string Port::name() const { return addressText(address_) + ":" + std::to_string(tcpPort_); }

bool Port::listen(std::string& err) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = address_;
    addr.sin_port = htons(static_cast<uint16_t>(tcpPort_));
    // SO_REUSEADDR lets the port bind again while old connections linger in TIME_WAIT, which
    // happens when Refuse is lifted.
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd.get(), SOMAXCONN) < 0) {
        err = "cannot listen on " + name() + ": " + strerror(errno);
        return false;
    }
    listener_ = std::move(fd);
    watch_.emplace(sim_.loop(), listener_.get(), *this);
    watch_->set(EPOLLIN);
    return true;
}

bool Port::setFault(const Fault& fault, std::string& err) {
    // Refuse closes the listening socket so the kernel turns connection attempts away. Any other
    // fault reopens the socket if it was closed, while open connections keep the fault they were
    // accepted with.
    if (fault.kind == FaultKind::Refuse) {
        watch_.reset();
        listener_.reset();
    } else if (!listener_ && !listen(err)) {
        return false;
    }
    fault_ = fault;
    return true;
}

void Port::onEvents(uint32_t) {
    // Accepts at most 64 connections per wake-up. Any failure, including having none left, ends
    // the batch, and only descriptor exhaustion is logged.
    for (int i = 0; i < 64; ++i) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        UniqueFd fd(accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                            SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EMFILE || errno == ENFILE)
                sim_.log([&] { return "accept on " + name() + ": " + strerror(errno); });
            return;
        }
        stats_.accepted++;
        std::string peerText = addressText(peer.sin_addr.s_addr) + ":" + std::to_string(ntohs(peer.sin_port));
        // Under the Close fault the descriptor closes at continue, so the client sees its
        // connection accepted and closed at once.
        if (fault_.kind == FaultKind::Close) {
            sim_.log([&] { return "accept " + name() + " from " + peerText + " and close (fault)"; });
            continue;
        }
        int one = 1;
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sim_.log([&] { return "accept " + name() + " from " + peerText + " fault " + faultName(fault_); });
        conns_.push_back(std::make_unique<Connection>(*this, std::move(fd), peerText));
        conns_.back()->start();
        // A new connection can give the bridge room, and the first one is what enables the
        // bridge's input at all.
        if (bridge) bridge->update();
    }
}

// close removes the connection from conns_, so taking the back each time ends the loop.
void Port::drop() {
    while (!conns_.empty()) conns_.back()->close("dropped");
}

void Port::remove(Connection* conn) {
    auto it = std::find_if(conns_.begin(), conns_.end(), [conn](const auto& c) { return c.get() == conn; });
    if (it == conns_.end()) return;
    // remove is reached from inside the connection's own close, so ownership passes to the loop
    // rather than being destroyed here.
    sim_.loop().retire(std::move(*it));
    conns_.erase(it);
    if (bridge) bridge->update();
}

// --- Bridge -----------------------------------------------------------------

Bridge::Bridge(EventLoop& loop, Port& port, UniqueFd in, UniqueFd out)
    : loop_(loop), port_(port), in_(std::move(in)), out_(std::move(out)),
      inHandler_([this](uint32_t) { onIn(); }), outHandler_([this](uint32_t) { onOut(); }) {
    inWatch_.emplace(loop_, in_.get(), inHandler_);
    outWatch_.emplace(loop_, out_.get(), outHandler_);
    port_.bridge = this;
    update();
}

Bridge::~Bridge() { port_.bridge = nullptr; }

void Bridge::update() {
    if (inWatch_) {
        // Local bytes wait in the descriptor until a connection can take them.
        const auto& conns = port_.connections();
        // Local bytes are read only when at least one connection exists and every connection has
        // room, because each read is copied to all of them.
        bool room = !conns.empty() && std::all_of(conns.begin(), conns.end(), [](const auto& c) {
            return c->pending() < kBackpressureBytes;
        });
        inWatch_->set(room ? EPOLLIN : 0u);
    }
    if (outWatch_) outWatch_->set(toLocal_.empty() ? 0u : EPOLLOUT);
}

void Bridge::send(const char* data, size_t n) {
    toLocal_.append(data, n);
    update();
}

void Bridge::onIn() {
    char buf[kChunk];
    ssize_t n = read(in_.get(), buf, sizeof buf);
    if (n > 0) {
        for (const auto& conn : port_.connections()) conn->send(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // End of file or a hard error closes the local input for good, and update then skips it.
        inWatch_.reset();
        in_.reset();
    }
    update();
}

void Bridge::onOut() {
    bool wasFull = toLocal_.size() >= kBackpressureBytes;
    while (!toLocal_.empty()) {
        ssize_t n = write(out_.get(), toLocal_.data(), toLocal_.size());
        if (n > 0) {
            toLocal_.consume(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            break;
        } else {
            toLocal_.clear();  // the local side is gone; what it would have read is lost
            outWatch_.reset();
            out_.reset();
        }
    }
    if (wasFull && toLocal_.size() < kBackpressureBytes) {
        // Once the queue drops below the threshold, each connection is scheduled again so pump
        // resumes the reads it had stopped.
        for (const auto& conn : port_.connections()) loop_.again(conn.get(), 0);
    }
    update();
}

}  // namespace ulbarsim
