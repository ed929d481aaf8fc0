// The TLS channel: one client context for every encrypted port, loaded from
// the local identity and the trust directory at each start, and handshakes
// that advance one step per relay pass, each port on its own.
#pragma once

#include "tables.h"

// Builds `sslc_ctx` afresh; missing or wrong files are logged and the daemon
// goes on (encrypted ports then fail the handshakes that need them).
void tls_context_setup();

// One handshake step for a port in state 5. Ports shake hands side by side,
// each within its own time limit.
void ConnectSSL(ttys_entry& e, int64_t now);

// What a port in state 5 waits for on its socket (POLLIN or POLLOUT), so the
// relay loop wakes as soon as the device answers.
short tls_handshake_events(const ttys_entry& e);

int ssl_verify_callback(int ok, X509_STORE_CTX* ctx);

// Reads and writes of the relay loop, through the session for encrypted ports.
// PORT_WOULD_BLOCK: the TLS layer has nothing for the caller yet (a record that
// carried no data, say); the connection is fine.
constexpr ssize_t PORT_WOULD_BLOCK = -2;
ssize_t port_read(ttys_entry& e, char* buf, size_t len);
ssize_t port_write(ttys_entry& e, const char* buf, size_t len);

// True when the session holds decrypted bytes that the socket no longer shows.
bool tls_has_pending(const ttys_entry& e);
