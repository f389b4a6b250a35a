// Set-up of the raw IGMP and ICMPv6 sockets that send the queries and carry the routing options.
#include "vaskd.h"

#include "mroute.h"
#include "orv.h"

#include <netinet/in.h>
// after netinet/in.h, which keeps the kernel's copies of its structures out
#include <linux/mroute.h>
#include <linux/mroute6.h>

#include <sys/socket.h>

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
