// What one LAN host may hold of the page server: a few connections, and each request a bounded
// time to arrive whole. The library's idle time-out restarts with every byte, so a host that
// trickles one header line every few seconds would hold a connection for ever without this.
#pragma once

#include <microhttpd.h>

namespace httpd {

constexpr unsigned kConnectionsPerHost = 16;
constexpr unsigned kRequestDeadlineMs = 10000;

// Connection notification callback (MHD_OPTION_NOTIFY_CONNECTION).
void guardConnection(void *, MHD_Connection *conn, void **socketCtx, MHD_ConnectionNotificationCode code);
// The request has arrived whole (its answer is being queued).
void guardRequestArrived(MHD_Connection *conn);
// The answer went out: a kept-alive connection's next request gets a deadline of its own.
void guardRequestDone(MHD_Connection *conn);
// Shuts the connections whose request did not arrive whole in time; called about once a second.
void guardSweep();

}  // namespace httpd
