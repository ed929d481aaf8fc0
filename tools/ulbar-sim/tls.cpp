/*
 * Builds one OpenSSL server context from the TLS settings and wraps each accepted socket in a
 * non-blocking server session. TlsServer::create sets up the credentials (generated self-signed,
 * or loaded from PEM files) and the client-certificate policy. session(fd) then makes an SSL in
 * accept state for one connected socket. The caller drives handshake and then read/write, waiting
 * again for readability or writability on WantRead or WantWrite. Each session call clears the
 * thread's error queue first, so classify judges only that call's errors.
 */
#include "tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

namespace ulbarsim {

namespace {

// Drains OpenSSL's error queue, appending each entry; an empty queue leaves just `what`.
std::string sslErrors(const std::string& what) {
    std::string text = what;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += std::string(": ") + buf;
    }
    return text;
}

// A fresh P-256 key and a ten-year self-signed certificate for it.
bool makeSelfSigned(Owned<EVP_PKEY>& key, Owned<X509>& cert) {
    // The serial is the current time in seconds. The issuer is set to the subject, which makes the
    // certificate self-signed. Returns false if any step fails.
    key.reset(EVP_EC_gen("P-256"));
    cert.reset(X509_new());
    if (!key || !cert) return false;
    // The version field counts from zero, so 2 marks an X509v3 certificate.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(time(nullptr)));
    // Valid from one day back, so clients whose clocks run slightly behind accept it, until 3650
    // days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    auto add = [name](const char* field, const char* value) {
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
    };
    return add("O", "Ulbar Simulator") && add("CN", "ulbar-sim") &&
           X509_set_issuer_name(cert.get(), name) && X509_set_pubkey(cert.get(), key.get()) &&
           X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
}

bool writeCert(X509* cert, const std::string& path) {
    // The BIO is owned, so the file is closed on return.
    Owned<BIO> bio(BIO_new_file(path.c_str(), "w"));
    return bio && PEM_write_bio_X509(bio.get(), cert) == 1;
}

// Records any certificate the client offers; only --tls-verify-client judges it.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

}  // namespace

std::unique_ptr<TlsServer> TlsServer::create(const TlsConfig& config, std::string& err) {
    auto server = std::make_unique<TlsServer>();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The context is owned by server before the null check, so every early return frees it with
    // server.
    server->ctx_.reset(ctx);
    if (!ctx) {
        err = sslErrors("SSL_CTX_new");
        return nullptr;
    }
    if (config.selfSigned) {
        Owned<EVP_PKEY> key;
        Owned<X509> cert;
        if (!makeSelfSigned(key, cert) || SSL_CTX_use_certificate(ctx, cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
            err = sslErrors("self-signed certificate");
            return nullptr;
        }
    } else if (SSL_CTX_use_certificate_chain_file(ctx, config.certFile.c_str()) != 1 ||
               SSL_CTX_use_PrivateKey_file(ctx, config.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
               SSL_CTX_check_private_key(ctx) != 1) {
        err = sslErrors("cannot load " + config.certFile + " / " + config.keyFile);
        return nullptr;
    }
    // Writes whichever certificate the context ended up using, generated or loaded.
    if (!config.writeCertFile.empty() && !writeCert(SSL_CTX_get0_certificate(ctx), config.writeCertFile)) {
        err = sslErrors("cannot write " + config.writeCertFile);
        return nullptr;
    }
    // The CA file serves both as the list offered to clients and as the trust store, and a client
    // without a certificate fails the handshake. Without a CA file, requestClientCert only asks
    // for a certificate.
    if (!config.verifyClientCaFile.empty()) {
        Owned<STACK_OF(X509_NAME)> names(SSL_load_client_CA_file(config.verifyClientCaFile.c_str()));
        if (!names || SSL_CTX_load_verify_locations(ctx, config.verifyClientCaFile.c_str(), nullptr) != 1) {
            err = sslErrors("cannot load " + config.verifyClientCaFile);
            return nullptr;
        }
        // release hands ownership of the list to the context.
        SSL_CTX_set_client_CA_list(ctx, names.release());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    } else if (config.requestClientCert) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAnyCertificate);
    }
    static const unsigned char kSessionContext[] = "ulbar-sim";
    // OpenSSL refuses to resume sessions when the server verifies peers and no session id context
    // is set. The -1 drops the trailing NUL.
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    if (config.max12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // A peer that vanishes without close_notify is an ordinary end of data here.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let write report fewer bytes than asked. A moving buffer lets a retry after
    // WantWrite pass the same data from a different address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return server;
}

std::unique_ptr<TlsSession> TlsServer::session(int fd) {
    SSL* ssl = SSL_new(ctx_.get());
    if (!ssl) return nullptr;
    // The session owns ssl before SSL_set_fd, so returning nullptr on failure frees it.
    auto session = std::make_unique<TlsSession>(ssl);
    if (SSL_set_fd(ssl, fd) != 1) return nullptr;
    SSL_set_accept_state(ssl);
    return session;
}

TlsSession::~TlsSession() {
    // Best effort close_notify; the socket is non-blocking and about to close.
    if (established_) {
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
    }
    ERR_clear_error();
}

TlsSession::Result TlsSession::classify(int ret) const {
    // Both SSL_ERROR_SYSCALL and SSL_ERROR_SSL become Failed. With SSL_OP_IGNORE_UNEXPECTED_EOF, a
    // peer that just disconnects reports ZERO_RETURN, which maps to Closed.
    switch (SSL_get_error(ssl_.get(), ret)) {
    case SSL_ERROR_WANT_READ: return Result::WantRead;
    case SSL_ERROR_WANT_WRITE: return Result::WantWrite;
    case SSL_ERROR_ZERO_RETURN: return Result::Closed;
    default: return Result::Failed;
    }
}

TlsSession::Result TlsSession::handshake() {
    ERR_clear_error();
    int ret = SSL_do_handshake(ssl_.get());
    if (ret == 1) {
        established_ = true;
        return Result::Done;
    }
    return classify(ret);
}

TlsSession::Result TlsSession::read(char* buf, size_t n, size_t& got) {
    ERR_clear_error();
    // The _ex calls return 0 on failure, and 0 is passed on to SSL_get_error.
    return SSL_read_ex(ssl_.get(), buf, n, &got) == 1 ? Result::Done : classify(0);
}

TlsSession::Result TlsSession::write(const char* buf, size_t n, size_t& put) {
    ERR_clear_error();
    return SSL_write_ex(ssl_.get(), buf, n, &put) == 1 ? Result::Done : classify(0);
}

std::string TlsSession::peerSubject() const {
    X509* cert = SSL_get0_peer_certificate(ssl_.get());
    if (!cert) return "none";
    char buf[512];
    // Subjects longer than 511 characters are cut to fit the buffer.
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
    return buf;
}

}  // namespace ulbarsim
