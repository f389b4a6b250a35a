// vaskd's netlink receive path: one datagram as the snooping channel delivers it, handed to
// the message dispatch with a bridge and an upstream interface in place.
#include "vaskd.h"

#include "orv.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

static vaskd_interface_obj *addInterface(const char *name, uint16_t ifindex, uint32_t dir, uint32_t mode)
{
  vaskd_interface_obj *ifp = vaskd_interface_create();
  snprintf(ifp->name, sizeof(ifp->name), "%s", name);
  ifp->ifindex = ifindex;
  ifp->direction = dir;
  ifp->mode = mode;
  ifp->next = router.interfaces;
  router.interfaces = ifp;
  return ifp;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool init = false;
  if (!init) {
    memset(&router, 0, sizeof(router));
    router.netlink_sock = router.igmp_sock = router.icmpv6_sock = -1;
    vaskd_fill_operations(&router.ops);
    router.igmp_config.max_groups = router.mld_config.max_groups = 25;
    router.igmp_config.max_members = router.mld_config.max_members = 25;
    router.igmp_config.max_sources = router.mld_config.max_sources = 10;
    router.igmp_config.max_groups_per_host = router.mld_config.max_groups_per_host = 8;
    router.netlink_buf = (uint8_t *)calloc(1, VASKD_NL_BUF_LEN);
    orvTmr_init(&tmrHandle);
    orvLog_initWithName(EID_VASKD, "vaskd");
    orvLog_setLevel(LOG_LEVEL_ERR);
    addInterface("ppp0", 4, VASKD_DIR_UPSTREAM, VASKD_MODE_ROUTED);
    vaskd_interface_obj *br = addInterface("br0", 3, VASKD_DIR_DOWNSTREAM, VASKD_MODE_ROUTED | VASKD_MODE_BRIDGED);
    br->proto_flags = VASKD_IGMP_SNOOPING_ENABLE | VASKD_MLD_SNOOPING_ENABLE;
    inet_pton(AF_INET, "192.168.1.1", &br->ipv4_addr);
    init = true;
  }
  // What recvmsg leaves: a zeroed buffer holding the datagram; longer ones arrive truncated
  // and are dropped before the dispatch.
  if (size > VASKD_NL_BUF_LEN)
    return 0;
  memset(router.netlink_buf, 0, VASKD_NL_BUF_LEN);
  memcpy(router.netlink_buf, data, size);
  vaskd_netlink_dispatch(router.netlink_buf, size);
  orvTmr_executeExpiredEvents(tmrHandle);
  return 0;
}
