// The neighbour scan: solicitations for every IPv6 address due for a probe, two passes paced
// at 1 ms with 100 ms for the last answers of a pass, and the advertisements that confirm an
// address. While it waits for answers the refresh lets the device list go.
#include "lanseer.h"
#include "orv_bytes.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static constexpr int kMaxPasses = 2;
// One solicitation a millisecond: a LAN of a thousand addresses is probed in about a second,
// not in minutes. Every address still has 100 ms to answer before its pass ends.
static constexpr int kPacingMs = 1;
static constexpr int kAnswerWaitMs = 100;
// 24 bytes of solicitation including the target address, then an 8-byte option with the sender's
// MAC.
static constexpr size_t kSolicitLen = 32;

// Pacing runs on the monotonic clock: the wall clock may be stepped (or replaced by a test).
static void monoNow(struct timeval *tv)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
}

// Gives a minus b in milliseconds. The microsecond part may be negative and corrects the seconds:
// 2.050 s minus 1.980 s is 1000 - 930 = 70.
long timeval_diff(const struct timeval *a, const struct timeval *b)
{
  return (long)(a->tv_sec - b->tv_sec) * 1000L + (long)(a->tv_usec - b->tv_usec) / 1000L;
}

// An age equal to the limit is already due.
static bool isDue(const AzoIP6AddressList_t *n)
{
  return (UINT32)gCurrTime.tv_sec - n->lastActiveTime >= LANSEER_PROBE_AGE_SECS;
}

// Advances a cursor made of a device and one of its addresses. With restart, or a null node, the
// search includes the first address of *dev; otherwise it begins after *node. Devices without
// addresses are passed over. When nothing more is due the cursor is left as it was, so the caller
// has to rewind it.
UBOOL8 azo_LanseerGetDeviceToSolicit(AzoLanDeviceList_t **dev, AzoIP6AddressList_t **node, UBOOL8 restart)
{
  AzoLanDeviceList_t *d = *dev;
  if (d == nullptr)
    return FALSE;
  AzoIP6AddressList_t *n = restart || *node == nullptr ? d->LanIP6Entry.ip6AddrList : (*node)->Next;
  for (;;) {
    for (; n; n = n->Next) {
      if (isDue(n)) {
        *dev = d;
        *node = n;
        return TRUE;
      }
    }
    d = d->Next;
    if (d == nullptr)
      return FALSE;
    n = d->LanIP6Entry.ip6AddrList;
  }
}

// Returns a raw ICMPv6 socket that the caller must close, or -1. That socket is opened last, so
// the earlier failures have none to clean up.
int azo_LanseerNDInit(const char *ifName, UINT32 *scopeId, UINT8 *mac)
{
  // The ioctl needs some socket to work on; this one serves the MAC query alone.
  int s = socket(AF_INET6, SOCK_DGRAM, 0);
  if (s < 0) {
    orvLog_error("cannot open SOCK_DGRAM socket ");
    return -1;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  orvUtl_strncpy(ifr.ifr_name, ifName, IFNAMSIZ);
  int r = ioctl(s, SIOCGIFHWADDR, &ifr);
  close(s);
  if (r < 0) {
    orvLog_error("Error getting MAC address of interface");
    return -1;
  }
  memcpy(mac, ifr.ifr_hwaddr.sa_data, MAC_ADDR_LEN);
  *scopeId = if_nametoindex(ifName);
  if (*scopeId == 0) {
    orvLog_error("Couldnot get index of ifname - %s ", ifName);
    return -1;
  }
  int sock = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (sock < 0) {
    orvLog_error("cannot open SOCK_RAW socket ");
    return -1;
  }
  return sock;
}

int azo_LanseerPopulateAddressInfo(const char *ip, const char *ifName, struct sockaddr_in6 *sa)
{
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET6;
  // Accepts numeric text only, so a malformed address fails at once instead of starting a name
  // lookup.
  hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo *res = nullptr;
  int err = getaddrinfo(ip, nullptr, &hints, &res);
  if (err != 0) {
    fprintf(stderr, "%s: %s\n", ip, gai_strerror(err));
    return -1;
  }
  memcpy(sa, res->ai_addr, sizeof(*sa));
  freeaddrinfo(res);
  // A link-local address is ambiguous without its interface. The solicitation copies this index to
  // its multicast destination.
  sa->sin6_scope_id = if_nametoindex(ifName);
  if (sa->sin6_scope_id == 0) {
    perror(ifName);
    return -1;
  }
  return 0;
}

void lanseer_buildSolicitation(const struct in6_addr *target, const UINT8 *mac, UINT8 *pkt, struct in6_addr *dst)
{
  // Code and checksum stay zero; the kernel fills in the checksum on an ICMPv6 raw socket.
  memset(pkt, 0, kSolicitLen);
  pkt[0] = ND_NEIGHBOR_SOLICIT;
  memcpy(pkt + 8, target, 16);
  pkt[24] = ND_OPT_SOURCE_LINKADDR;
  // Option lengths count units of 8 bytes: type, length and six MAC bytes make one.
  pkt[25] = 1;
  memcpy(pkt + 26, mac, MAC_ADDR_LEN);
  // The solicited-node group is ff02::1:ff00:0 plus the last three bytes of the target, so
  // fe80::1234:5678 is asked at ff02::1:ff34:5678.
  static const UINT8 prefix[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
  memcpy(dst->s6_addr, prefix, sizeof(prefix));
  memcpy(dst->s6_addr + 13, target->s6_addr + 13, 3);
}

void azo_LanseerSolicitNeigbor(int sock, const char *ifName, const UINT8 *mac, AzoIP6AddressList_t *node,
                               struct timeval *sendTime)
{
  struct sockaddr_in6 target;
  if (azo_LanseerPopulateAddressInfo(node->IP, ifName, &target) != 0)
    return;
  UINT8 pkt[kSolicitLen];
  struct sockaddr_in6 dst;
  memset(&dst, 0, sizeof(dst));
  dst.sin6_family = AF_INET6;
  dst.sin6_scope_id = target.sin6_scope_id;
  lanseer_buildSolicitation(&target.sin6_addr, mac, pkt, &dst.sin6_addr);
  char dstText[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &dst.sin6_addr, dstText, sizeof(dstText));
  orvLog_debug("Soliciting for address %s  Using Multicast address %s on %s...", node->IP, dstText, ifName);
  if (sendto(sock, pkt, sizeof(pkt), 0, (struct sockaddr *)&dst, sizeof(dst)) < 0)
    orvLog_error("Error Sending packet ");
  node->state = DEVICE_ENTRY_TEST_REACHABILITY;
  monoNow(sendTime);
}

ssize_t azo_LanseerRecvFromLinkLayer(int sock, UINT8 *buf, size_t len, struct sockaddr_in6 *from)
{
  struct iovec iov = {buf, len};
  UINT8 control[128];
  struct msghdr mh;
  memset(&mh, 0, sizeof(mh));
  mh.msg_name = from;
  mh.msg_namelen = sizeof(*from);
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof(control);
  // Does not block if the packet that poll announced is gone; the caller then sees EAGAIN.
  return recvmsg(sock, &mh, MSG_DONTWAIT);
}

void azo_LanseerMatchSender(const char *senderIp, const char *senderMac, AzoLanDeviceList_t *head)
{
  orvLog_debug("azo_LanseerMatchSender  senderIp - %s, senderMac - %s", senderIp, senderMac);
  for (AzoLanDeviceList_t *d = head; d; d = d->Next) {
    if (strcasecmp(d->MAC, senderMac) != 0)
      continue;
    for (AzoIP6AddressList_t *n = d->LanIP6Entry.ip6AddrList; n; n = n->Next) {
      // Compared as text, so the list must hold the compressed spelling that inet_ntop produces;
      // only the case may differ.
      if (strcasecmp(n->IP, senderIp) == 0) {
        n->state = DEVICE_ENTRY_REACHABILITY_CONFIRMED;
        n->lastActiveTime = (UINT32)gCurrTime.tv_sec;
        orvLog_debug("Reachability Confirmed for MAC - %s, IP - %s", senderMac, senderIp);
      }
    }
    // The first device with this MAC ends the search, whether or not one of its addresses matched.
    return;
  }
}

int azo_LanseerParseNeighborAdvert(const UINT8 *buf, size_t len, const struct sockaddr_in6 *from,
                                   AzoLanDeviceList_t *head)
{
  OrvBytes r(buf, len);
  OrvBytes::Span na = r.take(24);  // type, code, checksum, flags, target
  if (!na) {
    orvLog_error(" neighbor message  too short ignore....");
    return -1;
  }
  if (na.p[0] != ND_NEIGHBOR_ADVERT) {
    orvLog_error(" neighbor message not ND_NEIGHBOR_ADVERT ignore.... ");
    return -1;
  }
  if (na.p[1] != 0) {
    orvLog_error(" neighbor message nd_na_code not 0  ignore.... ");
    return -1;
  }
  char ip[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &from->sin6_addr, ip, sizeof(ip));
  char mac[18] = "";
  // Options come in units of 8 bytes: type, length in units, data.
  while (r.left() >= 8) {
    OrvBytes peek(r.here(), r.left());
    UINT8 type = peek.u8();
    size_t optLen = (size_t)peek.u8() * 8;
    OrvBytes::Span opt = optLen ? r.take(optLen) : OrvBytes::Span();
    if (!opt)
      break;
    if (type == ND_OPT_TARGET_LINKADDR) {
      const UINT8 *m = opt.p + 2;
      snprintf(mac, sizeof(mac), "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    }
  }
  azo_LanseerMatchSender(ip, mac, head);
  return 0;
}

int azo_LanseerRecvNeighborResponse(int sock, UINT32 scopeId, int waitMs, AzoLanDeviceList_t *head)
{
  struct timeval start, now;
  monoNow(&start);
  for (;;) {
    monoNow(&now);
    long left = waitMs - timeval_diff(&now, &start);
    if (left < 0)
      left = 0;
    struct pollfd p = {sock, POLLIN, 0};
    int r;
    {
      LanseerListPause pause;
      r = poll(&p, 1, (int)left);
    }
    if (r < 0)
      return errno == EINTR ? 0 : -1;
    if (r == 0)
      return 0;
    UINT8 buf[1500];
    struct sockaddr_in6 from;
    memset(&from, 0, sizeof(from));
    ssize_t n = azo_LanseerRecvFromLinkLayer(sock, buf, sizeof(buf), &from);
    if (n < 0) {
      if (errno != EAGAIN)
        perror("Receiving ICMPv6 packet");
      continue;
    }
    if (from.sin6_scope_id != 0 && from.sin6_scope_id != scopeId) {
      orvLog_error("scope id doesnot match ");
      continue;
    }
    azo_LanseerParseNeighborAdvert(buf, (size_t)n, &from, head);
  }
}

// The list may have changed while the scan let it go: an address the cursor stands on may have
// been removed (devices never are). The cursor then starts again at the device's first address;
// one solicited twice costs nothing.
static void revalidate(AzoLanDeviceList_t *dev, AzoIP6AddressList_t *&node, UBOOL8 &restart)
{
  if (dev == nullptr || node == nullptr)
    return;
  for (AzoIP6AddressList_t *n = dev->LanIP6Entry.ip6AddrList; n; n = n->Next)
    if (n == node)
      return;
  node = nullptr;
  restart = TRUE;
}

OrvRet azo_LanseerScanNeighbors(const char *ifName, AzoLanDeviceList_t *head)
{
  AzoLanDeviceList_t *dev = head;
  AzoIP6AddressList_t *node = nullptr;
  if (!azo_LanseerGetDeviceToSolicit(&dev, &node, TRUE)) {
    orvLog_debug("No IP address to scan returning ");
    return ORVRET_SUCCESS;
  }
  UINT32 scopeId = 0;
  UINT8 mac[MAC_ADDR_LEN];
  int sock = azo_LanseerNDInit(ifName, &scopeId, mac);
  if (sock < 0) {
    orvLog_error("Neighbor initialization failed, return ");
    return ORVRET_INTERNAL_ERROR;
  }
  struct icmp6_filter filter;
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(ND_NEIGHBOR_ADVERT, &filter);
  setsockopt(sock, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof(filter));
  int one = 1, hops = 255;
  setsockopt(sock, SOL_SOCKET, SO_DONTROUTE, &one, sizeof(one));
  setsockopt(sock, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof(one));
  setsockopt(sock, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops));

  struct timeval lastSend;
  azo_LanseerSolicitNeigbor(sock, ifName, mac, node, &lastSend);
  int pass = 0;
  UBOOL8 restart = FALSE;
  while (pass < kMaxPasses) {
    orvLog_debug("retry_iteration - %d, max_retry = %d", pass, kMaxPasses);
    struct timeval now;
    monoNow(&now);
    long diff = timeval_diff(&now, &lastSend);
    int wait;
    if (diff < kPacingMs) {
      orvLog_debug("Can't send packet yet.\ttimediff=%d", (int)diff);
      wait = kPacingMs - (int)diff;
    } else {
      orvLog_debug("Can send packet now.  timediff=%d", (int)diff);
      if (!azo_LanseerGetDeviceToSolicit(&dev, &node, restart)) {
        if (diff < kAnswerWaitMs) {
          // The last solicitations of the pass get their time to be answered.
          azo_LanseerRecvNeighborResponse(sock, scopeId, kAnswerWaitMs - (int)diff, head);
          revalidate(dev, node, restart);
          continue;
        }
        dev = head;
        node = head ? head->LanIP6Entry.ip6AddrList : nullptr;
        pass++;
        restart = TRUE;
        continue;
      }
      azo_LanseerSolicitNeigbor(sock, ifName, mac, node, &lastSend);
      restart = FALSE;
      wait = kPacingMs;
    }
    orvLog_debug("select_timeout=%d", wait);
    azo_LanseerRecvNeighborResponse(sock, scopeId, wait, head);
    revalidate(dev, node, restart);
  }
  close(sock);
  return ORVRET_SUCCESS;
}
