// TLS server side of the data ports (OpenSSL, non-blocking).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "config.h"
#include "openssl_ptr.h"

namespace ulbarsim {

// The shared OpenSSL owners under the simulator's short name.
template <class T>
using Owned = corvane::OsslPtr<T>;

class TlsSession {
public:
    enum class Result { Done, WantRead, WantWrite, Closed, Failed };

    explicit TlsSession(SSL* ssl) : ssl_(ssl) {}
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    Result handshake();
    Result read(char* buf, size_t n, size_t& got);
    Result write(const char* buf, size_t n, size_t& put);
    // One-line subject of the client certificate, or "none".
    std::string peerSubject() const;

private:
    Result classify(int ret) const;
    Owned<SSL> ssl_;
    bool established_ = false;
};

class TlsServer {
public:
    // nullptr and a message in `err` when the credentials cannot be set up.
    static std::unique_ptr<TlsServer> create(const TlsConfig& config, std::string& err);
    std::unique_ptr<TlsSession> session(int fd);

private:
    Owned<SSL_CTX> ctx_;
};

}  // namespace ulbarsim
