#include "guard.h"

#include "orv.h"
#include "orv_clock.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <map>
#include <mutex>

namespace httpd {

namespace {

struct Watched {
  int fd = -1;
  uint64_t sinceMs = 0;  // accepted, or the previous answer sent
  bool arrived = false;  // the current request's headers are in
  bool shut = false;
};

// Entries go at the library's "closed" notification, which comes before it closes the socket:
// under this mutex a sweep never shuts a descriptor that another connection has taken over.
std::mutex g_mutex;
std::map<MHD_Connection *, Watched> g_watched;

std::string peerText(MHD_Connection *conn)
{
  const MHD_ConnectionInfo *ci = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  char text[INET6_ADDRSTRLEN] = "?";
  if (ci && ci->client_addr) {
    const sockaddr *sa = ci->client_addr;
    if (sa->sa_family == AF_INET)
      inet_ntop(AF_INET, &((const sockaddr_in *)sa)->sin_addr, text, sizeof text);
    else if (sa->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &((const sockaddr_in6 *)sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

void guardConnection(void *, MHD_Connection *conn, void **, MHD_ConnectionNotificationCode code)
{
  std::lock_guard<std::mutex> guard(g_mutex);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    g_watched.erase(conn);
    return;
  }
  const MHD_ConnectionInfo *ci = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
  Watched w;
  w.fd = ci ? ci->connect_fd : -1;
  w.sinceMs = orvClock_monoMs();
  g_watched[conn] = w;
}

void guardRequestArrived(MHD_Connection *conn)
{
  std::lock_guard<std::mutex> guard(g_mutex);
  auto it = g_watched.find(conn);
  if (it != g_watched.end())
    it->second.arrived = true;
}

void guardRequestDone(MHD_Connection *conn)
{
  std::lock_guard<std::mutex> guard(g_mutex);
  auto it = g_watched.find(conn);
  if (it != g_watched.end()) {
    it->second.arrived = false;
    it->second.sinceMs = orvClock_monoMs();
  }
}

void guardSweep()
{
  std::lock_guard<std::mutex> guard(g_mutex);
  uint64_t now = orvClock_monoMs();
  for (auto &[conn, w] : g_watched) {
    if (w.arrived || w.shut || w.fd < 0 || now - w.sinceMs < kRequestDeadlineMs)
      continue;
    // The library sees the end of the stream and closes the connection itself.
    shutdown(w.fd, SHUT_RDWR);
    w.shut = true;
    orvLog_notice("closing a connection from %s: no whole request within %u s", peerText(conn).c_str(),
                  kRequestDeadlineMs / 1000);
  }
}

}  // namespace httpd
