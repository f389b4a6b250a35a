// pointToDhcpOption over any content of a reply: the input fills the message from sname on,
// so overloads into file and sname are reached; the first byte picks the code wanted.
#include "azodhcpc.h"

#include <stddef.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  uint8_t code = data[0];
  data++, size--;
  dhcpMessage m;
  memset(&m, 0, sizeof(m));
  size_t at = offsetof(dhcpMessage, sname);
  size_t n = size < sizeof(m) - at ? size : sizeof(m) - at;
  memcpy((uint8_t *)&m + at, data, n);
  uint8_t len = 0;
  volatile uint8_t *p = pointToDhcpOption(&m, code, &len);
  if (p && len)
    (void)p[len - 1];
  p = pointToDhcpOption(&m, DHCP_MESSAGE_TYPE);
  showOptions(m.options);
  (void)indexOfEndOfOption(m.options);
  return 0;
}
