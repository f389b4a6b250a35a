// Reports, leaves and group records of both families: one body, told apart by the family record.
#include "report_hold.h"
#include "vaskd.h"
#include "vaskd_family.h"

#include "orv.h"

#include <arpa/inet.h>
#include <string.h>

namespace {

unsigned long firstWord(const uint8_t *g)
{
  return (unsigned long)g[0] << 24 | (unsigned long)g[1] << 16 | (unsigned long)g[2] << 8 | g[3];
}

// The group a host's report makes (or finds); null when the host may not join or it cannot be made.
vaskd_group_obj *joinGroup(const vaskd_family &f, vaskd_interface_obj *ifp, const void *host, const uint8_t *grp)
{
  if (!vaskd_host_may_join(f.proto, ifp, grp, host))
    return nullptr;
  return vaskd_interface_group_add(f.proto, ifp, grp);
}

// The host's reporter in the group, with the report's version; a group it could not be added to
// gets its deletion timer back.
vaskd_rep_obj *addReporter(const vaskd_family &f, vaskd_group_obj *gp, const void *host, const vaskd_pkt_info *pkt,
                           uint8_t version, vaskd_old_port_info *note)
{
  memset(note, 0, sizeof(*note));
  vaskd_rep_obj *rep = vaskd_group_rep_add(f.proto, gp, host, (uint16_t)pkt->port_no, note);
  if (rep == nullptr) {
    vaskd_group_settle(f.proto, gp);
    return nullptr;
  }
  rep->version = version;
  return rep;
}

}  // namespace

const char *vaskd_group_type_name(int t)
{
  return t == VASKD_GROUP_SSM ? "SSM" : t == VASKD_GROUP_ASM ? "ASM" : "UNK";
}

void vaskd_restart_compat_timer(void (*tmr)(void *), vaskd_group_obj *gp, const char *name, const char *failure)
{
  if (orvTmr_isEventPresent(tmrHandle, tmr, gp))
    orvTmr_cancel(tmrHandle, tmr, gp);
  if (orvTmr_set(tmrHandle, tmr, gp, VASKD_MEMBERSHIP_TIMEOUT_MS, name) != ORVRET_SUCCESS)
    orvLog_debug("%s", failure);
}

bool vaskd_read_group_record(const vaskd_family &f, OrvBytes &in, vaskd_group_record *rec)
{
  rec->type = in.u8();
  in.skip(1);  // auxiliary data length
  rec->nsrc = in.be16();
  rec->grp = in.take(f.addr_len).p;
  rec->srcs = in.take(f.addr_len * rec->nsrc).p;
  return in.ok();
}

vaskd_group_record vaskd_group_record_at(const vaskd_family &f, const uint8_t *p)
{
  size_t nsrc = (size_t)(p[2] << 8 | p[3]);
  OrvBytes in(p, 4 + f.addr_len * (1 + nsrc));
  vaskd_group_record rec;
  vaskd_read_group_record(f, in, &rec);
  return rec;
}

int vaskd_family_report(const vaskd_family &f, vaskd_interface_obj *ifp, const void *host, const uint8_t *msg, int len,
                        vaskd_pkt_info *pkt)
{
  OrvBytes in(msg, len > 0 ? (size_t)len : 0);
  in.skip(6);
  int count = in.be16();
  int ret = 0;
  vaskd_group_record rec;
  // The report's new bridge entries go out before its removals and queries.
  vaskd_report_hold();
  // Records are read as the count says, never past the end of what arrived.
  for (int i = 0; i < count && vaskd_read_group_record(f, in, &rec); i++)
    ret = vaskd_family_group_record(f, ifp, host, pkt, rec);
  vaskd_report_release();
  return ret;
}

int vaskd_family_group_record(const vaskd_family &f, vaskd_interface_obj *ifp, const void *host, vaskd_pkt_info *pkt,
                              const vaskd_group_record &rec)
{
  int type = rec.type;
  int nsrc = rec.nsrc;
  const uint8_t *grp = rec.grp;
  if (!f.is_valid_group(grp))
    return 1;
  bool toExclude = type == VASKD_MODE_IS_EXCLUDE || type == VASKD_CHANGE_TO_EXCLUDE;
  bool toInclude = type == VASKD_MODE_IS_INCLUDE || type == VASKD_CHANGE_TO_INCLUDE;
  if (toExclude && nsrc > 0) {
    orvLog_error(f.exclude_with_sources, firstWord(grp));
    return 1;
  }
  int reportClass;
  if (toInclude && nsrc > 0) {
    f.log_report_class(grp, false);
    reportClass = VASKD_GROUP_SSM;
  } else if (toInclude) {
    f.log_report_class(grp, true);
    reportClass = VASKD_GROUP_EITHER;
  } else if (type == VASKD_ALLOW_NEW_SOURCES || type == VASKD_BLOCK_OLD_SOURCES) {
    f.log_report_class(grp, false);
    reportClass = VASKD_GROUP_SSM;
  } else {
    reportClass = VASKD_GROUP_ASM;
  }
  int groupType = f.group_type(grp);
  f.log_group_type(grp, groupType);
  if (reportClass != groupType && groupType != VASKD_GROUP_UNK && reportClass != VASKD_GROUP_EITHER) {
    orvLog_error(f.not_allowed, vaskd_group_type_name(reportClass), firstWord(grp), vaskd_group_type_name(groupType));
    return 1;
  }
  // A record refused as a whole changes nothing: no group or reporter is made for it.
  if (type < VASKD_MODE_IS_INCLUDE || type > VASKD_BLOCK_OLD_SOURCES) {
    orvLog_error("group record type undefined");
    return 0;
  }
  if (nsrc >= VASKD_MAX_UPSTREAM_SRCS) {
    orvLog_error("not enough array elements\n");
    return 4;
  }
  vaskd_group_obj *gp = joinGroup(f, ifp, host, grp);
  if (gp == nullptr)
    return 1;
  vaskd_old_port_info note;
  vaskd_rep_obj *rep = addReporter(f, gp, host, pkt, f.record_version, &note);
  if (rep == nullptr)
    return 1;
  int ret;
  switch (type) {
  case VASKD_MODE_IS_INCLUDE:
  case VASKD_CHANGE_TO_INCLUDE:
    ret = vaskd_ssm_process_in_filter(f.proto, ifp, gp, nsrc, nsrc ? rec.srcs : nullptr, rep, pkt);
    break;
  case VASKD_MODE_IS_EXCLUDE:
  case VASKD_CHANGE_TO_EXCLUDE: ret = vaskd_ssm_process_ex_filter(f.proto, ifp, gp, 0, nullptr, rep, pkt); break;
  case VASKD_ALLOW_NEW_SOURCES:
    ret = vaskd_ssm_process_allow_newsrc_filter(f.proto, ifp, gp, nsrc, rec.srcs, rep, pkt);
    break;
  case VASKD_BLOCK_OLD_SOURCES:
    ret = vaskd_ssm_process_block_oldsrc_filter(f.proto, ifp, gp, nsrc, rec.srcs, rep, pkt);
    break;
  default:  // refused above
    ret = 0;
    break;
  }
  if (note.found)
    vaskd_wipe_reporter_for_old_port(f.proto, &note);
  return ret;
}

int vaskd_family_old_report(const vaskd_family &f, vaskd_interface_obj *ifp, const void *host, const uint8_t *grp,
                            uint8_t version, vaskd_pkt_info *pkt)
{
  if (!f.is_valid_group(grp))
    return 1;
  if (f.group_type(grp) == VASKD_GROUP_SSM) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(f.af, grp, text, sizeof(text));
    orvLog_debug(f.illegal_old_join, text);
    return 1;
  }
  vaskd_group_obj *gp = joinGroup(f, ifp, host, grp);
  if (gp == nullptr)
    return 1;
  f.old_host_seen(gp, version);
  vaskd_old_port_info note;
  vaskd_rep_obj *rep = addReporter(f, gp, host, pkt, version, &note);
  if (rep == nullptr)
    return 1;
  int ret = vaskd_ssm_process_ex_filter(f.proto, ifp, gp, 0, nullptr, rep, pkt);
  if (note.found)
    vaskd_wipe_reporter_for_old_port(f.proto, &note);
  return ret;
}

int vaskd_family_leave(const vaskd_family &f, vaskd_interface_obj *ifp, const void *host, const uint8_t *grp,
                       vaskd_pkt_info *pkt)
{
  if (!f.is_multicast(grp)) {
    log_log(f.non_multicast_level, __FUNCTION__, __LINE__, "Ignore non-multicast ...\n");
    return 1;
  }
  if (ifp->*f.groups == nullptr)
    return 1;
  vaskd_group_obj *gp = vaskd_interface_group_lookup(f.proto, ifp, grp);
  if (gp == nullptr)
    return 0;
  vaskd_rep_obj *rep = vaskd_group_rep_port_lookup(f.proto, gp, host, (uint16_t)pkt->port_no);
  if (rep == nullptr)
    return 0;
  return vaskd_ssm_process_in_filter(f.proto, ifp, gp, 0, nullptr, rep, pkt);
}
