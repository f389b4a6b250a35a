// Figures for scripts/bench.d/vaskd:
//   vaskd_bench tree            reports/s through a tree at its limits, and the heap it takes
//   vaskd_bench mdb BRIDGE PORT N   snooping updates/s into the bridge's database (run it in the
//                               bridge's namespace)
#include "vaskd.h"

#include "orv.h"
#include "snoop.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

double now()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void addr(uint8_t *a, uint32_t hostOrder)
{
  uint32_t n = htonl(hostOrder);
  memcpy(a, &n, 4);
}

// One IGMPv3 INCLUDE record of ten sources for one reporter, as the record handlers walk the
// tree for it: find group and reporter, confirm each source link, restart the timers. Counts
// the tree operations it made.
long report(vaskd_interface_obj *ifp, uint32_t g, uint32_t host, uint16_t port)
{
  long ops = 0;
  uint8_t ga[4], ha[4], sa[4];
  addr(ga, g);
  addr(ha, host);
  vaskd_group_obj *gp = vaskd_interface_group_add(VASKD_PROTO_IGMP, ifp, ga);
  vaskd_rep_obj *rep = vaskd_group_rep_add(VASKD_PROTO_IGMP, gp, ha, port, nullptr);
  ops += 2;
  vaskd_igmp_update_rep_timer(rep);
  ops++;
  for (uint32_t s = 0; s < 10; s++) {
    addr(sa, 0x0A000001 + s);
    vaskd_src_obj *src = vaskd_group_src_add(VASKD_PROTO_IGMP, gp, sa, VASKD_FILTER_INCLUDE);
    vaskd_group_src_rep_add(VASKD_PROTO_IGMP, src, rep);
    vaskd_group_rep_src_add(VASKD_PROTO_IGMP, rep, src);
    vaskd_igmp_update_source_timer(src);
    ops += 4;
  }
  vaskd_update_group_src_reporters(VASKD_PROTO_IGMP, gp);
  ops++;
  return ops;
}

int benchTree()
{
  memset(&router, 0, sizeof(router));
  router.netlink_sock = router.igmp_sock = router.icmpv6_sock = -1;
  vaskd_fill_operations(&router.ops);
  // The kernel is not part of this figure.
  router.ops.chg_mfc[0] = router.ops.chg_mfc[1] = nullptr;
  router.igmp_config.max_groups = 25;
  router.igmp_config.max_members = 25;
  router.igmp_config.max_sources = 10;
  orvLog_initWithName(EID_VASKD, "vaskd");
  orvLog_setLevel(LOG_LEVEL_ERR);
  orvTmr_init(&tmrHandle);
  struct mallinfo2 before = mallinfo2();
  vaskd_interface_obj *ifp = vaskd_interface_create();
  snprintf(ifp->name, sizeof(ifp->name), "br0");
  ifp->ifindex = 3;
  ifp->direction = VASKD_DIR_DOWNSTREAM;
  ifp->mode = VASKD_MODE_BRIDGED;
  router.interfaces = ifp;
  // Fill to the limits: 25 groups x 25 members, each member on the same 10 sources.
  for (uint32_t g = 0; g < 25; g++)
    for (uint32_t h = 0; h < 25; h++)
      report(ifp, 0xEF010100 + g, 0xC0A80100 + h, (uint16_t)(1 + h % 4));
  struct mallinfo2 full = mallinfo2();
  printf("tree at its limits: %d groups, %d reporters, %d sources, %d links; heap %zu kB (with its timers)\n",
         vaskd_malloced_objs[IGMP_GRP_OBJ], vaskd_malloced_objs[IGMP_REP_OBJ], vaskd_malloced_objs[IGMP_SRC_OBJ],
         vaskd_malloced_objs[IGMP_SRC_REP_OBJ] + vaskd_malloced_objs[IGMP_REP_SRC_OBJ],
         (full.uordblks - before.uordblks) / 1024);
  long ops = 0, reports = 0;
  double t0 = now(), t1;
  do {
    for (int i = 0; i < 1000; i++) {
      uint32_t g = (uint32_t)(reports % 25), h = (uint32_t)((reports / 25) % 25);
      ops += report(ifp, 0xEF010100 + g, 0xC0A80100 + h, (uint16_t)(1 + h % 4));
      reports++;
    }
    t1 = now();
  } while (t1 - t0 < 2.0);
  printf("refresh reports (10 INCLUDE sources each) at the limits: %.0f reports/s, %.0f tree operations/s "
         "(%.2f us per report)\n",
         reports / (t1 - t0), ops / (t1 - t0), 1e6 * (t1 - t0) / reports);
  // Churn: a reporter leaves (its links and timers go) and comes back.
  reports = 0;
  t0 = now();
  do {
    for (int i = 0; i < 1000; i++) {
      uint32_t g = (uint32_t)(reports % 25), h = (uint32_t)((reports / 25) % 25);
      uint8_t ga[4], ha[4];
      addr(ga, 0xEF010100 + g);
      addr(ha, 0xC0A80100 + h);
      vaskd_group_obj *gp = vaskd_interface_group_lookup(VASKD_PROTO_IGMP, ifp, ga);
      vaskd_rep_cleanup(VASKD_PROTO_IGMP, gp, vaskd_group_rep_lookup(VASKD_PROTO_IGMP, gp, ha));
      report(ifp, 0xEF010100 + g, 0xC0A80100 + h, (uint16_t)(1 + h % 4));
      reports++;
    }
    t1 = now();
  } while (t1 - t0 < 2.0);
  printf("leave and rejoin of one reporter (10 links) at the limits: %.0f per second (%.2f us each)\n",
         reports / (t1 - t0), 1e6 * (t1 - t0) / reports);
  return 0;
}

int benchMdb(const char *bridge, const char *port, int n)
{
  unsigned char info[64];
  memset(info, 0, sizeof(info));
  snprintf((char *)info, 16, "%s", bridge);
  snprintf((char *)info + 16, 16, "%s", port);
  uint8_t g[4], src[4] = {10, 1, 0, 10}, zero[4] = {0, 0, 0, 0}, rep[4] = {10, 1, 0, 12};
  double t0 = now();
  int updates = 0, failed = 0;
  for (int i = 0; i < n; i++) {
    addr(g, 0xEF020000 + (uint32_t)(i % 200));
    bool ssm = i % 2;
    // add, then remove: each a change in the bridge's database
    failed += snoop_update_igmp(-1, info, 1, 0, 0, g, ssm ? src : zero, rep, ssm ? 1 : 3, nullptr) != 0;
    failed += snoop_update_igmp(-1, info, 1, 0, 0, g, ssm ? src : zero, rep, ssm ? 2 : 4, nullptr) != 0;
    updates += 2;
  }
  double t = now() - t0;
  printf("snoop: %d database updates in %.2f s: %.0f updates/s (%.1f us each), %d failed\n", updates, t, updates / t,
         1e6 * t / updates, failed);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc >= 2 && strcmp(argv[1], "tree") == 0)
    return benchTree();
  if (argc >= 5 && strcmp(argv[1], "mdb") == 0)
    return benchMdb(argv[2], argv[3], atoi(argv[4]));
  fprintf(stderr, "usage: vaskd_bench tree | mdb BRIDGE PORT N\n");
  return 2;
}
