// The MLD engine: v1 reports, v1 done and v2 group records turned into record handlers.
#include "report_hold.h"
#include "vaskd.h"

#include "orv.h"

#include <arpa/inet.h>
#include <string.h>

namespace {

const char *typeName(int t) { return t == VASKD_GROUP_SSM ? "SSM" : t == VASKD_GROUP_ASM ? "ASM" : "UNK"; }

unsigned long word(const uint8_t *a, int i)
{
  return (unsigned long)a[4 * i] << 24 | (unsigned long)a[4 * i + 1] << 16 | (unsigned long)a[4 * i + 2] << 8 |
         a[4 * i + 3];
}

}  // namespace

int vaskd_mld_is_valid_group(const uint8_t *g)
{
  if (g[0] != 0xFF)
    return 0;
  int scope = g[1] & 0x0F;
  if (scope == 0 || scope == 1 || scope == 2)
    return 0;
  static const uint8_t slp[16] = {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0x03};
  return memcmp(g, slp, 16) != 0;
}

int vaskd_mld_getMulticastGroupType(const uint8_t *grp)
{
  if (vaskd_get_mcast_group_mode() == 0)
    return (grp[0] == 0xFF && (grp[1] & 0xF0) == 0x30 && grp[2] == 0 && grp[3] == 0) ? VASKD_GROUP_SSM
                                                                                         : VASKD_GROUP_ASM;
  int inc = 0;
  if (vaskd_does_group_exist_anywhere(VASKD_PROTO_MLD, grp, &inc))
    return inc ? VASKD_GROUP_SSM : VASKD_GROUP_ASM;
  return VASKD_GROUP_UNK;
}

int vaskd_mld_interface_membership_report_v1(vaskd_interface_obj *ifp, const uint8_t *src, const uint8_t *mld,
                                             vaskd_pkt_info *pkt)
{
  const uint8_t *grp = mld + 8;
  if (!vaskd_mld_is_valid_group(grp))
    return 1;
  if (vaskd_mld_getMulticastGroupType(grp) == VASKD_GROUP_SSM) {
    orvLog_debug("Illegal MLD V1 Join for SSM address\n");
    return 1;
  }
  if (!vaskd_host_may_join(VASKD_PROTO_MLD, ifp, grp, src))
    return 1;
  vaskd_group_obj *gp = vaskd_interface_group_add(VASKD_PROTO_MLD, ifp, grp);
  if (gp == nullptr)
    return 1;
  gp->v1_host_present = 1;
  if (orvTmr_isEventPresent(tmrHandle, vaskd_mld_v1_bckcomp_tmr, gp))
    orvTmr_cancel(tmrHandle, vaskd_mld_v1_bckcomp_tmr, gp);
  if (orvTmr_set(tmrHandle, vaskd_mld_v1_bckcomp_tmr, gp, VASKD_MEMBERSHIP_TIMEOUT_MS, "vaskd_mld_v1_bckcomp_tmr") !=
      ORVRET_SUCCESS)
    orvLog_debug("vaskd_mld_v1_bckcomp_tmr failed\n");
  vaskd_old_port_info note;
  memset(&note, 0, sizeof(note));
  vaskd_rep_obj *rep = vaskd_group_rep_add(VASKD_PROTO_MLD, gp, src, (uint16_t)pkt->port_no, &note);
  if (rep == nullptr) {
    vaskd_group_settle(VASKD_PROTO_MLD, gp);
    return 1;
  }
  rep->version = 131;
  int ret = vaskd_ssm_process_ex_filter(VASKD_PROTO_MLD, ifp, gp, 0, nullptr, rep, pkt);
  if (note.found)
    vaskd_wipe_reporter_for_old_port(VASKD_PROTO_MLD, &note);
  return ret;
}

int vaskd_mld_interface_membership_leave_v1(vaskd_interface_obj *ifp, const uint8_t *src, const uint8_t *mld,
                                            vaskd_pkt_info *pkt)
{
  const uint8_t *grp = mld + 8;
  if (grp[0] != 0xFF) {
    orvLog_debug("Ignore non-multicast ...\n");
    return 1;
  }
  if (ifp->mld_groups == nullptr)
    return 1;
  vaskd_group_obj *gp = vaskd_interface_group_lookup(VASKD_PROTO_MLD, ifp, grp);
  if (gp == nullptr)
    return 0;
  vaskd_rep_obj *rep = vaskd_group_rep_port_lookup(VASKD_PROTO_MLD, gp, src, (uint16_t)pkt->port_no);
  if (rep == nullptr)
    return 0;
  return vaskd_ssm_process_in_filter(VASKD_PROTO_MLD, ifp, gp, 0, nullptr, rep, pkt);
}

int vaskd_mld_process_group_record(vaskd_interface_obj *ifp, const uint8_t *src, vaskd_pkt_info *pkt,
                                   const uint8_t *record)
{
  int type = record[0];
  int nsrc = record[2] << 8 | record[3];
  const uint8_t *grp = record + 4;
  const uint8_t *srcs = record + 20;
  if (!vaskd_mld_is_valid_group(grp))
    return 1;
  if ((type == 2 || type == 4) && nsrc > 0) {
    orvLog_error("MLDV2 EXCLUDE messages may not contain sources (error in group report)\n");
    return 1;
  }
  int reportClass;
  if ((type == 1 || type == 3) && nsrc > 0) {
    orvLog_debug("SSM report rx'd group = %lx", word(grp, 0));
    reportClass = VASKD_GROUP_SSM;
  } else if (type == 1 || type == 3) {
    orvLog_debug("ASM/SSM report rx'd group = %lx", word(grp, 0));
    reportClass = VASKD_GROUP_EITHER;
  } else if (type == 5 || type == 6) {
    orvLog_debug("SSM report rx'd group = %lx", word(grp, 0));
    reportClass = VASKD_GROUP_SSM;
  } else {
    reportClass = VASKD_GROUP_ASM;
  }
  int groupType = vaskd_mld_getMulticastGroupType(grp);
  orvLog_debug("Group %08lx:%08lx:%08lx:%08lx is of type %s\n", word(grp, 0), word(grp, 1), word(grp, 2), word(grp, 3),
               typeName(groupType));
  if (reportClass != groupType && groupType != VASKD_GROUP_UNK && reportClass != VASKD_GROUP_EITHER) {
    orvLog_error("Report type %s not allowed for group %lx of type %s\n", typeName(reportClass), word(grp, 0),
                 typeName(groupType));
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
  if (!vaskd_host_may_join(VASKD_PROTO_MLD, ifp, grp, src))
    return 1;
  vaskd_group_obj *gp = vaskd_interface_group_add(VASKD_PROTO_MLD, ifp, grp);
  if (gp == nullptr)
    return 1;
  vaskd_old_port_info note;
  memset(&note, 0, sizeof(note));
  vaskd_rep_obj *rep = vaskd_group_rep_add(VASKD_PROTO_MLD, gp, src, (uint16_t)pkt->port_no, &note);
  if (rep == nullptr) {
    vaskd_group_settle(VASKD_PROTO_MLD, gp);
    return 1;
  }
  rep->version = 143;
  int ret;
  switch (type) {
  case 1:
  case 3:
    ret = vaskd_ssm_process_in_filter(VASKD_PROTO_MLD, ifp, gp, nsrc, nsrc ? srcs : nullptr, rep, pkt);
    break;
  case 2:
  case 4:
    ret = vaskd_ssm_process_ex_filter(VASKD_PROTO_MLD, ifp, gp, 0, nullptr, rep, pkt);
    break;
  case 5:
    ret = vaskd_ssm_process_allow_newsrc_filter(VASKD_PROTO_MLD, ifp, gp, nsrc, srcs, rep, pkt);
    break;
  case 6:
    ret = vaskd_ssm_process_block_oldsrc_filter(VASKD_PROTO_MLD, ifp, gp, nsrc, srcs, rep, pkt);
    break;
  default: // refused above
    ret = 0;
    break;
  }
  if (note.found)
    vaskd_wipe_reporter_for_old_port(VASKD_PROTO_MLD, &note);
  return ret;
}

int vaskd_mld_interface_membership_report_v2(vaskd_interface_obj *ifp, const uint8_t *src, const uint8_t *mld,
                                             int mldLen, vaskd_pkt_info *pkt)
{
  if (ifp == nullptr || src == nullptr || mld == nullptr || pkt == nullptr)
    return 1;
  int count = mld[6] << 8 | mld[7];
  int off = 8, ret = 0;
  vaskd_report_hold();
  for (int i = 0; i < count; i++) {
    // Records are read as the count says, never past the end of what arrived.
    if (off + 20 > mldLen)
      break;
    int nsrc = mld[off + 2] << 8 | mld[off + 3];
    if (off + 20 + 16 * nsrc > mldLen)
      break;
    ret = vaskd_mld_process_group_record(ifp, src, pkt, mld + off);
    off += 20 + 16 * nsrc;
  }
  vaskd_report_release();
  return ret;
}
