// The queries a report's leaves call for wait until every record of the report is applied:
// the bridge entry of a group the same report joins then waits on no query's send (a host's
// IGMPv3/MLDv2 report carries the last group's leave in front of the new group's join).
#include "query_hold.h"

#include "vaskd.h"

#include <string.h>

namespace {

struct HeldQuery {
  int proto;
  vaskd_interface_obj *ifp;
  uint8_t grp[16];
  uint8_t src[16];
};

// Past this many a query goes out at once, as it would without the hold.
constexpr int kHeld = 32;
HeldQuery g_held[kHeld];
int g_count = 0;
int g_depth = 0;

void send(int proto, vaskd_interface_obj *ifp, const uint8_t *grp, const uint8_t *src)
{
  if (!router.ops.leave_query[proto])
    return;
  // The query names the group by its address alone; the group itself may be gone by now.
  vaskd_group_obj g;
  memset(&g, 0, sizeof(g));
  memcpy(g.addr, grp, sizeof(g.addr));
  router.ops.leave_query[proto](ifp, &g, src, 1);
}

}  // namespace

void vaskd_queries_hold(void) { g_depth++; }

void vaskd_queries_release(void)
{
  if (g_depth > 0 && --g_depth > 0)
    return;
  for (int i = 0; i < g_count; i++)
    send(g_held[i].proto, g_held[i].ifp, g_held[i].grp, g_held[i].src);
  g_count = 0;
}

void vaskd_leave_query(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, const uint8_t *src)
{
  if (g_depth == 0 || g_count == kHeld) {
    if (router.ops.leave_query[proto])
      router.ops.leave_query[proto](ifp, gp, src, 1);
    return;
  }
  HeldQuery &q = g_held[g_count++];
  q.proto = proto;
  q.ifp = ifp;
  memcpy(q.grp, gp->addr, sizeof(q.grp));
  memset(q.src, 0, sizeof(q.src));
  memcpy(q.src, src, proto == VASKD_PROTO_MLD ? 16 : 4);
}
