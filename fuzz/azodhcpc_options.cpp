// pointToDhcpOption over any content of a reply: the input is the message as it arrived from
// sname on, so overloads into file and sname are reached; the first byte picks the code wanted.
// The buffer keeps what the previous input left behind it, as the client's reply buffer does,
// and under the address sanitizer those bytes are poisoned: a look-up that goes past what
// arrived is reported.
#include "azodhcpc.h"
#include "azodhcpc_poison.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static dhcpMessage *m = (dhcpMessage *)calloc(1, sizeof(dhcpMessage));
  if (size < 1)
    return 0;
  uint8_t code = data[0];
  data++, size--;
  size_t at = offsetof(dhcpMessage, sname);
  size_t n = size < sizeof(*m) - at ? size : sizeof(*m) - at;
  UNPOISON(m, sizeof(*m));
  memcpy((uint8_t *)m + at, data, n);
  int received = (int)(at + n);
  POISON((uint8_t *)m + received, sizeof(*m) - received);
  uint8_t len = 0;
  volatile uint8_t *p = pointToDhcpOption(m, received, code, &len);
  if (p && len)
    (void)p[len - 1];
  p = pointToDhcpOption(m, received, DHCP_MESSAGE_TYPE);
  if (received > DHCP_FIXED_PART)
    showOptions(m->options, received - DHCP_FIXED_PART);
  UNPOISON(m, sizeof(*m));
  return 0;
}
