/* What tells vaskd's IGMP and MLD twins apart: one record per family, read by the one body each
 * twin has (the record handling in group_records.cpp, the upstream joins in krnl_filters.cpp). */
#ifndef VASKD_FAMILY_H
#define VASKD_FAMILY_H

#include "vaskd_channel.h"
#include "vaskd_tree.h"

#include "orv_bytes.h"
#include "orv_log.h"

/* ---- reports, leaves and group records ---- */
struct vaskd_family {
  int proto; /* VASKD_PROTO_IGMP or VASKD_PROTO_MLD */
  int af;    /* AF_INET or AF_INET6 */
  size_t addr_len;
  uint8_t record_version; /* the reporter's version after a group record (the message type) */
  vaskd_group_obj *vaskd_interface_obj::*groups;
  int (*is_valid_group)(const uint8_t *grp);
  int (*group_type)(const uint8_t *grp);
  bool (*is_multicast)(const uint8_t *grp);
  /* An older host's report (v1/v2 IGMP, v1 MLD): its compatibility state and timer. */
  void (*old_host_seen)(vaskd_group_obj *gp, uint8_t version);
  /* The classification's debug lines, as each family words them. */
  void (*log_report_class)(const uint8_t *grp, bool either);
  void (*log_group_type)(const uint8_t *grp, int type);
  OrvLogLevel non_multicast_level;  /* of "Ignore non-multicast ..." */
  const char *illegal_old_join;     /* an older host's SSM join (argument: the group as text) */
  const char *exclude_with_sources; /* (argument: the group's first 32 bits) */
  const char *not_allowed;          /* report class, the group's first 32 bits, group type */
};
extern const vaskd_family vaskd_igmp_family;
extern const vaskd_family vaskd_mld_family;

/* One group record as it arrived: type, sources and group, in place. */
struct vaskd_group_record {
  uint8_t type;
  uint16_t nsrc;
  const uint8_t *grp;
  const uint8_t *srcs;
};

/* Reads one record (type, auxiliary data length, source count, group, sources; auxiliary data
 * is not skipped); false, with the reader failed, when the record does not fit. */
bool vaskd_read_group_record(const vaskd_family &f, OrvBytes &in, vaskd_group_record *rec);
/* The record of a whole group record at p, however long its sources make it. */
vaskd_group_record vaskd_group_record_at(const vaskd_family &f, const uint8_t *p);
int vaskd_family_group_record(const vaskd_family &f, vaskd_interface_obj *ifp, const void *host, vaskd_pkt_info *pkt,
                              const vaskd_group_record &rec);
/* A v3/v2 report: the records after the 8-byte header, as many as the count says and fit. */
int vaskd_family_report(const vaskd_family &f, vaskd_interface_obj *ifp, const void *host, const uint8_t *msg, int len,
                        vaskd_pkt_info *pkt);
/* An older host's report or leave of grp. */
int vaskd_family_old_report(const vaskd_family &f, vaskd_interface_obj *ifp, const void *host, const uint8_t *grp,
                            uint8_t version, vaskd_pkt_info *pkt);
int vaskd_family_leave(const vaskd_family &f, vaskd_interface_obj *ifp, const void *host, const uint8_t *grp,
                       vaskd_pkt_info *pkt);
/* Restarts an older host's compatibility timer on the group. */
void vaskd_restart_compat_timer(void (*tmr)(void *), vaskd_group_obj *gp, const char *name, const char *failure);
const char *vaskd_group_type_name(int type);

/* ---- the kernel's state: forwarding-cache entries, upstream memberships and filters ---- */
struct vaskd_krnl_family {
  int proto;
  size_t addr_len;
  uint32_t proxy_flag;                /* of an upstream interface that proxies the family */
  uint16_t vaskd_interface_obj::*vif; /* the interface's VIF or MIF */
  const char *no_filter_memory;       /* when the filter buffer cannot be had */
  /* Sets (oifs not 0: the VIFs/MIFs set in it) or deletes the entry from parent; the
   * setsockopt result. */
  int (*set_mfc)(const void *src, const void *grp, uint16_t parent, uint32_t oifs);
  const char *add_mfc_failed; /* (arguments: errno and its text) */
  const char *del_mfc_failed;
  size_t (*filter_size)(uint32_t n);
  /* Reads up's filter of grp into buf; 0 when up is a member, else errno. */
  int (*get_filter)(void *buf, size_t size, const vaskd_interface_obj *up, const uint8_t *grp, uint32_t n);
  void (*join_source)(const vaskd_interface_obj *up, const uint8_t *grp, const uint8_t *src);
  void (*join_group)(const vaskd_interface_obj *up, const uint8_t *grp);
  void (*set_filter)(void *buf, size_t size, const vaskd_interface_obj *up, const uint8_t *grp, bool include,
                     uint32_t n, const uint8_t *srcs);
  void (*drop_group)(const vaskd_interface_obj *up, const uint8_t *grp);
};
extern const vaskd_krnl_family vaskd_igmp_krnl_family;
extern const vaskd_krnl_family vaskd_mld_krnl_family;

int vaskd_krnl_chg_mfc(const vaskd_krnl_family &f, const void *src, const void *grp);
/* The upstream filter of a group (mode, n sources of the family's length at srcs) on every
 * upstream interface that proxies the family. */
int vaskd_krnl_update_ssm_filters(const vaskd_krnl_family &f, const uint8_t *grp, uint32_t mode, uint32_t n,
                                  const uint8_t *srcs);
/* The same from the family's upstream filter record (group, mode, count, sources). */
template <class Filter>
int vaskd_krnl_update_ssm_filters(const vaskd_krnl_family &f, vaskd_group_obj *gp, const void *filter,
                                  const vaskd_pkt_info *pkt)
{
  const Filter *u = (const Filter *)filter;
  if (u == nullptr || gp == nullptr || pkt == nullptr) {
    orvLog_debug("invalid pointer.\n");
    return 0;
  }
  return vaskd_krnl_update_ssm_filters(f, u->group, u->filter_mode, u->num_srcs, u->srcs[0]);
}
int vaskd_krnl_drop_membership(const vaskd_krnl_family &f, vaskd_interface_obj *ifp, vaskd_group_obj *gp);
/* A free VIF/MIF slot of the bitmap into *slot unless it holds one already; false (full_text
 * printed) when all are taken. */
bool vaskd_krnl_take_slot(uint32_t *bitmap, uint16_t *slot, const char *full_text);

#endif
