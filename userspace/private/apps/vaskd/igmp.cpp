// The IGMP engine: v1/v2 reports, v2 leaves and v3 group records turned into record handlers.
#include "report_hold.h"
#include "vaskd.h"

#include "orv.h"

#include <arpa/inet.h>
#include <string.h>

namespace {

const char *typeName(int t) { return t == VASKD_GROUP_SSM ? "SSM" : t == VASKD_GROUP_ASM ? "ASM" : "UNK"; }

uint32_t hostOrder(const uint8_t *a)
{
  uint32_t v;
  memcpy(&v, a, 4);
  return ntohl(v);
}

void restartCompat(OrvEventHandler h, vaskd_group_obj *gp, const char *name, const char *failure)
{
  if (orvTmr_isEventPresent(tmrHandle, h, gp))
    orvTmr_cancel(tmrHandle, h, gp);
  if (orvTmr_set(tmrHandle, h, gp, VASKD_MEMBERSHIP_TIMEOUT_MS, name) != ORVRET_SUCCESS)
    orvLog_debug("%s", failure);
}

}  // namespace

int vaskd_igmp_is_valid_group(const uint8_t *g)
{
  if ((g[0] & 0xF0) != 0xE0)
    return 0;
  if (g[0] == 224 && g[1] == 0 && g[2] == 0)
    return 0; // link-local control block
  if (g[0] == 239 && g[1] == 255 && g[2] == 255 && g[3] == 250)
    return 0; // SSDP
  if (g[0] == 224 && g[1] == 0 && g[2] == 255 && g[3] == 135)
    return 0;
  return 1;
}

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
  const uint8_t *grp = igmp + 4;
  if (!vaskd_igmp_is_valid_group(grp))
    return 1;
  if (vaskd_igmp_getMulticastGroupType(grp) == VASKD_GROUP_SSM) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, grp, text, sizeof(text));
    orvLog_debug("Illegal IGMP V2 Join for SSM address %s\n", text);
    return 1;
  }
  if (!vaskd_host_may_join(VASKD_PROTO_IGMP, ifp, grp, &src))
    return 1;
  vaskd_group_obj *gp = vaskd_interface_group_add(VASKD_PROTO_IGMP, ifp, grp);
  if (gp == nullptr)
    return 1;
  if (igmp[0] == 0x16) {
    gp->v2_host_present = 1;
    restartCompat(vaskd_igmp_v2_bckcomp_tmr, gp, "vaskd_igmp_v2_bckcomp_tmr", "vaskd_igmp_v2_bckcomp_tmr failed\n");
  } else {
    gp->v1_host_present = 1;
    restartCompat(vaskd_igmp_v1_bckcomp_tmr, gp, "vaskd_igmp_v1_bckcomp_tmr", "vaskd_igmp_v1_bckcomp_tmr failed\n");
  }
  vaskd_old_port_info note;
  memset(&note, 0, sizeof(note));
  vaskd_rep_obj *rep = vaskd_group_rep_add(VASKD_PROTO_IGMP, gp, &src, (uint16_t)pkt->port_no, &note);
  if (rep == nullptr) {
    vaskd_group_settle(VASKD_PROTO_IGMP, gp);
    return 1;
  }
  rep->version = igmp[0];
  int ret = vaskd_ssm_process_ex_filter(VASKD_PROTO_IGMP, ifp, gp, 0, nullptr, rep, pkt);
  if (note.found)
    vaskd_wipe_reporter_for_old_port(VASKD_PROTO_IGMP, &note);
  return ret;
}

int vaskd_igmp_interface_membership_leave_v2(vaskd_interface_obj *ifp, uint32_t src, const uint8_t *igmp,
                                             vaskd_pkt_info *pkt)
{
  const uint8_t *grp = igmp + 4;
  if ((grp[0] & 0xF0) != 0xE0) {
    orvLog_error("Ignore non-multicast ...\n");
    return 1;
  }
  if (ifp->igmp_groups == nullptr)
    return 1;
  vaskd_group_obj *gp = vaskd_interface_group_lookup(VASKD_PROTO_IGMP, ifp, grp);
  if (gp == nullptr)
    return 0;
  vaskd_rep_obj *rep = vaskd_group_rep_port_lookup(VASKD_PROTO_IGMP, gp, &src, (uint16_t)pkt->port_no);
  if (rep == nullptr)
    return 0;
  return vaskd_ssm_process_in_filter(VASKD_PROTO_IGMP, ifp, gp, 0, nullptr, rep, pkt);
}

int vaskd_igmp_interface_membership_report_v3(vaskd_interface_obj *ifp, uint32_t src, const uint8_t *igmp,
                                              int igmpLen, vaskd_pkt_info *pkt)
{
  int count = igmp[6] << 8 | igmp[7];
  int off = 8, ret = 0;
  vaskd_report_hold();
  for (int i = 0; i < count; i++) {
    // Records are read as the count says, never past the end of what arrived.
    if (off + 8 > igmpLen)
      break;
    int nsrc = igmp[off + 2] << 8 | igmp[off + 3];
    if (off + 8 + 4 * nsrc > igmpLen)
      break;
    ret = vaskd_igmp_process_group_record(ifp, src, igmp, pkt, igmp + off);
    off += 8 + 4 * nsrc;
  }
  vaskd_report_release();
  return ret;
}

int vaskd_igmp_process_group_record(vaskd_interface_obj *ifp, uint32_t src, const uint8_t *igmp,
                                    vaskd_pkt_info *pkt, const uint8_t *record)
{
  (void)igmp;
  int type = record[0];
  int nsrc = record[2] << 8 | record[3];
  const uint8_t *grp = record + 4;
  const uint8_t *srcs = record + 8;
  if (!vaskd_igmp_is_valid_group(grp))
    return 1;
  if ((type == 2 || type == 4) && nsrc > 0) {
    orvLog_error("IGMPV3 EXCLUDE messages may not contain sources (error in group report for group %lx)\n",
                 (unsigned long)hostOrder(grp));
    return 1;
  }
  int reportClass;
  if ((type == 1 || type == 3) && nsrc > 0) {
    orvLog_debug("SSM report rx'd group = %08x", hostOrder(grp));
    reportClass = VASKD_GROUP_SSM;
  } else if (type == 1 || type == 3) {
    orvLog_debug("ASM/SSM report rx'd group = %08x", hostOrder(grp));
    reportClass = VASKD_GROUP_EITHER;
  } else if (type == 5 || type == 6) {
    orvLog_debug("SSM report rx'd group = %08x", hostOrder(grp));
    reportClass = VASKD_GROUP_SSM;
  } else {
    reportClass = VASKD_GROUP_ASM;
  }
  int groupType = vaskd_igmp_getMulticastGroupType(grp);
  orvLog_debug("Group %d is of type %s", (int)hostOrder(grp), typeName(groupType));
  if (reportClass != groupType && groupType != VASKD_GROUP_UNK && reportClass != VASKD_GROUP_EITHER) {
    orvLog_error("Report type %s not allowed for group %lx that is already set up as type %s\n",
                 typeName(reportClass), (unsigned long)hostOrder(grp), typeName(groupType));
    return 1;
  }
  // A record refused as a whole changes nothing: no group or reporter is made for it.
  if (type < 1 || type > 6) {
    orvLog_error("group record type undefined");
    return 0;
  }
  if (nsrc >= VASKD_MAX_UPSTREAM_SRCS) {
    orvLog_error("not enough array elements\n");
    return 4;
  }
  if (!vaskd_host_may_join(VASKD_PROTO_IGMP, ifp, grp, &src))
    return 1;
  vaskd_group_obj *gp = vaskd_interface_group_add(VASKD_PROTO_IGMP, ifp, grp);
  if (gp == nullptr)
    return 1;
  vaskd_old_port_info note;
  memset(&note, 0, sizeof(note));
  vaskd_rep_obj *rep = vaskd_group_rep_add(VASKD_PROTO_IGMP, gp, &src, (uint16_t)pkt->port_no, &note);
  if (rep == nullptr) {
    vaskd_group_settle(VASKD_PROTO_IGMP, gp);
    return 1;
  }
  rep->version = 0x22;
  int ret;
  switch (type) {
  case 1:
  case 3:
    ret = vaskd_ssm_process_in_filter(VASKD_PROTO_IGMP, ifp, gp, nsrc, nsrc ? srcs : nullptr, rep, pkt);
    break;
  case 2:
  case 4:
    ret = vaskd_ssm_process_ex_filter(VASKD_PROTO_IGMP, ifp, gp, 0, nullptr, rep, pkt);
    break;
  case 5:
    ret = vaskd_ssm_process_allow_newsrc_filter(VASKD_PROTO_IGMP, ifp, gp, nsrc, srcs, rep, pkt);
    break;
  case 6:
    ret = vaskd_ssm_process_block_oldsrc_filter(VASKD_PROTO_IGMP, ifp, gp, nsrc, srcs, rep, pkt);
    break;
  default: // refused above
    ret = 0;
    break;
  }
  if (note.found)
    vaskd_wipe_reporter_for_old_port(VASKD_PROTO_IGMP, &note);
  return ret;
}
