// Neighbour advertisements as the neighbour scan receives them: 16 bytes of sender address,
// then the ICMPv6 message, matched against a small device list.
#include "lanseer.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static AzoLanDeviceList_t *makeList()
{
  static const char *macs[] = {"02:00:00:00:00:01", "02:00:00:00:00:02", "02:00:00:00:00:01"};
  static const char *ips[] = {"fd00::1", "fe80::1", "fd00::2"};
  AzoLanDeviceList_t *head = nullptr;
  for (int i = 0; i < 3; i++) {
    auto *d = (AzoLanDeviceList_t *)calloc(1, sizeof(AzoLanDeviceList_t));
    lanseer_copy(d->MAC, macs[i]);
    auto *n = (AzoIP6AddressList_t *)calloc(1, sizeof(AzoIP6AddressList_t));
    lanseer_copy(n->IP, ips[i]);
    n->state = DEVICE_ENTRY_TEST_REACHABILITY;
    d->LanIP6Entry.ip6AddrList = n;
    d->LanIP6Entry.NumberIP6Address = 1;
    d->Next = head;
    head = d;
  }
  return head;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static AzoLanDeviceList_t *head = nullptr;
  if (head == nullptr) {
    orvLog_initWithName(EID_LANSEER, "lanseer");
    orvLog_setLevel((OrvLogLevel)0);
    head = makeList();
  }
  if (size < 16 || size > 1516)
    return 0;
  struct sockaddr_in6 from;
  memset(&from, 0, sizeof(from));
  from.sin6_family = AF_INET6;
  memcpy(&from.sin6_addr, data, 16);
  // Exactly the received bytes, so that reads past them are caught.
  uint8_t *pkt = (uint8_t *)malloc(size - 16 ? size - 16 : 1);
  memcpy(pkt, data + 16, size - 16);
  azo_LanseerParseNeighborAdvert(pkt, size - 16, &from, head);
  free(pkt);
  return 0;
}
