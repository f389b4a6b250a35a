// Packets as a packet socket hands them to receiveDHCPpacket, then every option looked up in
// what it accepted, as the client threads do. The reply buffer is reused from one input to the
// next without clearing, as the client's is from the OFFER to the ACK; under the address
// sanitizer what lies behind the accepted bytes is poisoned, so a look-up past them is reported.
#include "azodhcpc.h"
#include "azodhcpc_poison.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static int sv[2] = {-1, -1};
  static dhcpMessage *m = (dhcpMessage *)calloc(1, sizeof(dhcpMessage));
  if (sv[0] < 0 && socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0)
    return 0;
  // The expected transaction id is where a valid packet carries it, or a fixed one.
  uint32_t xid = htonl(0x01020304);
  if (size >= 36 && (data[0] & 1))
    memcpy(&xid, data + 32, 4);
  if (size > 2000)
    size = 2000;
  if (write(sv[1], data, size) < 0)
    return 0;
  int n = receiveDHCPpacket(m, xid, sv[0]);
  if (n > 0) {
    POISON((uint8_t *)m + n, sizeof(*m) - n);
    for (int code = 1; code < 255; code++) {
      uint8_t len = 0;
      volatile uint8_t *p = pointToDhcpOption(m, n, (uint8_t)code, &len);
      if (p && len)
        (void)p[len - 1];
    }
    showOptions(m->options, n - DHCP_FIXED_PART);
    UNPOISON(m, sizeof(*m));
  }
  return 0;
}
