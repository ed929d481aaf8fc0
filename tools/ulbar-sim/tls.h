// TLS server side of the data ports (OpenSSL, non-blocking).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "config.h"

namespace ulbarsim {

// Frees what OpenSSL hands out, for std::unique_ptr.
struct OsslFree {
    void operator()(SSL* p) const { SSL_free(p); }
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(STACK_OF(X509_NAME)* p) const { sk_X509_NAME_pop_free(p, X509_NAME_free); }
};
template <class T>
using Owned = std::unique_ptr<T, OsslFree>;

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
