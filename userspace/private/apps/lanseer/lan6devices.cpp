// IPv6 addresses of each device: adding, relearning, deleting, removal by interface or MAC,
// and the periodic reachability test around the neighbour scan.
#include "lanseer.h"

#include <string.h>
#include <strings.h>

// Maintains the singly linked list of IPv6 addresses that each device owns, together with its
// count and the matching host entries. Adding looks an address up first, so a known one is only
// refreshed and the list holds no duplicates. Nodes are allocated on adding and freed on removal,
// so a pointer returned by the look-up is good only until then. The reachability test lets the
// neighbour scan settle the state of each address and then drops those still marked as under test.
// Nothing here takes deviceListMutex.
AzoIP6AddressList_t *azo_LanseerGetIP6Address(AzoLanDeviceList_t *dev, const char *ip)
{
  if (dev->LanIP6Entry.ip6AddrList == nullptr) {
    orvLog_debug("No IPV6 adress entries present ");
    return nullptr;
  }
  if (ip == nullptr) {
    orvLog_error("IP address is NULL not returning any entry");
    return nullptr;
  }
  for (AzoIP6AddressList_t *n = dev->LanIP6Entry.ip6AddrList; n; n = n->Next) {
    if (strcasecmp(n->IP, ip) == 0) {
      orvLog_debug("Found AzoIP6AddressList for IP - %s returning  entry\n", ip);
      return n;
    }
  }
  return nullptr;
}

void azo_LanseerAddIP6Address(AzoLanDeviceList_t *dev, const char *ip, const char *hostName, const char *addressSource,
                              UBOOL8 updateMdm)
{
  if (dev == nullptr) {
    orvLog_error("AzoLanDevice is NULL ");
    return;
  }
  AzoIP6AddressList_t *found = azo_LanseerGetIP6Address(dev, ip);
  if (found) {
    orvLog_debug("IPV6 address %s already exists, update it ", ip);
    found->lastActiveTime = (UINT32)gCurrTime.tv_sec;
    found->state = DEVICE_ENTRY_REFRESHED;
    return;
  }
  if (ip == nullptr)
    return;
  AzoIP6AddressList_t *n = (AzoIP6AddressList_t *)orvMem_alloc(sizeof(AzoIP6AddressList_t), ALLOC_ZEROIZE);
  if (n == nullptr) {
    orvLog_error("orvMem_alloc failed!");
    return;
  }
  lanseer_copy(n->IP, ip);
  lanseer_copy(n->addressSource, addressSource);
  n->lastActiveTime = (UINT32)gCurrTime.tv_sec;
  n->state = DEVICE_ENTRY_REFRESHED;
  AzoIP6LanDevice *v6 = &dev->LanIP6Entry;
  if (v6->NumberIP6Address == 0) {
    if (hostName) {
      lanseer_copy(v6->HostName, hostName);
    } else {
      orvLog_debug("COPY Hostname from IPV4 hostname - %s ", dev->LanIP4Entry.HostName);
      lanseer_copy(v6->HostName, dev->LanIP4Entry.HostName);
    }
  }
  if (updateMdm) {
    if (azo_LanseerUpdateIpv6Device(LANSEER_BRIDGE, dev->MAC, n->IP, v6->HostName, "Static", FALSE) ==
        ORVRET_SUCCESS) {
      orvLog_notice("successfully added new IPV6 address entry to MDM, update our local cache");
    } else {
      orvLog_debug("failed to add new IPV6 address entry to MDM, do not update local cache");
      orvMem_free(n);
      return;
    }
  }
  n->Next = v6->ip6AddrList;
  v6->ip6AddrList = n;
  v6->NumberIP6Address++;
}

void azo_LanseerDeleteIP6Address(AzoLanDeviceList_t *dev, const char *ip)
{
  if (ip == nullptr) {
    orvLog_debug("IP is NULL");
    return;
  }
  AzoIP6LanDevice *v6 = &dev->LanIP6Entry;
  if (v6->ip6AddrList == nullptr) {
    orvLog_debug("No IPV6 adress entries present to delete ");
    return;
  }
  AzoIP6AddressList_t **link = &v6->ip6AddrList;
  while (*link && strcasecmp((*link)->IP, ip) != 0)
    link = &(*link)->Next;
  if (*link == nullptr) {
    orvLog_debug(" IPV6 address = %s not found  ", ip);
    return;
  }
  AzoIP6AddressList_t *n = *link;
  orvLog_notice(" Deleteing IPV6 address wth IP = %s ", n->IP);
  if (azo_LanseerUpdateIpv6Device(LANSEER_BRIDGE, dev->MAC, n->IP, nullptr, nullptr, TRUE) != ORVRET_SUCCESS)
    return;
  *link = n->Next;
  orvMem_free(n);
  v6->NumberIP6Address--;
  // A device whose IPv4 address is still there has not gone (the IPv4 test must go on probing it).
  if (v6->NumberIP6Address == 0 && (dev->LanIP4Entry.state == DEVICE_ENTRY_NOT_ACTIVE || !lanseer_hasIp4(dev)))
    dev->state = DEVICE_ENTRY_NOT_ACTIVE;
}

// Removes every IPv6 address of one device, host entries included (their results ignored).
static void removeAllIP6(AzoLanDeviceList_t *dev)
{
  AzoIP6LanDevice *v6 = &dev->LanIP6Entry;
  while (v6->ip6AddrList) {
    AzoIP6AddressList_t *n = v6->ip6AddrList;
    orvLog_debug(" Deleteing IPV6 address wth IP = %s ", n->IP);
    azo_LanseerUpdateIpv6Device(LANSEER_BRIDGE, dev->MAC, n->IP, nullptr, nullptr, TRUE);
    // The successor is taken from the node before it is freed. Each pass removes the head, so the
    // loop ends even when deleting host entries fails.
    v6->ip6AddrList = n->Next;
    orvMem_free(n);
    v6->NumberIP6Address--;
  }
  if (v6->NumberIP6Address == 0)
    dev->state = DEVICE_ENTRY_NOT_ACTIVE;
}

void azo_LanseerRemoveIPv6AddressesOnIf(const char *ifName)
{
  orvLog_notice("removing IP6 Devices connected on interface - %s", ifName);
  for (AzoLanDeviceList_t *d = gAzoLanDeviceListHead; d; d = d->Next) {
    if (strcmp(d->ifName, ifName) == 0)
      removeAllIP6(d);
  }
}

void azo_LanseerRemoveIPv6AddressesWithMac(const char *mac)
{
  orvLog_notice("removeing IP6 Devices connected on mac - %s", mac);
  for (AzoLanDeviceList_t *d = gAzoLanDeviceListHead; d; d = d->Next) {
    if (strcasecmp(d->MAC, mac) == 0)
      removeAllIP6(d);
  }
}

void azo_LanseerTestIP6DevicesReachability(AzoLanDeviceList_t *head)
{
  orvLog_notice("Testing  IPV6 address reachability");
  azo_LanseerScanNeighbors(LANSEER_BRIDGE, head);
  orvLog_debug("Remove Non reachable IPV6 devices");
  for (AzoLanDeviceList_t *d = head; d; d = d->Next) {
    AzoIP6LanDevice *v6 = &d->LanIP6Entry;
    bool removed = false;
    AzoIP6AddressList_t **link = &v6->ip6AddrList;
    while (*link) {
      AzoIP6AddressList_t *n = *link;
      if (n->state != DEVICE_ENTRY_TEST_REACHABILITY) {
        link = &n->Next;
        continue;
      }
      orvLog_debug(" Deleteing IPV6 address MAC - %s IP = %s ", d->MAC, n->IP);
      azo_LanseerUpdateIpv6Device(LANSEER_BRIDGE, d->MAC, n->IP, nullptr, nullptr, TRUE);
      *link = n->Next;
      orvMem_free(n);
      v6->NumberIP6Address--;
      removed = true;
    }
    if (removed && v6->NumberIP6Address == 0 &&
        (d->LanIP4Entry.state == DEVICE_ENTRY_NOT_ACTIVE || !lanseer_hasIp4(d)))
      d->state = DEVICE_ENTRY_NOT_ACTIVE;
  }
}
