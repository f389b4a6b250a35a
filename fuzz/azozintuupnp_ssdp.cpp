// Whole SSDP datagrams through ParseSSDPPacket, as a LAN device may send them; the registry and
// the description fetch are stood in for, so every path of the handling is reached.
#include "azozintuupnp.h"

#include <stdint.h>
#include <string.h>

namespace {

int fakeQuery(const char *mac, const char *ip) { return (mac[16] == '0' && ip[0] == '1') ? 1 : 0; }

int fakeFetch(const char *url, const char *host, DescResult *r)
{
  if (strlen(url) < 7 || host == nullptr)
    return -1;
  snprintf(r->committed.modelName, sizeof(r->committed.modelName), "%s", (url[7] & 1) ? "AZO+HD" : "other");
  return 0;
}

int fakeAdd(const char *, int, const char *, int) { return 0; }

const ZintuOps kOps = {fakeQuery, fakeFetch, fakeAdd};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool quiet = (orvLog_setLevel(LOG_LEVEL_ERR), true);
  (void)quiet;
  if (size > SSDP_MAX_DATAGRAM)
    size = SSDP_MAX_DATAGRAM;
  char buf[SSDP_MAX_DATAGRAM + 1];
  memcpy(buf, data, size);
  buf[size] = '\0';
  ParseSSDPPacket(buf, (int)size, "192.168.1.40", &kOps);
  return 0;
}
