// The TLS channel: one client context for every encrypted port, loaded from
// the local identity and the trust directory at each start, and a handshake
// that advances one step per relay pass.
#pragma once

#include "tables.h"

// Builds `sslc_ctx` afresh; missing or wrong files are logged and the daemon
// goes on (encrypted ports then fail the handshakes that need them).
void tls_context_setup();

// One handshake step for a port in state 5.
void ConnectSSL(ttys_entry& e, int64_t now);

int ssl_verify_callback(int ok, X509_STORE_CTX* ctx);

// Reads and writes of the relay loop, through the session for encrypted ports.
ssize_t port_read(ttys_entry& e, char* buf, size_t len);
ssize_t port_write(ttys_entry& e, const char* buf, size_t len);

// True when the session holds decrypted bytes that the socket no longer shows.
bool tls_has_pending(const ttys_entry& e);
