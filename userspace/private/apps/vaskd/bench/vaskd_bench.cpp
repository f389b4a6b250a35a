// Figures for scripts/bench.d/vaskd:
//   vaskd_bench tree            reports/s through a tree at its limits, and the heap it takes
//   vaskd_bench mdb BRIDGE PORT N   snooping updates/s into the bridge's database (run it in the
//                               bridge's namespace)
//   vaskd_bench channel BR1 PORT1 BR2 PORT2   reports/s from the channel through discovery's
//                               interfaces, the engine and the tree to the bridges' databases, and
//                               the CPU time per report (run it in the bridges' namespace)
//   vaskd_bench fill SOCKET BRIDGE PORT   sends a running vaskd (its channel socket) the reports
//                               of 25 groups x 25 members x 10 sources on the bridge's port
#include "vaskd.h"

#include "orv.h"
#include "snoop.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <time.h>

#include <vector>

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

// One channel message as the snooping module passes it up: an IGMPv3 report of one record
// (type, ten sources) from host on the port of the bridge.
std::vector<uint8_t> channelReport(const vaskd_pkt_info &where, uint32_t host, uint32_t group, uint8_t type,
                                   uint32_t firstSource)
{
  const size_t ipLen = 24 + 8 + 8 + 40;
  std::vector<uint8_t> m(VASKD_NL_HDR_LEN + sizeof(vaskd_pkt_info) + ipLen, 0);
  uint32_t total = (uint32_t)m.size(), seq = 1, pid = 0;
  uint16_t nl = VASKD_NL_TYPE, msg = VASKD_MSG_IGMP_PKT, infoLen = sizeof(vaskd_pkt_info);
  memcpy(&m[0], &total, 4);
  memcpy(&m[4], &nl, 2);
  memcpy(&m[8], &seq, 4);
  memcpy(&m[12], &pid, 4);
  memcpy(&m[16], &msg, 2);
  memcpy(&m[18], &infoLen, 2);
  vaskd_pkt_info info = where;
  info.pkt_len = (uint32_t)ipLen;
  memcpy(&m[VASKD_NL_HDR_LEN], &info, sizeof(info));
  uint8_t *ip = &m[VASKD_NL_HDR_LEN + sizeof(info)];
  ip[0] = 0x46;
  ip[2] = (uint8_t)(ipLen >> 8);
  ip[3] = (uint8_t)ipLen;
  ip[8] = 1;
  ip[9] = 2;
  addr(ip + 12, host);
  addr(ip + 16, 0xE0000016);
  ip[20] = 0x94;
  ip[21] = 4;
  uint8_t *igmp = ip + 24;
  igmp[0] = 0x22;
  igmp[7] = 1;
  uint8_t *rec = igmp + 8;
  rec[0] = type;
  rec[3] = 10;
  addr(rec + 4, group);
  for (uint32_t i = 0; i < 10; i++)
    addr(rec + 8 + 4 * i, firstSource + i);
  return m;
}

uint32_t sysNumber(const char *fmt, const char *name)
{
  char path[128];
  snprintf(path, sizeof(path), fmt, name);
  FILE *f = fopen(path, "r");
  unsigned long v = 0;
  if (f != nullptr) {
    if (fscanf(f, "%lu", &v) != 1)
      v = 0;
    fclose(f);
  }
  return (uint32_t)v;
}

long rssAnonKb()
{
  FILE *f = fopen("/proc/self/status", "r");
  char line[128];
  long kb = -1;
  while (f != nullptr && fgets(line, sizeof(line), f) != nullptr)
    if (sscanf(line, "RssAnon: %ld", &kb) == 1)
      break;
  if (f != nullptr)
    fclose(f);
  return kb;
}

double cpuSeconds()
{
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int noCommand(const char *const *) { return 0; }

int benchChannel(const char *br1, const char *port1, const char *br2, const char *port2)
{
  memset(&router, 0, sizeof(router));
  router.netlink_sock = router.igmp_sock = router.icmpv6_sock = -1;
  vaskd_fill_operations(&router.ops);
  router.igmp_config.max_groups = 25;
  router.igmp_config.max_members = 25;
  router.igmp_config.max_sources = 10;
  router.igmp_config.robustness = 2;
  router.igmp_config.lmqi = 10;
  router.igmp_config.query_interval = 125;
  router.igmp_config.query_resp_interval = 100;
  orvLog_initWithName(EID_VASKD, "vaskd");
  orvLog_setLevel(LOG_LEVEL_ERR);
  orvTmr_init(&tmrHandle);
  vaskd_init_mem_utility();
  vaskd_command_runner = noCommand;
  memset(vaskd_igmp_downstream_interface, 0, sizeof(vaskd_igmp_downstream_interface));
  snprintf(vaskd_igmp_downstream_interface[0], VASKD_IFNAME_LEN, "%s", br1);
  snprintf(vaskd_igmp_downstream_interface[1], VASKD_IFNAME_LEN, "%s", br2);
  vaskd_update_interface_info();
  const char *bridges[2] = {br1, br2}, *ports[2] = {port1, port2};
  vaskd_pkt_info where[2];
  for (int b = 0; b < 2; b++) {
    if (vaskd_interface_lookup_index((uint16_t)if_nametoindex(bridges[b])) == nullptr) {
      fprintf(stderr, "bridge %s not discovered\n", bridges[b]);
      return 1;
    }
    memset(&where[b], 0, sizeof(where[b]));
    snprintf(where[b].br_name, sizeof(where[b].br_name), "%s", bridges[b]);
    snprintf(where[b].port_name, sizeof(where[b].port_name), "%s", ports[b]);
    where[b].port_no = sysNumber("/sys/class/net/%s/brport/port_no", ports[b]);
    where[b].ifindex = if_nametoindex(bridges[b]);
    where[b].port_ifindex = if_nametoindex(ports[b]);
  }
  auto send = [&](int b, uint32_t g, uint32_t h, uint8_t type, uint32_t firstSource) {
    std::vector<uint8_t> m = channelReport(where[b], 0xC0A80100 + h + 2, 0xE80A0001 + g, type, firstSource);
    vaskd_netlink_dispatch(m.data(), m.size());
  };
  // Fill to the limits on both bridges: 25 groups x 25 members x 10 INCLUDE sources each.
  double t0 = now(), c0 = cpuSeconds();
  long reports = 0;
  for (int b = 0; b < 2; b++)
    for (uint32_t g = 0; g < 25; g++)
      for (uint32_t h = 0; h < 25; h++, reports++)
        send(b, g, h, 1, 0x0A000001);
  double t1 = now(), c1 = cpuSeconds();
  printf("channel to the bridges' databases, filling 2 bridges x 25 groups x 25 members x 10 sources: %ld reports "
         "in %.2f s, %.0f reports/s, CPU %.1f us per report; %d groups, %d reporters, %d sources; RssAnon %ld kB\n",
         reports, t1 - t0, reports / (t1 - t0), 1e6 * (c1 - c0) / reports, vaskd_malloced_objs[IGMP_GRP_OBJ],
         vaskd_malloced_objs[IGMP_REP_OBJ], vaskd_malloced_objs[IGMP_SRC_OBJ], rssAnonKb());
  // At the limits, every member switches between two sets of ten sources (TO_IN): ten
  // sources leave its port's entries and ten come, through the snooping calls.
  reports = 0;
  t0 = now();
  c0 = cpuSeconds();
  do {
    for (int i = 0; i < 250; i++, reports++) {
      int b = (int)(reports % 2);
      uint32_t g = (uint32_t)((reports / 2) % 25), h = (uint32_t)((reports / 50) % 25);
      uint32_t round = (uint32_t)(reports / 1250);
      send(b, g, h, 3, round % 2 ? 0x0A000001 : 0x0A000101);
    }
    orvTmr_executeExpiredEvents(tmrHandle);
    t1 = now();
  } while (t1 - t0 < 2.0);
  c1 = cpuSeconds();
  printf("source changes at the limits (TO_IN of 10 new sources, 10 leaving): %.0f reports/s, CPU %.1f us per "
         "report; RssAnon %ld kB\n",
         reports / (t1 - t0), 1e6 * (c1 - c0) / reports, rssAnonKb());
  return 0;
}

// Fills a running daemon to its limits through its channel socket.
int benchFill(const char *sockPath, const char *bridge, const char *port)
{
  vaskd_pkt_info where;
  memset(&where, 0, sizeof(where));
  snprintf(where.br_name, sizeof(where.br_name), "%s", bridge);
  snprintf(where.port_name, sizeof(where.port_name), "%s", port);
  where.port_no = sysNumber("/sys/class/net/%s/brport/port_no", port);
  where.ifindex = if_nametoindex(bridge);
  where.port_ifindex = if_nametoindex(port);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un to;
  memset(&to, 0, sizeof(to));
  to.sun_family = AF_UNIX;
  snprintf(to.sun_path, sizeof(to.sun_path), "%s", sockPath);
  // The daemon hears only the kernel's end of its channel: the fill takes that path over from
  // the snooping module's stand-in (the last thing the bench does).
  sockaddr_un own = to;
  char *slash = strrchr(own.sun_path, '/');
  size_t dir = slash ? (size_t)(slash - own.sun_path) + 1 : 0;
  snprintf(own.sun_path + dir, sizeof(own.sun_path) - dir, "kernel.sock");
  unlink(own.sun_path);
  if (bind(fd, (sockaddr *)&own, sizeof(own)) != 0)
    perror("vaskd_bench: bind");
  int sent = 0;
  for (uint32_t g = 0; g < 25; g++)
    for (uint32_t h = 0; h < 25; h++) {
      std::vector<uint8_t> m = channelReport(where, 0xC0A80100 + h + 2, 0xE80A0001 + g, 1, 0x0A000001);
      // The daemon's socket buffer is small: wait for room rather than lose reports.
      for (int tries = 0; tries < 1000; tries++) {
        if (sendto(fd, m.data(), m.size(), 0, (sockaddr *)&to, sizeof(to)) == (ssize_t)m.size()) {
          sent++;
          break;
        }
        usleep(1000);
      }
    }
  close(fd);
  printf("%d of 625 reports sent\n", sent);
  return sent == 625 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc >= 2 && strcmp(argv[1], "tree") == 0)
    return benchTree();
  if (argc >= 5 && strcmp(argv[1], "mdb") == 0)
    return benchMdb(argv[2], argv[3], atoi(argv[4]));
  if (argc >= 6 && strcmp(argv[1], "channel") == 0)
    return benchChannel(argv[2], argv[3], argv[4], argv[5]);
  if (argc >= 5 && strcmp(argv[1], "fill") == 0)
    return benchFill(argv[2], argv[3], argv[4]);
  fprintf(stderr,
          "usage: vaskd_bench tree | mdb BRIDGE PORT N | channel BR1 PORT1 BR2 PORT2 | fill SOCKET BRIDGE PORT\n");
  return 2;
}
