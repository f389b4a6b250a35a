// The MLD engine: v1 reports, v1 done and v2 group records turned into record handlers
// (the body both families share is in group_records.cpp; this is what MLD's own is).
#include "vaskd.h"
#include "vaskd_family.h"

#include "orv.h"

#include <arpa/inet.h>
#include <string.h>

namespace {

// Reads the i-th 32-bit word of an address in network order: ff 05 00 00 gives 0xff050000. The
// casts come before the shifts, so a high first byte does not overflow an int.
unsigned long word(const uint8_t *a, int i)
{
  return (unsigned long)a[4 * i] << 24 | (unsigned long)a[4 * i + 1] << 16 | (unsigned long)a[4 * i + 2] << 8 |
         a[4 * i + 3];
}

bool isMulticast(const uint8_t *g) { return g[0] == 0xFF; }

// Each call restarts the timer, so the compatibility period runs from the latest one. The second
// argument is unused and only fits the hook's signature.
void oldHostSeen(vaskd_group_obj *gp, uint8_t)
{
  gp->v1_host_present = 1;
  vaskd_restart_compat_timer(vaskd_mld_v1_bckcomp_tmr, gp, "vaskd_mld_v1_bckcomp_tmr",
                             "vaskd_mld_v1_bckcomp_tmr failed\n");
}

void logReportClass(const uint8_t *grp, bool either)
{
  if (either)
    orvLog_debug("ASM/SSM report rx'd group = %lx", word(grp, 0));
  else
    orvLog_debug("SSM report rx'd group = %lx", word(grp, 0));
}

void logGroupType(const uint8_t *grp, int type)
{
  orvLog_debug("Group %08lx:%08lx:%08lx:%08lx is of type %s\n", word(grp, 0), word(grp, 1), word(grp, 2), word(grp, 3),
               vaskd_group_type_name(type));
}

}  // namespace

// Positional, so the order must follow vaskd_family. The 16 is the address length, and mld_groups
// is the list the shared engine works on for this protocol.
const vaskd_family vaskd_mld_family = {
    VASKD_PROTO_MLD,
    AF_INET6,
    16,
    VASKD_MLD_V2_LISTENER_REPORT,
    &vaskd_interface_obj::mld_groups,
    vaskd_mld_is_valid_group,
    vaskd_mld_getMulticastGroupType,
    isMulticast,
    oldHostSeen,
    logReportClass,
    logGroupType,
    LOG_LEVEL_DEBUG,
    "Illegal MLD V1 Join for SSM address\n",
    "MLDV2 EXCLUDE messages may not contain sources (error in group report)\n",
    "Report type %s not allowed for group %lx of type %s\n",
};

// Decides which groups are handled at all. Only the low four bits of the second byte are the
// scope, so flags do not matter: ff02::fb is refused and ff0e::1 or ff3e::1 accepted.
int vaskd_mld_is_valid_group(const uint8_t *g)
{
  if (g[0] != 0xFF)
    return 0;
  int scope = g[1] & 0x0F;
  // Scopes 1 and 2 do not reach beyond the interface or the link, so a router has nothing to
  // forward; 0 is reserved.
  if (scope == 0 || scope == 1 || scope == 2)
    return 0;
  // This one address has scope 5 and would pass the test above, so it is compared in full.
  static const uint8_t slp[16] = {0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0x03};
  return memcmp(g, slp, 16) != 0;
}

// In group mode 0 the address alone decides: ff3x::/32 is source-specific, so ff3e::1234 is SSM
// but ff3e:20::1 is ASM. In the other modes the type follows from how the group is already known,
// and a group found nowhere is of unknown type.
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

// The group address follows the 8-byte header, so mld must hold at least 24 bytes.
// vaskd_mld_process_input checks that before calling; there is no length argument to check here.
int vaskd_mld_interface_membership_report_v1(vaskd_interface_obj *ifp, const uint8_t *src, const uint8_t *mld,
                                             vaskd_pkt_info *pkt)
{
  return vaskd_family_old_report(vaskd_mld_family, ifp, src, mld + 8, VASKD_MLD_V1_LISTENER_REPORT, pkt);
}

int vaskd_mld_interface_membership_leave_v1(vaskd_interface_obj *ifp, const uint8_t *src, const uint8_t *mld,
                                            vaskd_pkt_info *pkt)
{
  return vaskd_family_leave(vaskd_mld_family, ifp, src, mld + 8, pkt);
}

int vaskd_mld_process_group_record(vaskd_interface_obj *ifp, const uint8_t *src, vaskd_pkt_info *pkt,
                                   const uint8_t *record)
{
  return vaskd_family_group_record(vaskd_mld_family, ifp, src, pkt, vaskd_group_record_at(vaskd_mld_family, record));
}

// Unlike the version 1 calls this one takes the length, because a report holds a variable number
// of records of varying size.
int vaskd_mld_interface_membership_report_v2(vaskd_interface_obj *ifp, const uint8_t *src, const uint8_t *mld,
                                             int mldLen, vaskd_pkt_info *pkt)
{
  if (ifp == nullptr || src == nullptr || mld == nullptr || pkt == nullptr)
    return 1;
  return vaskd_family_report(vaskd_mld_family, ifp, src, mld, mldLen, pkt);
}
