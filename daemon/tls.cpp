#include "tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "log.h"
#include "paths.h"

namespace {

constexpr int64_t HANDSHAKE_LIMIT = 10;  // seconds one port's handshake may take
constexpr uint64_t CTX_OPTIONS = 0x80000850;

using SecurityCallback = int (*)(const SSL*, const SSL_CTX*, int, int, int, void*, void*);
SecurityCallback library_security = nullptr;

// The library's own security rules, with one exception: TLS 1.0 and 1.1 sign
// the handshake with MD5+SHA-1 (SHA-1 for ECDSA), the only choice those
// versions have, so older devices could not connect at all. Certificates are
// still judged by the security level: weak keys and SHA-1 signatures in the
// device's chain fail its verification.
int legacy_handshake_security(const SSL* s, const SSL_CTX* ctx, int op, int bits, int nid, void* other, void* ex) {
    if (s != nullptr && (op & SSL_SECOP_OTHER_TYPE) == SSL_SECOP_OTHER_SIGALG && SSL_version(s) < TLS1_2_VERSION &&
        (nid == NID_md5_sha1 || nid == NID_sha1))
        return 1;
    return library_security(s, ctx, op, bits, nid, other, ex);
}

// The library's level (a system's configuration may raise it), never below 1.
void keep_security_level(SSL_CTX* ctx) {
    if (SSL_CTX_get_security_level(ctx) < 1) SSL_CTX_set_security_level(ctx, 1);
    if (library_security == nullptr) library_security = SSL_CTX_get_security_callback(ctx);
    SSL_CTX_set_security_callback(ctx, legacy_handshake_security);
}

void handshake_done(ttys_entry& e) {
    if (e.ssl_mode == 2) {
        corvane::OsslPtr<X509> peer(SSL_get1_peer_certificate(e.ssl.get()));
        if (!peer) {
            log_event("No certificate received from server.\n");
            e.state = ST_MUST_CLOSE;
        } else if (SSL_get_verify_result(e.ssl.get()) != X509_V_OK) {
            log_event("SSL_get_verify_result failed");
            e.state = ST_MUST_CLOSE;
        } else {
            log_event("SSL_get_verify_result pass");
            e.handshake_time = 0;
            e.state = ST_TRANSFER;
        }
        return;
    }
    e.handshake_time = 0;
    e.state = ST_TRANSFER;
    log_event("SSL Connect Success!");
}

void handshake_error(ttys_entry& e, int code) {
    switch (code) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        log_event("SSL_ERROR_WANT_WRITE");
        break;
    case SSL_ERROR_SYSCALL:
        e.state = ST_MUST_CLOSE;
        break;
    case SSL_ERROR_SSL:
    case SSL_ERROR_WANT_X509_LOOKUP:
    case SSL_ERROR_ZERO_RETURN:
    case SSL_ERROR_WANT_CONNECT:
        e.state = ST_MUST_CLOSE;
        log_event("SSL_connect Other Error %d", code);
        break;
    default:
        break;
    }
}

// Makes the (blocking) socket non-blocking for one TLS step and gives it its
// flags back afterwards, so the relay's plain reads and writes block as usual.
class NonBlockingStep {
public:
    NonBlockingStep(int sock, bool log_failures) : sock_(sock), flags_(::fcntl(sock, F_GETFL, 0)) {
        if (flags_ < 0 && log_failures) log_event("fcntl F_GETFL fail!");
        if (::fcntl(sock, F_SETFL, (flags_ < 0 ? 0 : flags_) | O_NONBLOCK) < 0 && log_failures)
            log_event("fcntl F_SETFL fail!");
    }
    ~NonBlockingStep() {
        if (flags_ >= 0) ::fcntl(sock_, F_SETFL, flags_);
    }
    NonBlockingStep(const NonBlockingStep&) = delete;
    NonBlockingStep& operator=(const NonBlockingStep&) = delete;

private:
    int sock_;
    int flags_;
};

}  // namespace

void tls_context_setup() {
    sslc_ctx.reset();
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    sslc_ctx.reset(SSL_CTX_new(TLS_method()));
    SSL_CTX* ctx = sslc_ctx.get();
    if (ctx == nullptr) return;
    char trust[128], cert[128], key[128];
    std::snprintf(trust, sizeof trust, "%s/certificate/", corvane_home());
    std::snprintf(cert, sizeof cert, "%s/local_cert/%s", corvane_home(), "local_cert.pem");
    std::snprintf(key, sizeof key, "%s/local_cert/%s", corvane_home(), "local_key.pem");
    if (SSL_CTX_load_verify_locations(ctx, nullptr, trust) != 1) log_event("Error loading certificates.\n");
    if (SSL_CTX_use_certificate_file(ctx, cert, SSL_FILETYPE_PEM) != 1)
        log_event("SSL_CTX_use_certificate_file() error\n");
    if (SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1)
        log_event("SSL_CTX_use_PrivateKey_file() error\n");
    if (SSL_CTX_check_private_key(ctx) != 1) log_event("SSL_CTX_check_private_key() error\n");
    ERR_clear_error();
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, ssl_verify_callback);
    SSL_CTX_set_options(ctx, CTX_OPTIONS);
    SSL_CTX_set_cipher_list(ctx, "ALL:@STRENGTH");
    SSL_CTX_set_options(ctx, CTX_OPTIONS);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    // Not level 0: a device with a weak key or a SHA-1 signed certificate
    // must not pass the check of SSL mode 2.
    keep_security_level(ctx);
}

int ssl_verify_callback(int ok, X509_STORE_CTX* ctx) {
    int err = X509_STORE_CTX_get_error(ctx);
    if (ok == 0)
        log_event("[%s][%d] SSL verification error: %s", "ssl_verify_callback", 2283,
                  X509_verify_cert_error_string(err));
    return ok;
}

void ConnectSSL(ttys_entry& e, int64_t now) {
    // Every port runs its own handshake: a silent device costs the others
    // nothing and is given up after the limit.
    if (e.handshake_time == 0) {
        e.handshake_time = now;
    } else if (now - e.handshake_time >= HANDSHAKE_LIMIT) {
        e.state = ST_MUST_CLOSE;
        e.handshake_time = 0;
        log_event("SSL handshake timeout (%s) !", e.name);
        return;
    }
    if (!e.ssl) {
        e.ssl.reset(SSL_new(sslc_ctx.get()));
        if (!e.ssl) {
            log_event("SSL_new() error!");
            return;
        }
        if (e.ssl_mode == 2)
            SSL_set_verify(e.ssl.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, ssl_verify_callback);
        else  // no callback: a null one would keep the context's
            SSL_set_verify(e.ssl.get(), SSL_VERIFY_NONE, [](int ok, X509_STORE_CTX*) { return ok; });
        if (SSL_set_fd(e.ssl.get(), e.sock_fd.get()) != 1) log_event("SSL_set_fd() error!");
        SSL_set_connect_state(e.ssl.get());
    }
    NonBlockingStep step(e.sock_fd.get(), true);
    // A step is taken only when the socket is ready for what the handshake
    // waits for, so a silent device neither spins nor floods the log.
    pollfd pfd{e.sock_fd.get(), tls_handshake_events(e), 0};
    if (::poll(&pfd, 1, 0) > 0) {
        ERR_clear_error();
        int rc = SSL_do_handshake(e.ssl.get());
        if (rc == 1)
            handshake_done(e);
        else
            handshake_error(e, SSL_get_error(e.ssl.get(), rc));
    }
}

short tls_handshake_events(const ttys_entry& e) {
    // Before the first step (nothing wanted yet) the client speaks first.
    return e.ssl && SSL_want_read(e.ssl.get()) ? POLLIN : POLLOUT;
}

// A readable socket may carry only TLS housekeeping (session tickets, key
// updates): the read then must not wait for data on the blocking socket, or
// the whole loop would stall until this device sends something.
ssize_t port_read(ttys_entry& e, char* buf, size_t len) {
    if (e.ssl_mode == 0) return ::read(e.sock_fd.get(), buf, len);
    if (!e.ssl) return -1;
    NonBlockingStep step(e.sock_fd.get(), false);
    ERR_clear_error();
    int n = SSL_read(e.ssl.get(), buf, static_cast<int>(len));
    int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(e.ssl.get(), n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return PORT_WOULD_BLOCK;
    return n;
}

ssize_t port_write(ttys_entry& e, const char* buf, size_t len) {
    if (e.ssl_mode == 0) return ::write(e.sock_fd.get(), buf, len);
    if (!e.ssl) return -1;
    ERR_clear_error();
    int n = SSL_write(e.ssl.get(), buf, static_cast<int>(len));
    if (n <= 0) {
        int err = SSL_get_error(e.ssl.get(), n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return PORT_WOULD_BLOCK;
    }
    return n;
}

bool tls_has_pending(const ttys_entry& e) {
    return e.ssl_mode != 0 && e.ssl && SSL_pending(e.ssl.get()) > 0;
}
