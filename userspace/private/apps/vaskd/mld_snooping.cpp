// IPv6 snooping entries: one membership change of a reporter pushed to the bridge.
#include "vaskd.h"

#include "orv.h"
#include "snoop.h"

// Pushes one membership change to the bridge: a table of interfaces is filled from the receiving
// interface, then sent with the group, source, reporter and the packet's port details. A failed
// push is logged and returned as 1, with no retry.
void vaskd_snooping_if_table(int proto, const vaskd_interface_obj *rx, snoop_if_entry *table);

int vaskd_mld_update_snooping_info(vaskd_interface_obj *ifp, vaskd_group_obj *gp, uint8_t action,
                                   const vaskd_pkt_info *pkt, const void *src, const void *rep)
{
  if (gp == nullptr || rep == nullptr || pkt == nullptr || ifp == nullptr) {
    orvLog_error("invalid snoop entry\n");
    return 1;
  }
  snoop_if_entry table[SNOOP_IF_TABLE_LEN];
  vaskd_snooping_if_table(VASKD_PROTO_MLD, ifp, table);
  // A null source is sent as the zero address, the form that stands for any source.
  static const uint8_t zero[16] = {};
  if (snoop_update_mld(router.netlink_sock, pkt, pkt->port_no, pkt->vid, pkt->port_ifindex, gp->addr,
                       src ? (const uint8_t *)src : zero, (const uint8_t *)rep, pkt->macs, action, table) != 0) {
    orvLog_error("Error while updating snooping info\n");
    return 1;
  }
  return 0;
}
