// The SSDP socket: UDP 1900 on every address, member of the SSDP group on the LAN interface.
// Only datagrams that came in on the LAN bridge from a host of the LAN's network are parsed:
// the socket also hears the WAN side, and the bridge passes any source address.
#include "azozintuupnp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The LAN side as the kernel has it when the socket is opened.
struct LanSide {
  int ifindex = 0;
  struct in_addr net = {}, mask = {};
};
LanSide g_lan;

// The bridge's index and the network of the router address on it; false when it has none.
bool findLanSide(const char *routerIp, LanSide *lan)
{
  struct in_addr router;
  if (inet_pton(AF_INET, routerIp, &router) != 1)
    return false;
  *lan = LanSide();
  int ifindex = (int)if_nametoindex(ZINTU_LAN_IF);
  struct ifaddrs *all = nullptr;
  if (ifindex <= 0 || getifaddrs(&all) != 0)
    return false;
  bool found = false;
  for (struct ifaddrs *i = all; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET ||
        strcmp(i->ifa_name, ZINTU_LAN_IF) != 0)
      continue;
    const struct sockaddr_in *a = (const struct sockaddr_in *)i->ifa_addr;
    if (a->sin_addr.s_addr != router.s_addr)
      continue;
    lan->ifindex = ifindex;
    lan->mask = ((const struct sockaddr_in *)i->ifa_netmask)->sin_addr;
    lan->net.s_addr = router.s_addr & lan->mask.s_addr;
    found = true;
  }
  freeifaddrs(all);
  return found;
}

bool inLan(struct in_addr a) { return g_lan.ifindex > 0 && (a.s_addr & g_lan.mask.s_addr) == g_lan.net.s_addr; }

}  // namespace

int lanSenderMac(const char *ip, char *mac, int macSize)
{
  int r = lanNeighbourMac(g_lan.ifindex, ip, mac, macSize);
  if (r == 0)
    lanNeighbourResolve(g_lan.ifindex, ip);
  return r;
}

int OpenAndConfSSDPReceiveSocket(const char *routerIp)
{
  int s = socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    printf("socket(udp): %m\n");
    return -1;
  }
  int on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
    printf("Setting SO_REUSEADDR error\n");
    close(s);
    return -1;
  }
  printf("Setting SO_REUSEADDR...OK.\n");
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(SSDP_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
    printf("bind(udp%s): %m\n", "");
    close(s);
    return -1;
  }
  struct ip_mreq mreq = {};
  mreq.imr_multiaddr.s_addr = inet_addr(SSDP_MCAST_ADDR);
  if (inet_pton(AF_INET, routerIp, &mreq.imr_interface) != 1 ||
      setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
    printf("setsockopt(udp, IP_ADD_MEMBERSHIP)(%s): %m\n", routerIp);
    printf("Failed to add membership for interface %s. EXITING\n", routerIp);
    close(s);
    return -1;
  }
  // Where each datagram came in, to keep to the LAN side.
  if (setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) < 0)
    orvLog_error("could not ask for the arrival interface of datagrams: %s", strerror(errno));
  if (!findLanSide(routerIp, &g_lan))
    orvLog_error("%s has no address %s: no SSDP sender is taken", ZINTU_LAN_IF, routerIp);
  printf(" MUlticase Member ship added \n");
  fflush(stdout);
  return s;
}

void upnpReceiveSSDPMessages(int sock, const char *routerIp, const ZintuOps *ops)
{
  // One more byte than the largest datagram, so the text is always terminated.
  char buf[SSDP_MAX_DATAGRAM + 1];
  struct sockaddr_in from = {};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct in_pktinfo))];
  struct iovec iov = {buf, SSDP_MAX_DATAGRAM};
  struct msghdr mh = {};
  mh.msg_name = &from;
  mh.msg_namelen = sizeof(from);
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof(control);
  ssize_t n = recvmsg(sock, &mh, 0);
  if (n < 0) {
    orvLog_error("Error - Receving SSDP Message \n");
    return;
  }
  buf[n] = '\0';
  int arrivedOn = 0;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(struct in_pktinfo))) {
      struct in_pktinfo info;
      memcpy(&info, CMSG_DATA(c), sizeof(info));
      arrivedOn = info.ipi_ifindex;
    }
  }
  char sender[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, sender, sizeof(sender));
  if (arrivedOn == 0 || arrivedOn != g_lan.ifindex) {
    orvLog_debug("SSDP datagram from %s came in on interface %d, not on " ZINTU_LAN_IF ": ignored", sender, arrivedOn);
    return;
  }
  if (strcmp(sender, routerIp) == 0) {
    orvLog_debug(" Received SSDP messages from Router IP Ignoring them");
    return;
  }
  if (!inLan(from.sin_addr)) {
    orvLog_debug("SSDP datagram from %s, outside the LAN's network: ignored", sender);
    return;
  }
  ParseSSDPPacket(buf, (int)n, sender, ops);
}
