// Measures how closely the engine keeps its rate: starts one flow over
// loopback and times its datagrams as the kernel received them.
//   fap_pace <kbps> <packet_length> <seconds>
// Prints one line: configured and measured wire rate and the error in %.
#include "fapctl.h"
#include "flow.h"
#include "pace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// Opens two UDP sockets on loopback, gives their ports to the engine and sends one start packet
// between them, then counts the flow until it is complete or a second passes in silence. The rate
// comes from the kernel's receive stamps of the first and last flow packets, so delays in reading
// do not distort it. Stamping and the engine's send configuration must be in place before the
// start packet leaves, because that packet triggers the flow. The exit code is 0 only when the
// full count arrived.
int udpSocket(uint16_t *port, int rcvbuf)
{
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  // Going past the system's buffer limit needs a privilege. The result is ignored, so without it
  // the socket keeps its default size and may lose packets at high rates.
  if (rcvbuf)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf));
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof(a);
  if (bind(fd, (struct sockaddr *)&a, sizeof(a)) != 0 || getsockname(fd, (struct sockaddr *)&a, &l) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc != 4) {
    fprintf(stderr, "usage: %s <kbps> <packet_length> <seconds>\n", argv[0]);
    return 2;
  }
  uint32_t rate = (uint32_t)strtoul(argv[1], nullptr, 10);
  uint32_t len = (uint32_t)strtoul(argv[2], nullptr, 10);
  uint32_t secs = (uint32_t)strtoul(argv[3], nullptr, 10);
  // Eight bytes hold the start packet's two words, and 1500 is the size of the buffer it is sent
  // from.
  if (rate == 0 || len < 8 || len > 1500 || secs == 0) {
    fprintf(stderr, "fap_pace: rate > 0, 8 <= length <= 1500, seconds > 0\n");
    return 2;
  }
  // One kbit/s is 125 bytes a second. With 66 bytes of overhead, 100000 kbps for 10 s at length
  // 1434 gives 125000000 / 1500 = 83333 packets, rounded down. The cast keeps the product in 64
  // bits.
  uint64_t count = (uint64_t)secs * rate * 125u / (len + fap::kWireOverhead);
  uint16_t txPort, rxPort;
  int tx = udpSocket(&txPort, 0);
  int rx = udpSocket(&rxPort, 64 << 20);
  if (tx < 0 || rx < 0) {
    perror("socket");
    return 1;
  }
  int on = 1;
  setsockopt(rx, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  uint32_t lo = htonl(INADDR_LOOPBACK);
  if (fapCtlPerf_enable() != 0 || fapCtlPerf_txConfig(lo, txPort, lo, rxPort) != 0) {
    perror("fapCtlPerf_txConfig");
    return 1;
  }
  static uint8_t start[1500];
  uint32_t w[2] = {htonl((uint32_t)count), htonl(rate)};
  memcpy(start, w, sizeof(w));
  struct sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = lo;
  to.sin_port = htons(rxPort);
  if (sendto(tx, start, len, 0, (struct sockaddr *)&to, sizeof(to)) != (ssize_t)len) {
    perror("sendto");
    return 1;
  }

  constexpr int kBatch = 256;
  static uint8_t bufs[kBatch][64];
  static char ctrl[kBatch][CMSG_SPACE(sizeof(struct timespec))];
  struct mmsghdr msgs[kBatch];
  struct iovec iov[kBatch];
  uint64_t got = 0, first = 0, last = 0;
  for (;;) {
    struct pollfd p = {rx, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0)
      break;  // a second of silence: the flow is over
    // recvmmsg overwrites the control lengths and flags, so the headers are rebuilt before each
    // call. The 64-byte buffers cut long packets short, which is fine as only the tag is read.
    memset(msgs, 0, sizeof(msgs));
    for (int i = 0; i < kBatch; i++) {
      iov[i] = {bufs[i], sizeof(bufs[i])};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctrl[i];
      msgs[i].msg_hdr.msg_controllen = sizeof(ctrl[i]);
    }
    int n = recvmmsg(rx, msgs, kBatch, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; i++) {
      uint32_t tag;
      memcpy(&tag, bufs[i], 4);
      if (ntohl(tag) != fap::kFlowTag)
        continue;  // the start packet
      uint64_t ts = 0;
      for (struct cmsghdr *c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          struct timespec t;
          memcpy(&t, CMSG_DATA(c), sizeof(t));
          ts = (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
        }
      if (got == 0)
        first = ts;
      last = ts;
      got++;
    }
    if (got >= count)
      break;
  }
  fapCtlPerf_disable();
  if (got < 2 || last <= first) {
    fprintf(stderr, "fap_pace: only %llu packets arrived\n", (unsigned long long)got);
    return 1;
  }
  double secsTaken = (double)(last - first) / 1e9;
  // The stamps span one gap fewer than there are packets: 1001 packets of 1500 wire bytes in 0.12
  // s give 1000 * 1500 * 8 / 0.12 / 1000 = 100000 kbps.
  double measured = (double)(got - 1) * (len + fap::kWireOverhead) * 8 / secsTaken / 1000;  // kbit/s
  printf("rate %u kbps len %u: %llu of %llu packets in %.4f s, measured %.1f kbps, error %+.3f %%\n", rate, len,
         (unsigned long long)got, (unsigned long long)count, secsTaken, measured, (measured / rate - 1) * 100);
  return got == count ? 0 : 1;
}
