// Control connection reading and writing.
#include "control.h"

#include "protocol.h"
#include "orv_clock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace speedsvc {

void fatal(const char *what)
{
  perror(what);
  exit(1);
}

void fatalInvalid(const char *what)
{
  errno = EINVAL;
  fatal(what);
}

uint64_t monotonicMs() { return orvClock_monoMs(); }

// Waits for readability for up to timeoutMs, restarting after a signal.
// 1 readable, 0 time-out, -1 failure.
static int waitReadable(int fd, uint64_t timeoutMs)
{
  uint64_t end = monotonicMs() + timeoutMs;
  for (;;) {
    uint64_t now = monotonicMs();
    uint64_t left = now >= end ? 0 : end - now;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, left > INT32_MAX ? INT32_MAX : (int)left);
    if (r < 0 && errno == EINTR)
      continue;
    if (r == 0 && left > INT32_MAX)
      continue;
    return r < 0 ? -1 : r;
  }
}

int __recvMessage(int sock, char *buf, uint64_t waitSec)
{
  // The whole line, not each piece of it, must come within the period: a peer that trickles
  // a byte at a time cannot hold the connection longer.
  uint64_t end = monotonicMs() + waitSec * 1000;
  if (waitReadable(sock, waitSec * 1000) <= 0) {
    fprintf(stderr, "ERROR[%s, %d]: Socket Timeout", __func__, __LINE__);
    return -1;
  }
  size_t len = 0;
  bool ready = true;
  while (len == 0 || (buf[len - 1] != '\n' && len < kMsgSize - 1)) {
    uint64_t now = monotonicMs();
    if (!ready && (now >= end || waitReadable(sock, end - now) <= 0)) {
      fprintf(stderr, "ERROR[%s, %d]: TCP recv Timeout\n", __func__, __LINE__);
      return -1;
    }
    ready = false;
    ssize_t n = recv(sock, buf + len, kMsgSize - 1 - len, MSG_DONTWAIT);
    if (n == 0)
      return -1;  // the peer closed
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      fprintf(stderr, "ERROR[%s, %d]: TCP recv Timeout\n", __func__, __LINE__);
      return -1;
    }
    len += (size_t)n;
  }
  buf[len] = '\0';
  return buf[len - 1] == '\n' ? (int)len : -1;
}

bool sendMessage(int sock, const char *fmt, ...)
{
  char buf[kMsgSize];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  if (n < 0 || (size_t)n >= sizeof(buf)) {
    errno = EMSGSIZE;
    return false;
  }
  size_t done = 0;
  while (done < (size_t)n) {
    // No SIGPIPE: a peer that went away is an error to report, not a kill.
    ssize_t r = send(sock, buf + done, (size_t)n - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    done += (size_t)r;
  }
  return true;
}

int recvDatagram(int fd, char *buf, struct sockaddr_in *from, int timeoutMs)
{
  int r = waitReadable(fd, (uint64_t)(timeoutMs < 0 ? 0 : timeoutMs));
  if (r <= 0)
    return r;
  socklen_t len = sizeof(*from);
  memset(from, 0, sizeof(*from));
  ssize_t n;
  do
    n = recvfrom(fd, buf, kMsgSize - 1, 0, (struct sockaddr *)from, &len);
  while (n < 0 && errno == EINTR);
  if (n < 0)
    return -2;
  buf[n] = '\0';
  return 1;
}

uint32_t clock_us() { return (uint32_t)orvClock_monoUs(); }

const char *addrText(uint32_t addr, char buf[16])
{
  struct in_addr a = {addr};
  if (!inet_ntop(AF_INET, &a, buf, 16))
    buf[0] = '\0';
  return buf;
}

}  // namespace speedsvc
