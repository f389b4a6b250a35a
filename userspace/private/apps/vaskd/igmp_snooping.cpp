// IPv4 snooping entries: one membership change of a reporter pushed to the bridge.
#include "vaskd.h"

#include "orv.h"
#include "snoop.h"

#include <string.h>

// Turns one reporter's membership change into an update for the bridge over the netlink socket.
// Each update carries a table of the upstream interfaces the group may arrive from, built afresh
// from router.interfaces for the receiving bridge. The table builder takes the protocol as a
// parameter and so handles MLD interfaces too. The size check holds an entry to a name and four
// more bytes.
static_assert(sizeof(snoop_if_entry) == VASKD_IFNAME_LEN + 4, "snooping interface table entry");

// Upstream interfaces the group may arrive from, as the bridge needs them for this port.
void vaskd_snooping_if_table(int proto, const vaskd_interface_obj *rx, snoop_if_entry *table);

int vaskd_igmp_update_snooping_info(vaskd_interface_obj *ifp, vaskd_group_obj *gp, uint8_t action,
                                    const vaskd_pkt_info *pkt, const void *src, const void *rep)
{
  if (gp == nullptr || rep == nullptr || pkt == nullptr || ifp == nullptr) {
    orvLog_error("invalid snoop entry\n");
    return 1;
  }
  snoop_if_entry table[SNOOP_IF_TABLE_LEN];
  vaskd_snooping_if_table(VASKD_PROTO_IGMP, ifp, table);
  static const uint8_t zero[4] = {0, 0, 0, 0};
  // A null source is sent as the zero address.
  if (snoop_update_igmp(router.netlink_sock, pkt, pkt->port_no, pkt->vid, pkt->port_ifindex, gp->addr,
                        src ? (const uint8_t *)src : zero, (const uint8_t *)rep, action, table) != 0) {
    orvLog_error("Error while updating snooping info\n");
    return 1;
  }
  return 0;
}

void vaskd_snooping_if_table(int proto, const vaskd_interface_obj *rx, snoop_if_entry *table)
{
  memset(table, 0, sizeof(snoop_if_entry) * SNOOP_IF_TABLE_LEN);
  uint32_t mcast = proto == VASKD_PROTO_MLD ? VASKD_IPV6_MCAST_ENABLE : VASKD_IPV4_MCAST_ENABLE;
  static const uint8_t zero6[16] = {};
  int n = 0;
  bool full = false;
  auto add = [&](const vaskd_interface_obj *up, uint32_t kind) {
    if (full)
      return;
    // Reported once per table: full then makes further calls return silently, and the entries
    // already stored are kept.
    if (n == SNOOP_IF_TABLE_LEN) {
      if (proto == VASKD_PROTO_MLD)
        fprintf(stderr, " VASKD assert (%s) at %s:%d %s()\n", "0", "mld_snooping.cpp", __LINE__, __func__);
      else
        VASKD_ASSERT_FAIL("0");
      full = true;
      return;
    }
    memcpy(table[n].name, up->name, VASKD_IFNAME_LEN);
    table[n].kind = kind;
    n++;
  };
  for (const vaskd_interface_obj *up = router.interfaces; up; up = up->next) {
    if (up->direction != VASKD_DIR_UPSTREAM || !(up->proto_flags & mcast))
      continue;
    bool hasAddr = proto == VASKD_PROTO_MLD ? memcmp(up->ipv6_addr, zero6, 16) != 0 : up->ipv4_addr != 0;
    // The two tests are independent, so an upstream interface that is both routed and bridged can
    // take two slots, kind 2 before kind 1. An address is required for the routed kind alone.
    if ((rx->mode & VASKD_MODE_ROUTED) && (up->mode & VASKD_MODE_ROUTED) && hasAddr)
      add(up, 2);
    if ((rx->mode & VASKD_MODE_BRIDGED) && (up->mode & VASKD_MODE_BRIDGED) &&
        vaskd_is_bridge_member(rx->name, up->ifindex))
      add(up, 1);
  }
}
