// The start packet: exactly packet-length bytes, zero but for the packet
// count and the rate, which tell the peer's engine what follows.
#include "starttest.h"

#include "control.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

namespace speedsvc {

namespace {
constexpr uint32_t kMaxDatagram = 65507;
}

int64_t __startTest(int udpSock, const struct sockaddr_in *peer, const TestParams &params, bool sends)
{
  if (sends) {
    uint32_t len = params.packetLength;
    if (len > kMaxDatagram) {
      errno = EMSGSIZE;  // no datagram can carry it; do not allocate for it
      return -1;
    }
    // Room for both words even when the packet is shorter than they are.
    uint8_t *buf = (uint8_t *)calloc(len < 8 ? 8 : len, 1);
    if (buf == nullptr)
      fatal("Could not calloc");
    uint32_t words[2] = {htonl(params.packetCount), htonl(params.rate)};
    memcpy(buf, words, sizeof(words));
    ssize_t n = sendto(udpSock, buf, len, 0, (const struct sockaddr *)peer, sizeof(*peer));
    int saved = errno;
    free(buf);
    if (n < 0) {
      errno = saved;
      return -1;
    }
    if ((size_t)n != len)
      fatal("Could not Start Traffic");
  }
  return (int64_t)search_expectedTime(params.packetCount, params.packetLength, params.rate);
}

}  // namespace speedsvc
