// Frames as the discovery thread receives them on br0 (up to 2048 bytes with the Ethernet
// header): the frame checks, then the marker check of an offer.
#include "azodhcpc.h"

#include <arpa/inet.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  uint8_t frame[DISCOVERY_FRAME_SIZE];
  size_t n = size < sizeof(frame) ? size : sizeof(frame);
  memcpy(frame, data, n);
  uint32_t xid = htonl(0x01020304);
  dhcpMessage m;
  int received = discoveryOfferFromFrame(frame, (int)n, xid, &m);
  if (received >= 0)
    discoveryOption43(&m, received);
  return 0;
}
