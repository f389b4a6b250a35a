// Set-up of the raw IGMP and ICMPv6 sockets that send the queries and carry the routing options.
#include "vaskd.h"

#include "mroute.h"
#include "orv.h"

#include <netinet/in.h>
// after netinet/in.h, which keeps the kernel's copies of its structures out
#include <linux/mroute.h>
#include <linux/mroute6.h>

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include <initializer_list>

// Prepares two raw sockets that must already be open in the router state: first options for the
// whole socket, then settings and group joins for each interface. The whole-socket step also
// claims the kernel's multicast routing role, which the later VIF, MIF and forwarding options on
// the same sockets depend on. Any refused option ends the step with 1, and options set before it
// stay in force.
int vaskd_igmp_init(void)
{
  int s = router.igmp_sock;
  const unsigned char routerAlert[4] = {0x94, 0x04, 0x00, 0x00};
  if (setsockopt(s, IPPROTO_IP, IP_OPTIONS, routerAlert, sizeof(routerAlert)) != 0) {
    orvLog_debug("can't set IP_OPTIONS\n");
    return 1;
  }
  int one = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    orvLog_error("can't set SO_REUSEADDR \n");
    return 1;
  }
  unsigned char ttl = 1, loop = 0;
  if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) {
    orvLog_error("can't set IP_MULTICAST_TTL\n");
    return 1;
  }
  if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
    orvLog_error("can't set IP_MULTICAST_LOOP\n");
    return 1;
  }
  if (mroute_setsockopt(s, IPPROTO_IP, MRT_INIT, &one, sizeof(one)) != 0) {
    orvLog_debug("MRT_INIT failed\n");
    return 1;
  }
  return 0;
}

int vaskd_igmp_proxy_init(void)
{
  if (vaskd_igmp_init() != 0) {
    orvLog_error("Error vaskd_igmp_init\n");
    return 1;
  }
  return 0;
}

int vaskd_igmp_snooping_init(void) { return 0; }

// The IPv6 options take int values, where the IPv4 ones above use single bytes. One hop keeps what
// is sent on the local link, and with the loop off the host does not get its own multicasts back.
int vaskd_mld_init(void)
{
  int s = router.icmpv6_sock;
  int one = 1, hops = 1, loop = 0;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
    orvLog_debug("can't set SO_REUSEADDR \n");
    return 1;
  }
  if (setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops)) != 0) {
    orvLog_debug("can't set IPV6_MULTICAST_HOPS \n");
    return 1;
  }
  if (setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
    orvLog_debug("can't set IPV6_MULTICAST_LOOP\n");
    return 1;
  }
  // The kernel accepts one multicast routing socket per table, so this fails while another process
  // holds that role.
  if (mroute_setsockopt(s, IPPROTO_IPV6, MRT6_INIT, &one, sizeof(one)) != 0) {
    orvLog_debug("MRT6_INIT failed\n");
    return 1;
  }
  return 0;
}

int vaskd_mld_proxy_init(void)
{
  if (vaskd_mld_init() != 0) {
    orvLog_error("Error vaskd_mld_init\n");
    return 1;
  }
  return 0;
}

int vaskd_mld_snooping_init(void) { return 0; }

// Selects the interface by its IPv4 address, so the address must be known before the call. The
// outgoing interface is a setting of the whole socket: each call replaces the one before, while
// group joins add up.
int vaskd_igmp_interface_init(vaskd_interface_obj *ifp)
{
  VASKD_CHECK(ifp != NULL, 1);
  int s = router.igmp_sock;
  in_addr addr;
  addr.s_addr = ifp->ipv4_addr;
  if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof(addr)) != 0) {
    orvLog_debug("can't set IP_MULTICAST_IF\n");
    return 1;
  }
  int one = 1;
  if (setsockopt(s, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one)) != 0) {
    orvLog_error("can't set IP_PKTINFO\n");
    return 1;
  }
  // Hosts report on the downstream side, so the upstream interface joins neither group.
  if (ifp->direction != VASKD_DIR_DOWNSTREAM)
    return 0;
  // The routers' and the IGMPv3 reports' groups, on the bridge's address.
  for (uint32_t group : {htonl(0xE0000002u), htonl(0xE0000016u)}) {
    ip_mreq mr;
    mr.imr_multiaddr.s_addr = group;
    mr.imr_interface = addr;
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) != 0) {
      orvLog_debug("IP_ADD_MEMBERSHIP fails\n");
      return 1;
    }
  }
  return 0;
}

// Works by interface index where the IGMP counterpart uses the address, so it does not depend on
// an IPv6 address being recorded.
int vaskd_mld_interface_init(vaskd_interface_obj *ifp)
{
  VASKD_CHECK(ifp != NULL, 1);
  int s = router.icmpv6_sock;
  int ifindex = ifp->ifindex;
  if (setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex, sizeof(ifindex)) != 0) {
    orvLog_debug("can't set IPV6_MULTICAST_IF\n");
    return 1;
  }
  int one = 1;
  // Asks for the receiving interface and destination address to be delivered with each packet as
  // ancillary data.
  if (setsockopt(s, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one)) != 0) {
    orvLog_error("can't set IPV6_RCVPKTINFO\n");
    return 1;
  }
  if (ifp->direction != VASKD_DIR_DOWNSTREAM)
    return 0;
  // Version 1 Done messages go to ff02::2 and version 2 reports to ff02::16. Version 1 reports are
  // sent to the reported group itself and so are not covered by these joins.
  for (const char *text : {"ff02::2", "ff02::16"}) {
    ipv6_mreq mr;
    memset(&mr, 0, sizeof(mr));
    if (inet_pton(AF_INET6, text, &mr.ipv6mr_multiaddr) != 1) {
      orvLog_debug("can't create mcast address \n");
      return 1;
    }
    mr.ipv6mr_interface = (unsigned)ifindex;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mr, sizeof(mr)) != 0) {
      orvLog_debug("can't join mcast group \n");
      return 1;
    }
  }
  return 0;
}
