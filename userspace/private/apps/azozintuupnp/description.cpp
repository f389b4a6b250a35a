// The device description: one HTTP/1.1 GET to the LOCATION URL, the response read by our own
// bounded reader (miniupnpc's grows without a cap and has no overall deadline), the URL and the
// body parsed with miniupnpc.
#include "azozintuupnp.h"
#include "miniupnpc_parse.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// Fetches a box's description and fills a DescResult from it. UPNP_GetDeviceDescription splits the
// URL and checks the host, then miniwget3 connects through connecthostport, sends the request and
// hands back a malloc'ed body. parseDescription runs that body through the zintu callbacks, which
// share the DescResult as their only state. The caller is blocked meanwhile, so this many seconds
// bound the waits in connect and send.
constexpr int kSocketTimeoutSecs = 3;

uint64_t nowMs()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

// Reads the response on s, in reads of up to 2048 bytes each waiting at most 5 s (a read that
// waits longer ends the response), until the body is complete or the deadline passes. The
// body, malloc'ed, or null.
char *readResponse(int s, const char *host, unsigned short port, uint64_t deadline, int *size)
{
  HttpReader reader;
  HttpReader::Result r = HttpReader::HTTP_MORE;
  char buf[2048];
  while (r == HttpReader::HTTP_MORE) {
    uint64_t now = nowMs();
    if (now >= deadline) {
      orvLog_error("description from %s:%d not complete after %d s, given up", host, port,
                   ZINTU_DESC_DEADLINE_MS / 1000);
      return nullptr;
    }
    uint64_t left = deadline - now;
    int wait = left < ZINTU_READ_WAIT_MS ? (int)left : ZINTU_READ_WAIT_MS;
    struct pollfd pfd = {s, POLLIN, 0};
    int n = poll(&pfd, 1, wait);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      orvLog_error("poll Error");
      r = reader.end();
      break;
    }
    if (n == 0) {
      if (wait < ZINTU_READ_WAIT_MS)
        continue;  // the deadline, seen above
      r = reader.end();
      break;
    }
    ssize_t got = recv(s, buf, sizeof(buf), 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
      continue;
    if (got < 0)
      orvLog_error(" Error recv");
    r = got > 0 ? reader.feed(buf, (size_t)got) : reader.end();
  }
  if (r == HttpReader::HTTP_TOO_LARGE) {
    orvLog_error("description from %s:%d larger than %d bytes, not read further", host, port, ZINTU_DESC_MAX_BODY);
    return nullptr;
  }
  if (r != HttpReader::HTTP_DONE || reader.body().empty())
    return nullptr;
  char *body = (char *)malloc(reader.body().size());
  if (body == nullptr)
    return nullptr;
  memcpy(body, reader.body().data(), reader.body().size());
  *size = (int)reader.body().size();
  return body;
}

}  // namespace

int connecthostport(const char *host, unsigned short port)
{
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    printf(" Error connecting the socket \n");
    return -1;
  }
  // Both time-outs are best effort: a failure is logged and the connection is still tried. On
  // Linux the send time-out also bounds connect.
  struct timeval tv = {kSocketTimeoutSecs, 0};
  if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0)
    orvLog_error("Error setting  SO_RCVTIMEO  setsockopt");
  if (setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) < 0)
    orvLog_error("Error setting  SO_SNDTIMEO setsockopt");
  struct sockaddr_in dest = {};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(port);
  // The host is a dotted address: no name is ever resolved.
  int ok = port != 0 && inet_pton(AF_INET, host, &dest.sin_addr) == 1;
  if (ok) {
    int n = connect(s, (struct sockaddr *)&dest, sizeof(dest));
    // An interrupted connect goes on in the kernel, so the code waits for the socket to become
    // writable and does not call connect again.
    while (n < 0 && errno == EINTR) {
      struct pollfd pfd = {s, POLLOUT, 0};
      n = poll(&pfd, 1, kSocketTimeoutSecs * 1000);
      if (n < 0 && errno == EINTR)
        continue;
      // A poll result of 0 means the 3 seconds ran out. The break is needed because errno may
      // still hold EINTR from connect, which would start another round.
      if (n <= 0) {
        n = -1;
        break;
      }
      int err = 0;
      socklen_t len = sizeof(err);
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
        orvLog_error("Error getting  SO_ERROR getsockopt");
        n = -1;
      } else {
        n = err == 0 ? 0 : -1;
      }
    }
    ok = n == 0;
  }
  if (!ok) {
    orvLog_debug(" Error connecting to Host port Host=%s, port = %d\n", host, port);
    close(s);
    return -1;
  }
  return s;
}

char *miniwget3(const char *host, unsigned short port, const char *path, int *size)
{
  *size = 0;
  // One bound for the whole fetch: the connect, the request and every read.
  uint64_t deadline = nowMs() + ZINTU_DESC_DEADLINE_MS;
  int s = connecthostport(host, port);
  if (s < 0)
    return nullptr;
  char req[2048];
  int len = snprintf(req, sizeof(req),
                     "GET %s HTTP/%s\r\nHost: %s:%d\r\nConnection: Close\r\nUser-Agent:  AZO, Ubuntu/10.04, UPnP/1.0, "
                     "MiniUPnPc/1.5\r\n\r\n",
                     path, "1.1", host, port);
  if (len < 0 || len >= (int)sizeof(req)) {
    orvLog_error("description request too long for %s", host);
    close(s);
    return nullptr;
  }
  orvLog_debug(" Sending HTTP request %s \n", req);
  int sent = 0;
  while (sent < len) {
    ssize_t n = send(s, req + sent, (size_t)(len - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      perror("send");
      close(s);
      return nullptr;
    }
    sent += (int)n;
  }
  char *body = readResponse(s, host, port, deadline, size);
  close(s);
  return body;
}

void parseDescription(const char *body, int size, DescResult *result)
{
  struct xmlparser parser;
  memset(&parser, 0, sizeof(parser));
  parser.xmlstart = body;
  parser.xmlsize = size;
  parser.data = result;
  parser.starteltfunc = zintu::IGDstartelt;
  parser.endeltfunc = zintu::IGDendelt;
  parser.datafunc = zintu::IGDdata;
  parsexml(&parser);
}

int UPNP_GetDeviceDescription(const char *url, const char *expectedHost, DescResult *result)
{
  orvLog_debug(" Get description URL %s", url);
  char host[MINIUPNPC_MAXHOSTNAMELEN + 1];
  unsigned short port = 0;
  char *path = nullptr;
  unsigned int scope = 0;
  memset(host, 0, sizeof(host));
  if (!parseURL(url, host, &port, &path, &scope) || path == nullptr)
    return -1;
  // The parser and the LOCATION check must agree on whom we talk to.
  if (expectedHost != nullptr && strcmp(host, expectedHost) != 0) {
    orvLog_debug("description host %s is not %s", host, expectedHost);
    return -1;
  }
  int size = 0;
  char *body = miniwget3(host, port, path, &size);
  if (body == nullptr || size <= 0) {
    orvLog_error("error getting XML description %s\n", url);
    free(body);
    return -1;
  }
  // Cleared only once there is a body, so earlier failures leave the caller's result untouched. A
  // return of 0 means a body was parsed, not that a model was found: without one,
  // committed.modelName stays empty.
  memset(result, 0, sizeof(*result));
  parseDescription(body, size, result);
  free(body);
  return 0;
}
