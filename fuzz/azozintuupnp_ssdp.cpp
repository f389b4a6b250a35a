// Whole SSDP datagrams through ParseSSDPPacket, as a LAN device may send them; the registry and
// the description fetch are stood in for, so every path of the handling is reached.
#include "azozintuupnp.h"

#include <stdint.h>
#include <stdio.h>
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

// The sender's neighbour entry: by the input's length, none, the seeds' box's MAC or another,
// so that every outcome of the check is reached.
int g_neighbour = 0;
int fakeSenderMac(const char *, char *mac, int macSize)
{
  if (g_neighbour == 0)
    return 0;
  snprintf(mac, (size_t)macSize, "%s", g_neighbour == 1 ? "08:00:2b:34:c0:03" : "02:00:00:00:00:01");
  return 1;
}

const ZintuOps kOps = {fakeQuery, fakeFetch, fakeAdd, fakeSenderMac};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool quiet = (orvLog_setLevel(LOG_LEVEL_ERR), true);
  (void)quiet;
  if (size > SSDP_MAX_DATAGRAM)
    size = SSDP_MAX_DATAGRAM;
  char buf[SSDP_MAX_DATAGRAM + 1];
  g_neighbour = (int)(size % 3);
  memcpy(buf, data, size);
  buf[size] = '\0';
  ParseSSDPPacket(buf, (int)size, "192.168.1.40", &kOps);
  return 0;
}
