// TCP connections to the device servers. Connects and closes run in short
// forked children that report through the shared pipe, so a device that does
// not answer never stalls the relay loop.
#pragma once

#include "tables.h"

void OpenTcpSocket(ttys_entry& e, int64_t now);
void ConnectTcp(ttys_entry& e, int64_t now);
void CloseTcp(ttys_entry& e, int64_t now);
// Reads at most one child report, for whichever port it names.
void ConnectCheck(int64_t now);
void recv_fail_message(ttys_entry& e, int64_t now);

// Ends the port's TLS session, if any, and closes its socket.
void close_connection(ttys_entry& e);
