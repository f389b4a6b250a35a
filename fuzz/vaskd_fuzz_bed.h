// What vaskd's fuzz targets start from: the router with its operations, bounds, timers and log,
// a bridge br0 (ifindex 3) and an upstream interface ppp0 (ifindex 4). The tree and its timers
// live across inputs.
#ifndef VASKD_FUZZ_BED_H
#define VASKD_FUZZ_BED_H

#include "vaskd.h"

#include "orv.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace vaskdfuzz {

struct Bed {
  vaskd_interface_obj *up;
  vaskd_interface_obj *br;
};

inline vaskd_interface_obj *addInterface(const char *name, uint16_t ifindex, uint32_t dir, uint32_t mode)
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

inline Bed startRouter()
{
  memset(&router, 0, sizeof(router));
  router.netlink_sock = router.igmp_sock = router.icmpv6_sock = -1;
  vaskd_fill_operations(&router.ops);
  router.igmp_config.max_groups = router.mld_config.max_groups = 25;
  router.igmp_config.max_members = router.mld_config.max_members = 25;
  router.igmp_config.max_sources = router.mld_config.max_sources = 10;
  router.igmp_config.max_groups_per_host = router.mld_config.max_groups_per_host = 8;
  orvTmr_init(&tmrHandle);
  orvLog_initWithName(EID_VASKD, "vaskd");
  orvLog_setLevel(LOG_LEVEL_ERR);
  Bed bed;
  bed.up = addInterface("ppp0", 4, VASKD_DIR_UPSTREAM, VASKD_MODE_ROUTED);
  bed.br = addInterface("br0", 3, VASKD_DIR_DOWNSTREAM, VASKD_MODE_ROUTED | VASKD_MODE_BRIDGED);
  bed.br->proto_flags = VASKD_IGMP_SNOOPING_ENABLE | VASKD_MLD_SNOOPING_ENABLE;
  inet_pton(AF_INET, "192.168.1.1", &bed.br->ipv4_addr);
  return bed;
}

inline int noSnoop(vaskd_interface_obj *, vaskd_group_obj *, uint8_t, const vaskd_pkt_info *, const void *,
                   const void *)
{
  return 0;
}

// An input path's one input: the first 64 bytes are the packet information, the rest the packet.
inline int feedInput(const uint8_t *data, size_t size, int (*input)(vaskd_pkt_info *, const uint8_t *))
{
  static bool init = false;
  if (!init) {
    Bed bed = startRouter();
    // No bridge here to program.
    router.ops.update_snooping[0] = router.ops.update_snooping[1] = noSnoop;
    router.igmp_config.default_version = 3;
    bed.up->proto_flags = VASKD_IGMP_PROXY_ENABLE | VASKD_MLD_PROXY_ENABLE;
    init = true;
  }
  if (size < sizeof(vaskd_pkt_info) || size > VASKD_NL_BUF_LEN)
    return 0;
  // The packet in a buffer of its own size, so that any read past it is caught.
  vaskd_pkt_info info;
  memcpy(&info, data, sizeof(info));
  size_t len = size - sizeof(info);
  uint8_t *pkt = (uint8_t *)malloc(len ? len : 1);
  memcpy(pkt, data + sizeof(info), len);
  // What the channel guarantees: the length never exceeds what arrived.
  if (info.pkt_len > len)
    info.pkt_len = (uint32_t)len;
  input(&info, pkt);
  free(pkt);
  orvTmr_executeExpiredEvents(tmrHandle);
  return 0;
}

}  // namespace vaskdfuzz

#endif
