// Watching the device servers over UDP (option "-t"): identify requests, then
// periodic status requests by the protocol each device answers; ports of a
// device that reset them or fell silent are recycled.
#pragma once

#include "tables.h"

// Builds the server table, then opens and binds both polling sockets.
// Returns 0, or -1 after logging a failure.
int poll_async_server_init();

// Closes the polling sockets that are open.
void poll_close_sockets();

void poll_async_server_send(serv_entry& s, int64_t now);
void poll_ulbar_send(serv_entry& s, int64_t now);
// Each handles one waiting datagram; false when none was waiting.
bool poll_async_server_recv(int64_t now);
bool poll_ulbar_recv(int64_t now);

// The relay loop's polling step: sends, a look at each socket that reads
// what is waiting there, silence check.
void polling_step(int64_t now);
