// IPv4 part of each device: learnt addresses and names, NetBIOS look-ups, inactivation,
// the host-info record of a device and the periodic ARP reachability test.
#include "lanseer.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

// Keeps the IPv4 side of each device in step with what is learnt and passes changes on as
// host-info records. azo_LanseerUpdateIP4Address stores an address, may ask NetBIOS for a name,
// and hands on either the message it came with or a record built by azo_lanseerUpdateDevice. The
// reachability test lists devices due for a probe in a scan file, lets azo_lanseerRunArpScan
// confirm them through their state, and inactivates the rest. Inactivation resets the entry but
// leaves the device in its list. No function here locks deviceListMutex; the callers in
// lanseer.cpp already hold it.
static void deleteNeighbourEntry(const char *ip)
{
  // The address came off the wire or from a record: it goes to ip only when it is one.
  if (!lanseer_isIpv4(ip) && !lanseer_isIpv6(ip))
    return;
  const char *argv[] = {"ip", "neigh", "del", ip, "dev", LANSEER_BRIDGE, nullptr};
  lanseer_run("Deleting IPv4 Arp Entry", argv, nullptr);
}

// The address source is stored only together with a changed address. If msg is given it must carry
// a DhcpdHostInfoMsgBody, because its host name is overwritten in place before it is passed on.
void azo_LanseerUpdateIP4Address(AzoLanDeviceList_t *dev, const char *ip, const char *hostName,
                                 const char *addressSource, OrvMsgHeader *msg, UBOOL8 isStartUp)
{
  if (ip == nullptr || dev == nullptr) {
    orvLog_error("IP address or LanDevice is NULL, do not add ");
    return;
  }
  AzoIP4LanDevice *v4 = &dev->LanIP4Entry;
  orvLog_debug("ip address [%s] ip4Address->HostName [%s] Host Name [%s] address Source [%s]", ip, v4->HostName,
               hostName ? hostName : "", addressSource ? addressSource : "");
  UBOOL8 updateMdm = FALSE;
  DeviceState oldState = v4->state;
  UINT32 now = (UINT32)gCurrTime.tv_sec;
  if (strcasecmp(v4->IP, ip) != 0) {
    lanseer_copy(v4->IP, ip);
    lanseer_copy(v4->addressSource, addressSource);
    updateMdm = TRUE;
  }
  // A null name means nothing was learnt, so the stored one stays. An empty name leaves a known
  // name alone but still causes an update.
  if (hostName != nullptr) {
    if (hostName[0] != '\0')
      lanseer_copy(v4->HostName, hostName);
    else if (v4->HostName[0] == '\0')
      lanseer_copy(v4->HostName, "UNKNOWN");
    v4->hostNameResolvedTime = now;
    updateMdm = TRUE;
  }
  // Hits and misses both count as retries, so a silent host does not cost a scan on every update.
  // An entry that was inactive is not asked about on the update that revives it.
  if (!isStartUp && strcmp(v4->HostName, "UNKNOWN") == 0 && oldState != DEVICE_ENTRY_NOT_ACTIVE &&
      dev->numberOfNetBiosRetries < LANSEER_MAX_NETBIOS_RETRIES) {
    char name[64] = "";
    if (azo_lanseerResolveIp4HostName(v4->IP, name)) {
      orvLog_debug("Host Name Resolved for IP=%s, HOSTNAME=%s", v4->IP, name);
      lanseer_copy(v4->HostName, name);
      updateMdm = TRUE;
    } else {
      orvLog_debug("Could Not resolve Host Name  for IP=%s", v4->IP);
      lanseer_copy(v4->HostName, "UNKNOWN");
    }
    v4->hostNameResolvedTime = now;
    dev->numberOfNetBiosRetries++;
  }
  // An IPv6 side still without a name borrows the IPv4 one, and each of its addresses is sent
  // again so that the records carry it too.
  if (strcmp(dev->LanIP6Entry.HostName, "UNKNOWN") == 0) {
    orvLog_debug("IPV6 hostname is UNKNOWN, copy IPV4 hostname - %s", v4->HostName);
    lanseer_copy(dev->LanIP6Entry.HostName, v4->HostName);
    for (AzoIP6AddressList_t *n = dev->LanIP6Entry.ip6AddrList; n; n = n->Next) {
      orvLog_debug(" updating IPV6 address wth Host Name = %s ", dev->LanIP6Entry.HostName);
      azo_LanseerUpdateIpv6Device(LANSEER_BRIDGE, dev->MAC, n->IP, dev->LanIP6Entry.HostName, "Static", FALSE);
    }
  }
  v4->lastActiveTime = now;
  // The state has to leave DEVICE_ENTRY_NOT_ACTIVE before azo_lanseerUpdateDevice is called below,
  // as that refuses to add an inactive entry.
  v4->state = DEVICE_ENTRY_REFRESHED;
  if (isStartUp || !updateMdm)
    return;
  orvLog_notice(" Updating IPV4 address wth IP - %s, MAC - %s", v4->IP, dev->MAC);
  if (msg != nullptr) {
    DhcpdHostInfoMsgBody *b = (DhcpdHostInfoMsgBody *)ORV_MSG_DATA(msg);
    lanseer_copy(b->hostName, v4->HostName);
    azo_LanseerProcessLanHostInfoMsg(msg);
  } else {
    azo_lanseerUpdateDevice(dev, FALSE);
  }
}

// hostName needs room for 64 bytes: up to 63 characters and the terminator are written.
UBOOL8 azo_lanseerResolveIp4HostName(const char *ip, char *hostName)
{
  if (!lanseer_isIpv4(ip))
    return FALSE;
  const char *argv[] = {"nbtscan", "-v", "-s", ":", ip, nullptr};
  char cmd[128];
  snprintf(cmd, sizeof(cmd), "nbtscan -v -s : %s > /tmp/nbstat.txt", ip);
  orvLog_debug("Running nbtcan with command %s", cmd);
  lanseer_run("azo_lanseerResolveIp4HostName", argv, "/tmp/nbstat.txt");
  FILE *f = lanseer_fopen("/tmp/nbstat.txt", "r");
  if (f == nullptr) {
    printf("file open error  file = /tmp/nbstat.txt \n");
    return FALSE;
  }
  UBOOL8 found = FALSE;
  char line[256];
  while (!found && fgets(line, sizeof(line), f)) {
    char *save = nullptr;
    char *first = strtok_r(line, ":", &save);
    char *second = first ? strtok_r(nullptr, ":", &save) : nullptr;
    if (second == nullptr)
      continue;
    int n = 0;
    for (const char *p = second; *p && n < 63; p++) {
      if (!isspace((unsigned char)*p))
        hostName[n++] = *p;
    }
    hostName[n] = '\0';
    found = n > 0;
  }
  fclose(f);
  return found;
}

void azo_lanseerDeleteIP4Address(AzoLanDeviceList_t *dev)
{
  if (dev == nullptr) {
    orvLog_error("Unable to delete the device, bailing out...");
    return;
  }
  AzoIP4LanDevice *v4 = &dev->LanIP4Entry;
  orvLog_notice(" Inactivating IPV4 address wth IP - %s, MAC - %s", v4->IP, dev->MAC);
  v4->state = DEVICE_ENTRY_NOT_ACTIVE;
  // A device without an IPv4 address has no IPv4 row and no ARP entry to withdraw.
  if (lanseer_hasIp4(dev)) {
    azo_lanseerUpdateDevice(dev, TRUE);
    deleteNeighbourEntry(v4->IP);
  }
  lanseer_copy(v4->HostName, "UNKNOWN");
  lanseer_copy(v4->IP, "0.0.0.0");
  lanseer_copy(v4->addressSource, "NULL");
  v4->hostNameResolvedTime = 0;
  dev->numberOfNetBiosRetries = 0;
  if (dev->LanIP6Entry.NumberIP6Address == 0) {
    dev->state = DEVICE_ENTRY_NOT_ACTIVE;
    lanseer_copy(dev->ifName, "NULL");
  }
}

// isDelete has to agree with the state: a delete needs DEVICE_ENTRY_NOT_ACTIVE, an add or update
// needs any other state, and a mismatch is logged and dropped.
void azo_lanseerUpdateDevice(AzoLanDeviceList_t *dev, UBOOL8 isDelete)
{
  if (dev == nullptr) {
    orvLog_error("DeviceList Entry is NULL, bailing out...");
    return;
  }
  AzoIP4LanDevice *v4 = &dev->LanIP4Entry;
  if (isDelete && v4->state != DEVICE_ENTRY_NOT_ACTIVE) {
    orvLog_error("Should not have come here, deleting Device which is active, IP - %s, MAC-%s", v4->IP, dev->MAC);
    return;
  }
  if (!isDelete && v4->state == DEVICE_ENTRY_NOT_ACTIVE) {
    orvLog_error("Should not have come here, Updating/Adding Device which is not active, IP - %s, MAC-%s", v4->IP,
                 dev->MAC);
    return;
  }
  struct {
    OrvMsgHeader hdr;
    DhcpdHostInfoMsgBody body;
  } rec;
  memset(&rec, 0, sizeof(rec));
  rec.hdr.type = ORV_MSG_LSNET_HOST_INFO;
  rec.hdr.src = EID_LANSEER;
  rec.hdr.dst = EID_OVK;
  rec.hdr.flags.event = 1;
  rec.hdr.dataLength = sizeof(rec.body);
  rec.body.deleteHost = isDelete ? 1 : 0;
  rec.body.leaseTimeRemaining = 0;
  lanseer_copy(rec.body.ifName, LANSEER_BRIDGE);
  lanseer_copy(rec.body.ipAddr, v4->IP);
  lanseer_copy(rec.body.hostName, v4->HostName);
  lanseer_copy(rec.body.macAddr, dev->MAC);
  lanseer_copy(rec.body.addressSource, v4->addressSource);
  // The type follows from a substring of the interface name: "eth1" gives Ethernet, "wl0" gives
  // 802.11, and the placeholders "NONE" and "NULL" give Other.
  const char *type = strstr(dev->ifName, "eth") ? "Ethernet" : strstr(dev->ifName, "wl") ? "802.11" : "Other";
  lanseer_copy(rec.body.interfaceType, type);
  orvLog_debug("Updating Device Entry, IP=%s, MAC=%s, HostName=%s, ifName=%s, isDelete=%d", v4->IP, dev->MAC,
               v4->HostName, dev->ifName, isDelete);
  azo_LanseerProcessLanHostInfoMsg(&rec.hdr);
}

void azo_LanseerTestIP4DevicesReachability(AzoLanDeviceList_t *head)
{
  orvLog_debug("Testing  IPV4 address reachability");
  FILE *f = lanseer_fopen("/tmp/arpscan.input", "w");
  if (f == nullptr) {
    orvLog_error("could not open /tmp/arpscan.input");
    return;
  }
  int count = 0;
  UINT32 now = (UINT32)gCurrTime.tv_sec;
  for (AzoLanDeviceList_t *d = head; d; d = d->Next) {
    if (d->LanIP4Entry.state == DEVICE_ENTRY_NOT_ACTIVE || d->state == DEVICE_ENTRY_NOT_ACTIVE)
      continue;
    // A device known by its IPv6 addresses only has no IPv4 address to probe: asked for
    // "0.0.0.0" it could never answer.
    if (!lanseer_hasIp4(d))
      continue;
    if (rut_whetherWirelessDevice(d->MAC) == 1) {
      d->LanIP4Entry.state = DEVICE_ENTRY_REFRESHED;
      continue;
    }
    if (now - d->lastActiveTime >= LANSEER_PROBE_AGE_SECS) {
      orvLog_debug(" adding IP - %s, MAC - %s to arpscan.input file", d->LanIP4Entry.IP, d->MAC);
      const char *mac = strcasecmp(d->MAC, "00:00:00:00:00:00") == 0 ? "ff:ff:ff:ff:ff:ff" : d->MAC;
      fprintf(f, "%s %s\n", d->LanIP4Entry.IP, mac);
      d->LanIP4Entry.state = DEVICE_ENTRY_TEST_REACHABILITY;
      count++;
    }
  }
  fclose(f);
  if (count > 0) {
    orvLog_debug("Starting arp_scan processing");
    azo_lanseerRunArpScan();
    for (AzoLanDeviceList_t *d = head; d; d = d->Next) {
      if (d->LanIP4Entry.state == DEVICE_ENTRY_TEST_REACHABILITY)
        azo_lanseerDeleteIP4Address(d);
    }
    orvLog_debug("Completed arp_scan processing");
  }
  orvLog_debug("Completed verifying IPV4 devices reachability");
}

int azo_lanseerRunArpScan(void)
{
  orvLog_debug(" performing arpscan for hosts in the file");
  const char *argv[] = {
      "/bin/arpscan", "-I", LANSEER_BRIDGE,     "-r",   "2", "-i", "1", "-t", "1000", "-R", "-f", "/tmp/arpscan.input",
      "-q",           "-z", "/tmp/arpscan.txt", nullptr};
  // Answers of an earlier scan must not confirm anything if the scanner cannot run now.
  FILE *old = lanseer_fopen("/tmp/arpscan.txt", "w");
  if (old)
    fclose(old);
  {
    // One probe a millisecond (not 100): the scan of a full LAN takes seconds, and the list is
    // free for neighbour events meanwhile.
    LanseerListPause pause;
    lanseer_run("azo_lanseerRunArpScan", argv, nullptr);
  }
  FILE *f = lanseer_fopen("/tmp/arpscan.txt", "r");
  if (f == nullptr) {
    printf("file open error\n");
    return 0;
  }
  int lines = 0;
  char line[256];
  while (fgets(line, sizeof(line), f)) {
    lines++;
    char *save = nullptr;
    char *ipTok = strtok_r(line, " \t\r\n", &save);
    char *macTok = ipTok ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
    if (macTok == nullptr)
      continue;
    char ip[16], mac[18];
    lanseer_copy(ip, ipTok);
    lanseer_copy(mac, macTok);
    AzoLanDeviceList_t *d = azo_LanseerGetAzoLanDevice(mac, FALSE, FALSE);
    if (d && strcasecmp(d->LanIP4Entry.IP, ip) == 0) {
      orvLog_debug("Lan device Entry Reachability Confirmed from ARPSCAN  IP - %s, MAC - %s", ip, mac);
      d->LanIP4Entry.state = DEVICE_ENTRY_REACHABILITY_CONFIRMED;
      d->LanIP4Entry.lastActiveTime = (UINT32)gCurrTime.tv_sec;
    }
  }
  fclose(f);
  return lines;
}
