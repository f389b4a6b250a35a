// dhcphostinfo: dnsmasq's --dhcp-script hook on the LAN. Each lease event becomes the DHCP
// server's host-info record (ORV_MSG_DHCPD_HOST_INFO, 628 bytes) raised through pivd as an
// event from EID_DHCPD, which lanseer follows.
//   dhcphostinfo add|old|del MAC IP [HOSTNAME]     (environment: DNSMASQ_CLIENT_ID,
//   DNSMASQ_VENDOR_CLASS, DNSMASQ_TIME_REMAINING, DNSMASQ_INTERFACE, DNSMASQ_SUPPLIED_HOSTNAME)
#include "orv.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

bool isMac(const char *s)
{
  if (strlen(s) != 17)
    return false;
  for (int i = 0; i < 17; i++) {
    if (i % 3 == 2 ? s[i] != ':' : !isxdigit((unsigned char)s[i]))
      return false;
  }
  return true;
}

// dnsmasq gives the client id as hex bytes joined by colons. A text id (type 0 followed by
// text, or text alone) is passed on as text, anything else as dnsmasq wrote it.
void clientIdText(const char *hex, char *out, size_t size)
{
  out[0] = '\0';
  if (hex == nullptr || *hex == '\0')
    return;
  unsigned char bytes[256];
  size_t n = 0;
  const char *p = hex;
  bool ok = true;
  while (*p && n < sizeof(bytes)) {
    unsigned v;
    int used = 0;
    if (sscanf(p, "%2x%n", &v, &used) != 1 || used == 0) {
      ok = false;
      break;
    }
    bytes[n++] = (unsigned char)v;
    p += used;
    if (*p == ':')
      p++;
    else if (*p != '\0') {
      ok = false;
      break;
    }
  }
  size_t start = ok && n > 1 && bytes[0] == 0 ? 1 : 0;
  bool printable = ok && n > start;
  for (size_t i = start; printable && i < n; i++)
    printable = isprint(bytes[i]) != 0;
  if (printable) {
    size_t len = n - start < size - 1 ? n - start : size - 1;
    memcpy(out, bytes + start, len);
    out[len] = '\0';
  } else {
    orvUtl_strncpy(out, hex, (SINT32)size);
  }
}

const char *env(const char *name)
{
  const char *v = getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc < 2)
    return 2;
  const char *action = argv[1];
  bool del = strcmp(action, "del") == 0;
  // init, tftp and arp events carry no lease.
  if (!del && strcmp(action, "add") != 0 && strcmp(action, "old") != 0)
    return 0;
  if (argc < 4)
    return 2;
  const char *mac = argv[2], *ip = argv[3];
  struct in_addr a;
  // DHCPv6 leases name a DUID, not a MAC: not for this record.
  if (!isMac(mac) || inet_pton(AF_INET, ip, &a) != 1)
    return 0;

  struct {
    OrvMsgHeader hdr;
    DhcpdHostInfoMsgBody body;
  } m;
  memset(&m, 0, sizeof(m));
  m.hdr.type = ORV_MSG_DHCPD_HOST_INFO;
  m.hdr.src = EID_DHCPD;
  m.hdr.dst = EID_PIVD;
  m.hdr.flags.event = 1;
  m.hdr.dataLength = sizeof(m.body);
  DhcpdHostInfoMsgBody &b = m.body;
  b.deleteHost = del ? 1 : 0;
  b.leaseTimeRemaining = atoi(env("DNSMASQ_TIME_REMAINING"));
  orvUtl_strncpy(b.ifName, *env("DNSMASQ_INTERFACE") ? env("DNSMASQ_INTERFACE") : "br0", sizeof(b.ifName));
  orvUtl_strncpy(b.ipAddr, ip, sizeof(b.ipAddr));
  orvUtl_strncpy(b.macAddr, mac, sizeof(b.macAddr));
  orvUtl_strncpy(b.addressSource, "DHCP", sizeof(b.addressSource));
  const char *name = argc > 4 ? argv[4] : env("DNSMASQ_SUPPLIED_HOSTNAME");
  orvUtl_strncpy(b.hostName, name, sizeof(b.hostName));
  orvUtl_strncpy(b.productClass, env("DNSMASQ_VENDOR_CLASS"), sizeof(b.productClass));
  clientIdText(getenv("DNSMASQ_CLIENT_ID"), b.clientid, sizeof(b.clientid));

  void *h = nullptr;
  // dnsmasq runs its script for one lease at a time, so one entity id is enough.
  OrvRet r = orvMsg_init(EID_DHCPD, &h);
  if (r != ORVRET_SUCCESS) {
    fprintf(stderr, "dhcphostinfo: no bus (%d)\n", r);
    return 1;
  }
  r = orvMsg_send(h, &m.hdr);
  orvMsg_cleanup(&h);
  if (r != ORVRET_SUCCESS) {
    fprintf(stderr, "dhcphostinfo: send failed (%d)\n", r);
    return 1;
  }
  return 0;
}
