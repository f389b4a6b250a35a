// A host's IGMPv3/MLDv2 report carries the last group's leave in front of the new group's
// join. Removing a bridge entry and sending a query each cost more than writing an entry, so
// while one report's records are applied they are kept and done after its new entries.
#include "report_hold.h"

#include "vaskd.h"

#include <string.h>

namespace {

struct HeldQuery {
  int proto;
  vaskd_interface_obj *ifp;
  uint8_t grp[16];
  uint8_t src[16];
};

struct HeldRemoval {
  int proto;
  vaskd_interface_obj *ifp;
  uint8_t grp[16];
  uint8_t action;
  vaskd_pkt_info pkt;
  bool hasSrc, hasRep;
  uint8_t src[16];
  uint8_t rep[16];
};

// Past this many a change goes out at once, as it would without the hold.
constexpr int kHeld = 32;
HeldQuery g_queries[kHeld];
int g_queryCount = 0;
HeldRemoval g_removals[kHeld];
int g_removalCount = 0;
int g_depth = 0;

size_t addrLen(int proto) { return proto == VASKD_PROTO_MLD ? 16 : 4; }

// The operations name the group by its address alone; the group itself may be gone by now.
vaskd_group_obj groupNamed(const uint8_t *grp)
{
  vaskd_group_obj g;
  memset(&g, 0, sizeof(g));
  memcpy(g.addr, grp, sizeof(g.addr));
  return g;
}

void flushRemovals()
{
  for (int i = 0; i < g_removalCount; i++) {
    HeldRemoval &r = g_removals[i];
    vaskd_group_obj g = groupNamed(r.grp);
    if (router.ops.update_snooping[r.proto])
      router.ops.update_snooping[r.proto](r.ifp, &g, r.action, &r.pkt, r.hasSrc ? r.src : nullptr,
                                          r.hasRep ? r.rep : nullptr);
  }
  g_removalCount = 0;
}

void flushQueries()
{
  for (int i = 0; i < g_queryCount; i++) {
    HeldQuery &q = g_queries[i];
    vaskd_group_obj g = groupNamed(q.grp);
    if (router.ops.leave_query[q.proto])
      router.ops.leave_query[q.proto](q.ifp, &g, q.src, 1);
  }
  g_queryCount = 0;
}

bool isRemoval(uint8_t action) { return action == 2 || action == 4; }

}  // namespace

void vaskd_report_hold(void) { g_depth++; }

void vaskd_report_release(void)
{
  if (g_depth > 0 && --g_depth > 0)
    return;
  flushRemovals();
  flushQueries();
}

void vaskd_leave_query(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, const uint8_t *src)
{
  if (g_depth == 0 || g_queryCount == kHeld) {
    if (router.ops.leave_query[proto])
      router.ops.leave_query[proto](ifp, gp, src, 1);
    return;
  }
  HeldQuery &q = g_queries[g_queryCount++];
  q.proto = proto;
  q.ifp = ifp;
  memcpy(q.grp, gp->addr, sizeof(q.grp));
  memset(q.src, 0, sizeof(q.src));
  memcpy(q.src, src, addrLen(proto));
}

void vaskd_snooping_change(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, uint8_t action,
                           const vaskd_pkt_info *pkt, const void *src, const void *rep)
{
  if (!router.ops.update_snooping[proto])
    return;
  bool hold = g_depth > 0 && gp != nullptr && pkt != nullptr;
  if (hold && !isRemoval(action)) {
    // A kept removal of the same group goes first.
    for (int i = 0; i < g_removalCount; i++)
      if (g_removals[i].proto == proto && memcmp(g_removals[i].grp, gp->addr, addrLen(proto)) == 0) {
        flushRemovals();
        break;
      }
  }
  if (!hold || !isRemoval(action) || g_removalCount == kHeld) {
    router.ops.update_snooping[proto](ifp, gp, action, pkt, src, rep);
    return;
  }
  HeldRemoval &r = g_removals[g_removalCount++];
  memset(&r, 0, sizeof(r));
  r.proto = proto;
  r.ifp = ifp;
  memcpy(r.grp, gp->addr, sizeof(r.grp));
  r.action = action;
  r.pkt = *pkt;
  r.hasSrc = src != nullptr;
  if (src)
    memcpy(r.src, src, addrLen(proto));
  r.hasRep = rep != nullptr;
  if (rep)
    memcpy(r.rep, rep, addrLen(proto));
}
