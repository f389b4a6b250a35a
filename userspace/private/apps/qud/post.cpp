// The result report: one HTTP POST to the status server, tried three times.
#include "qud.h"

#include <ctype.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

// A status server that accepts and then says nothing must not stall the daemon for ever.
#define QUD_POST_IO_TIMEOUT_SEC 30

// Tries the resolved addresses in order until one connects. The caller owns the returned
// descriptor and must close it; -1 means that no address worked.
int connectTo(const char *host)
{
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *res = nullptr;
  if (getaddrinfo(host, "80", &hints, &res) != 0 || res == nullptr) {
    orvLog_error("error calling getaddrinfo()");
    return -1;
  }
  int fd = -1;
  bool created = false;
  for (struct addrinfo *ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0)
      continue;
    created = true;
    // Set before connect because on Linux the send timeout bounds the connection attempt too, not
    // just later sends.
    struct timeval tv = {QUD_POST_IO_TIMEOUT_SEC, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd);
      // Back to -1, since the loop condition and the final check both take a non-negative fd as a
      // connected one.
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0)
    orvLog_error(created ? "connect failed" : "Socket creation failed.");
  return fd;
}

// send may accept part of the buffer, so the loop advances by what was taken. MSG_NOSIGNAL makes a
// closed peer an error return here instead of a SIGPIPE that would end the daemon. A send that
// times out also gives false.
bool sendAll(int fd, const char *buf, size_t len)
{
  while (len > 0) {
    ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    buf += n;
    len -= (size_t)n;
  }
  return true;
}

}  // namespace

// The body is formatted first because the header needs its length, which counts the closing CR LF.
// Returns the request's length without the terminator, or -1 when either text does not fit: a body
// of 1023 characters passes, one of 1024 is refused.
int qudBuildPost(const QudContext *ctx, int result, const char *datetime, char *out, size_t size)
{
  char body[1024];
  int blen = snprintf(body, sizeof(body), "serialno=%s&datetime=%s&mac=%s&fwver=%s&status=%d\r\n", ctx->serialNumber,
                      datetime, ctx->baseMacAddress, ctx->firmwareVersion, result);
  if (blen < 0 || (size_t)blen >= sizeof(body))
    return -1;
  int n = snprintf(out, size,
                   "POST %s HTTP/1.0 \r\nAccept:*/*\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\nHost: %s\r\nContent-Length: %d\r\n\r\n%s",
                   ctx->info.statusPath, ctx->info.statusHost, blen, body);
  return n < 0 || (size_t)n >= size ? -1 : n;
}

// Makes one attempt and returns 0 only if the reply contains "200 ok" in any letter case. A failed
// connection, build, send or read gives -1, and each path after connecting closes the socket.
int post_result_to_server(QudContext *ctx, int result)
{
  orvLog_notice("Posting result code %d to server %s", result, ctx->info.statusHost);
  int fd = connectTo(ctx->info.statusHost);
  if (fd < 0)
    return -1;
  time_t now = (time_t)qudWallTime();
  struct tm tm;
  // Stays an empty string if the local time cannot be worked out; the report is then sent with an
  // empty datetime.
  char datetime[32] = "";
  if (localtime_r(&now, &tm))
    strftime(datetime, sizeof(datetime), "%Y-%m-%d %H:%M:%S", &tm);
  orvLog_notice("Current time = %s", datetime);
  char request[2048];
  int len = qudBuildPost(ctx, result, datetime, request, sizeof(request));
  if (len < 0 || !sendAll(fd, request, (size_t)len)) {
    orvLog_error("HTTP post failed");
    close(fd);
    return -1;
  }
  printf("\n\n%s\n\n", request);
  fflush(stdout);
  orvLog_notice("Sent %d bytes", len);

  char response[512];
  // One byte is held back for the terminator that the log's %s and strstr rely on.
  ssize_t got = recv(fd, response, sizeof(response) - 1, 0);
  orvLog_notice("Received %d bytes", got > 0 ? (int)got : 0);
  if (got <= 0) {
    orvLog_error("HTTP post failed");
    close(fd);
    return -1;
  }
  response[got] = '\0';
  orvLog_error("Server response is:");
  orvLog_error("%s", response);
  close(fd);
  for (ssize_t i = 0; i < got; i++)
    response[i] = (char)tolower((unsigned char)response[i]);
  // The status line may come anywhere in the bytes read; a NUL before it ends the text.
  if (strstr(response, "200 ok") != nullptr) {
    orvLog_notice("result post succeeded");
    return 0;
  }
  orvLog_error("result post failed");
  return -1;
}

// Callers are not told whether a report got through. Each failed attempt, the third included, is
// followed by a wait of 60000 to 599999 ms, so this can hold the caller for close to half an hour.
void postResult(QudContext *ctx, int result)
{
  for (int attempt = 0; attempt < QUD_POST_ATTEMPTS; attempt++) {
    orvLog_notice("Attempt %d of %d to post result to server..", attempt, QUD_POST_ATTEMPTS);
    if (post_result_to_server(ctx, result) == 0)
      return;
    // Wait before the next try, serving the bus; a WAN coming up ends the wait.
    uint64_t deadline = qudNowMs() + 60000 + (uint64_t)(qudRandom() % 540000);
    while (qudNowMs() < deadline) {
      sleep(1);
      // The bus is served here so that messages do not pile up during the wait. Leaving the inner
      // loop starts the next attempt at once, or ends the function after the last one.
      if (qudServeBus(ctx, 1000) == ORV_MSG_WAN_CONNECTION_UP)
        break;
    }
  }
}
