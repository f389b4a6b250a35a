// The tree report (control commands 1 and 3): every interface with its groups, sources and reporters.
#include "vaskd.h"

#include "orv.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// Prints the membership tree to stdout for the control commands. The walk goes from each interface
// to its IGMP groups and then its MLD groups, and within a group through include sources, exclude
// sources and reporters, each with the links to its counterparts. It changes nothing in the tree;
// the times come from the pending timers, in whole seconds rounded down, with 0 when no timer is
// running. IPv4 addresses are formatted into a caller's buffer, while IPv6 addresses are printed
// directly, which is why the MLD lines are built from several calls.
uint32_t secsLeft(OrvEventHandler h, void *ctx)
{
  UINT32 ms = 0;
  if (orvTmr_getTimeRemaining(tmrHandle, h, ctx, &ms) != ORVRET_SUCCESS)
    return 0;
  return ms / 1000;
}

// Include sources give SSM and exclude sources alone give ASM. UNK covers a group without sources.
// The answer comes from the first interface in the list that has the group, so it can differ from
// the sources printed for a group of the same address further down.
const char *groupType(int proto, const uint8_t *addr)
{
  int inc = 0;
  if (vaskd_does_group_exist_anywhere(proto, addr, &inc) == 0)
    return "UNK";
  return inc ? "SSM" : "ASM";
}

const char *modeText(uint32_t mode) { return mode == VASKD_FILTER_INCLUDE ? "INCLUDE" : "EXCLUDE"; }

// Returns buf so the call can stand inside a printf. Use one call per buffer in a single printf: a
// second would overwrite the first text before it is printed.
const char *dotted(const uint8_t *a, char *buf)
{
  if (inet_ntop(AF_INET, a, buf, INET_ADDRSTRLEN) == nullptr)
    buf[0] = '\0';
  return buf;
}

void dumpIgmpSources(vaskd_src_obj *list)
{
  char b[INET_ADDRSTRLEN];
  for (vaskd_src_obj *src = list; src; src = src->next) {
    printf("      Src %s, Filter Type %s, Timeout %d\n", dotted(src->addr, b), modeText(src->filter_mode),
           (int)secsLeft(vaskd_igmp_timer_source, src));
    for (vaskd_rep_obj *rep = src->group->reporters; rep; rep = rep->next)
      if (vaskd_group_src_rep_lookup(VASKD_PROTO_IGMP, src, rep))
        printf("      Src-Reporter %s\n", dotted(rep->addr, b));
  }
}

void dumpIgmpGroup(vaskd_group_obj *gp)
{
  char b[INET_ADDRSTRLEN];
  printf("   Group %s, Filter Type %s, Version %d, Timeout %d Type %s\n                   v2HostPresent %d "
         "v1HostPresent %d\n",
         dotted(gp->addr, b), modeText(gp->filter_mode), (int)gp->version,
         (int)vaskd_get_largest_timeout_secs(gp, vaskd_igmp_timer_reporter), groupType(VASKD_PROTO_IGMP, gp->addr),
         (int)gp->v2_host_present, (int)gp->v1_host_present);
  printf("      INLCUDE Sources");
  dumpIgmpSources(gp->in_srcs);
  printf("      EXCLUDE Sources");
  dumpIgmpSources(gp->ex_srcs);
  printf("         Group Reporters/Members");
  for (vaskd_rep_obj *rep = gp->reporters; rep; rep = rep->next) {
    printf("         Reporter %s Version %d Port Number %d Timeout %d sec\n", dotted(rep->addr, b), rep->version,
           rep->port, (int)secsLeft(vaskd_igmp_timer_reporter, rep));
    vaskd_src_obj *lists[2] = {gp->in_srcs, gp->ex_srcs};
    for (vaskd_src_obj *list : lists)
      for (vaskd_src_obj *src = list; src; src = src->next)
        if (vaskd_group_rep_src_lookup(VASKD_PROTO_IGMP, rep, src))
          printf("         Rep-Sources %s\n", dotted(src->addr, b));
  }
  printf("\n\n");
}

void dumpMldSources(vaskd_src_obj *list)
{
  for (vaskd_src_obj *src = list; src; src = src->next) {
    printf("      Src ");
    vaskd_print_ipv6_addr(src->addr);
    printf("      Filter Type %s, Timeout %d\n", modeText(src->filter_mode),
           (int)secsLeft(vaskd_mld_timer_source, src));
    for (vaskd_rep_obj *rep = src->group->reporters; rep; rep = rep->next) {
      if (!vaskd_group_src_rep_lookup(VASKD_PROTO_MLD, src, rep))
        continue;
      printf("      Src-Reporter ");
      vaskd_print_ipv6_addr(rep->addr);
    }
  }
}

void dumpMldGroup(vaskd_group_obj *gp)
{
  printf("   MLD Group ");
  vaskd_print_ipv6_addr(gp->addr);
  printf("   Filter Type %s, Version %d, Timeout %d Type %s\n                   v1HostPresent %d\n",
         modeText(gp->filter_mode), (int)gp->version,
         (int)vaskd_get_largest_timeout_secs(gp, vaskd_mld_timer_reporter), groupType(VASKD_PROTO_MLD, gp->addr),
         (int)gp->v1_host_present);
  printf("      INLCUDE Sources");
  dumpMldSources(gp->in_srcs);
  printf("      EXCLUDE Sources");
  dumpMldSources(gp->ex_srcs);
  printf("         Group Reporters/Members");
  for (vaskd_rep_obj *rep = gp->reporters; rep; rep = rep->next) {
    printf("         Reporter ");
    vaskd_print_ipv6_addr(rep->addr);
    printf("         Version %d Port Number %d Timeout %d sec\n", rep->version, rep->port,
           (int)secsLeft(vaskd_mld_timer_reporter, rep));
    vaskd_src_obj *lists[2] = {gp->in_srcs, gp->ex_srcs};
    for (vaskd_src_obj *list : lists)
      for (vaskd_src_obj *src = list; src; src = src->next) {
        if (!vaskd_group_rep_src_lookup(VASKD_PROTO_MLD, rep, src))
          continue;
        printf("         Rep-Sources ");
        vaskd_print_ipv6_addr(src->addr);
      }
  }
  printf("\n\n");
}

}  // namespace

// Joins two bytes at a time into a group, high byte first: 0xff and 0x02 become ff02. All eight
// groups are printed in full, without the :: short form. a must point at 16 bytes.
void vaskd_print_ipv6_addr(const uint8_t *a)
{
  printf("\n\t%04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x\n", a[0] << 8 | a[1], a[2] << 8 | a[3], a[4] << 8 | a[5],
         a[6] << 8 | a[7], a[8] << 8 | a[9], a[10] << 8 | a[11], a[12] << 8 | a[13], a[14] << 8 | a[15]);
}

void vaskd_dump_obj_tree(void)
{
  printf("\nVASKD Object Tree Info\n");
  for (vaskd_interface_obj *ifp = router.interfaces; ifp; ifp = ifp->next) {
    uint32_t f = ifp->proto_flags;
    // The name is limited to 16 characters, so it need not be terminated. An interface with both
    // mode bits shows RoutedBridged, and any direction other than downstream shows as Upstream.
    printf("Interface: %.16s, Index: %d, Mode %s%s, Dir: %s, Proto: %s%s%s%s%s%s\n", ifp->name, ifp->ifindex,
           (ifp->mode & VASKD_MODE_ROUTED) ? "Routed" : "", (ifp->mode & VASKD_MODE_BRIDGED) ? "Bridged" : "",
           ifp->direction == VASKD_DIR_DOWNSTREAM ? "Downstream" : "Upstream",
           (f & VASKD_IGMP_PROXY_ENABLE) ? "VASKD_IGMP_PROXY_ENABLE " : "",
           (f & VASKD_IGMP_SNOOPING_ENABLE) ? "VASKD_IGMP_SNOOPING_ENABLE " : "",
           (f & VASKD_MLD_PROXY_ENABLE) ? "VASKD_MLD_PROXY_ENABLE " : "",
           (f & VASKD_MLD_SNOOPING_ENABLE) ? "VASKD_MLD_SNOOPING_ENABLE " : "",
           (f & VASKD_IPV4_MCAST_ENABLE) ? "VASKD_IPV4_MCAST_ENABLE " : "",
           (f & VASKD_IPV6_MCAST_ENABLE) ? "VASKD_IPV6_MCAST_ENABLE " : "");
    for (vaskd_group_obj *gp = ifp->igmp_groups; gp; gp = gp->next)
      dumpIgmpGroup(gp);
    for (vaskd_group_obj *gp = ifp->mld_groups; gp; gp = gp->next)
      dumpMldGroup(gp);
    printf("\n\n");
  }
  // stdout is fully buffered when it goes to a file or pipe, so without this the report could stay
  // unseen while the daemon keeps running.
  fflush(stdout);
}
