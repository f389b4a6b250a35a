// The IGMP engine: v1/v2 reports, v2 leaves and v3 group records turned into record handlers
// (the body both families share is in group_records.cpp; this is what IGMP's own is).
#include "vaskd.h"
#include "vaskd_family.h"

#include "orv.h"

#include <arpa/inet.h>
#include <string.h>

namespace {

uint32_t hostOrder(const uint8_t *a)
{
  uint32_t v;
  memcpy(&v, a, 4);
  return ntohl(v);
}

bool isMulticast(const uint8_t *g) { return (g[0] & 0xF0) == 0xE0; }

void oldHostSeen(vaskd_group_obj *gp, uint8_t version)
{
  if (version == VASKD_IGMP_V2_MEMBERSHIP_REPORT) {
    gp->v2_host_present = 1;
    vaskd_restart_compat_timer(vaskd_igmp_v2_bckcomp_tmr, gp, "vaskd_igmp_v2_bckcomp_tmr",
                               "vaskd_igmp_v2_bckcomp_tmr failed\n");
  } else {
    gp->v1_host_present = 1;
    vaskd_restart_compat_timer(vaskd_igmp_v1_bckcomp_tmr, gp, "vaskd_igmp_v1_bckcomp_tmr",
                               "vaskd_igmp_v1_bckcomp_tmr failed\n");
  }
}

void logReportClass(const uint8_t *grp, bool either)
{
  if (either)
    orvLog_debug("ASM/SSM report rx'd group = %08x", hostOrder(grp));
  else
    orvLog_debug("SSM report rx'd group = %08x", hostOrder(grp));
}

void logGroupType(const uint8_t *grp, int type)
{
  orvLog_debug("Group %d is of type %s", (int)hostOrder(grp), vaskd_group_type_name(type));
}

}  // namespace

const vaskd_family vaskd_igmp_family = {
    VASKD_PROTO_IGMP,
    AF_INET,
    4,
    VASKD_IGMP_V3_MEMBERSHIP_REPORT,
    &vaskd_interface_obj::igmp_groups,
    vaskd_igmp_is_valid_group,
    vaskd_igmp_getMulticastGroupType,
    isMulticast,
    oldHostSeen,
    logReportClass,
    logGroupType,
    LOG_LEVEL_ERR,
    "Illegal IGMP V2 Join for SSM address %s\n",
    "IGMPV3 EXCLUDE messages may not contain sources (error in group report for group %lx)\n",
    "Report type %s not allowed for group %lx that is already set up as type %s\n",
};

int vaskd_igmp_is_valid_group(const uint8_t *g)
{
  if ((g[0] & 0xF0) != 0xE0)
    return 0;
  if (g[0] == 224 && g[1] == 0 && g[2] == 0)
    return 0;  // link-local control block
  if (g[0] == 239 && g[1] == 255 && g[2] == 255 && g[3] == 250)
    return 0;  // SSDP
  if (g[0] == 224 && g[1] == 0 && g[2] == 255 && g[3] == 135)
    return 0;
  return 1;
}

// In mode 0 the address decides: 232.x.x.x is SSM, the rest ASM. In mode 1 the first use decides:
// a group that already exists on some interface keeps its type, and a new one is UNK, which
// callers accept for either kind.
int vaskd_igmp_getMulticastGroupType(const uint8_t *grp)
{
  if (vaskd_get_mcast_group_mode() == 0)
    return grp[0] == 232 ? VASKD_GROUP_SSM : VASKD_GROUP_ASM;
  int inc = 0;
  if (vaskd_does_group_exist_anywhere(VASKD_PROTO_IGMP, grp, &inc))
    return inc ? VASKD_GROUP_SSM : VASKD_GROUP_ASM;
  return VASKD_GROUP_UNK;
}

int vaskd_igmp_interface_membership_report_v12(vaskd_interface_obj *ifp, uint32_t src, const uint8_t *igmp,
                                               vaskd_pkt_info *pkt)
{
  return vaskd_family_old_report(vaskd_igmp_family, ifp, &src, igmp + 4, igmp[0], pkt);
}

int vaskd_igmp_interface_membership_leave_v2(vaskd_interface_obj *ifp, uint32_t src, const uint8_t *igmp,
                                             vaskd_pkt_info *pkt)
{
  return vaskd_family_leave(vaskd_igmp_family, ifp, &src, igmp + 4, pkt);
}

int vaskd_igmp_interface_membership_report_v3(vaskd_interface_obj *ifp, uint32_t src, const uint8_t *igmp, int igmpLen,
                                              vaskd_pkt_info *pkt)
{
  return vaskd_family_report(vaskd_igmp_family, ifp, &src, igmp, igmpLen, pkt);
}

int vaskd_igmp_process_group_record(vaskd_interface_obj *ifp, uint32_t src, const uint8_t *igmp, vaskd_pkt_info *pkt,
                                    const uint8_t *record)
{
  (void)igmp;
  return vaskd_family_group_record(vaskd_igmp_family, ifp, &src, pkt,
                                   vaskd_group_record_at(vaskd_igmp_family, record));
}
