// Whole netlink datagrams as the neighbour listener receives them. The first byte says
// whether the receive marked the datagram truncated (bit 0) and whether it is a datagram of
// the answer to a neighbour-table dump (bit 1, the request's sequence number 1); the rest is
// the datagram.
#include "lanseer.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static const char *ifName(unsigned index, char *buf)
{
  // Most indices are the bridge, so that the attribute and state paths are reached.
  snprintf(buf, 16, "%s", index % 4 == 1 ? "eth1" : "br0");
  return buf;
}

static size_t gApplied;
static void apply(const char *ip, const char *mac, UBOOL8 del, int family)
{
  gApplied += strlen(ip) + strlen(mac) + (size_t)del + (size_t)family;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool init = false;
  if (!init) {
    orvLog_initWithName(EID_LANSEER, "lanseer");
    orvLog_setLevel((OrvLogLevel)0);
    gLanseerSeams.ifName = ifName;
    gLanseerSeams.apply = apply;
    init = true;
  }
  if (size == 0 || size > 8193)
    return 0;
  bool truncated = data[0] & 1;
  // Exactly the received bytes (aligned as the receive buffer is), so that reads past them are caught.
  uint8_t *buf = (uint8_t *)malloc(size - 1 ? size - 1 : 1);
  memcpy(buf, data + 1, size - 1);
  if (data[0] & 2)
    lanseer_walkNeighbourDump(buf, size - 1, 1);
  else
    lanseer_walkNetlinkDatagram(buf, size - 1, truncated);
  free(buf);
  return 0;
}
