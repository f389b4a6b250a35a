// snoopd's frame path: the first two bytes are the VLAN the kernel took off the frame and the
// room the caller gives the message, the rest the frame from Ethernet header on. Whatever is
// passed up must lie inside the frame and inside the room given; the link-local group changes
// of MLD frames are read from inside the packet only.
#include "frame.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

using namespace snoopd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 2)
    return 0;
  uint16_t vid = data[0];
  size_t cap = (size_t)data[1] * 9;  // up to past vaskd's buffer
  const uint8_t *frameStart = data + 2;
  size_t frameLen = size - 2;
  // A copy of exactly the frame's size, so a read past it is caught.
  uint8_t *frame = (uint8_t *)malloc(frameLen ? frameLen : 1);
  memcpy(frame, frameStart, frameLen);
  Frame f;
  if (classifyFrame(frame, frameLen, vid, &f)) {
    if (f.ip < frame || f.ip + f.ipLen > frame + frameLen || (f.type != kMsgIgmpPkt && f.type != kMsgMldPkt))
      abort();
    PortIdentity port{};
    memcpy(port.bridge, "br0", 4);
    memcpy(port.port, "eth1", 5);
    port.portNo = 1;
    uint8_t *out = (uint8_t *)malloc(cap ? cap : 1);
    size_t n = buildMessage(port, f, 1, out, cap);
    if (n != 0) {
      uint32_t len, pktLen;
      uint16_t infoLen;
      memcpy(&len, out, 4);
      memcpy(&infoLen, out + 18, 2);
      memcpy(&pktLen, out + kHeaderLen + 40, 4);
      if (n > cap || n > kMaxMessage || n % 4 || len != n || infoLen != kInfoLen || pktLen != f.ipLen ||
          memcmp(out + kHeaderLen + kInfoLen, f.ip, f.ipLen) != 0)
        abort();
    }
    free(out);
    LinkLocalChange changes[4];
    size_t k = linkLocalChanges(f, changes, 4);
    if (k > 4)
      abort();
    static const uint8_t ssdp[4] = {239, 255, 255, 250}, other[4] = {224, 0, 255, 135};
    for (size_t i = 0; i < k; i++) {
      const LinkLocalChange &c = changes[i];
      bool ok = f.type == kMsgMldPkt
                    ? c.proto == 1 && c.group[0] == 0xFF
                    : c.proto == 0 && (memcmp(c.group, ssdp, 4) == 0 || memcmp(c.group, other, 4) == 0);
      if (!ok)
        abort();
    }
  }
  free(frame);
  return 0;
}
