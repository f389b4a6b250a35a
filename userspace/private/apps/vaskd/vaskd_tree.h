/* vaskd's membership tree: interfaces, their groups, reporters and sources, and what they cost. */
#ifndef VASKD_TREE_H
#define VASKD_TREE_H

#include "vaskd_common.h"

struct vaskd_group_obj;
struct vaskd_rep_obj;
struct vaskd_src_obj;

struct vaskd_interface_obj {
  uint32_t ipv4_addr; /* network order; 0 = none */
  uint8_t ipv6_addr[16];
  char name[VASKD_IFNAME_LEN];
  uint16_t ifindex;
  uint32_t mode;
  uint32_t direction;
  vaskd_interface_obj *next;
  uint16_t allmulti_set;
  uint32_t proto_flags;
  vaskd_group_obj *igmp_groups;
  uint32_t igmp_querier;
  uint16_t vif_index;
  uint32_t seen;
  vaskd_group_obj *mld_groups;
  uint32_t mld_version;
  uint32_t mld_querier;
  uint32_t mld_query_interval;
  uint32_t mld_query_resp_interval;
  uint32_t mld_robustness;
  uint16_t mif_index;
};

/* A set of source slots: bit n stands for the group's source in slot n. Slots 0-63 are held
 * inline; a group with more sources than that grows the rest on the heap (more[0] is the number
 * of words that follow). */
struct vaskd_slot_set {
  uint64_t low;
  uint64_t *more;
};

/* Addresses are held inline (16 bytes, the first 4 for IGMP). A reporter-source link is the
 * source's slot in the reporter's set: the source's reporters are those of its group that hold
 * its slot. */
struct vaskd_group_obj {
  uint8_t addr[16];
  uint32_t filter_mode;
  uint32_t version;
  vaskd_rep_obj *reporters;
  vaskd_src_obj *in_srcs;
  vaskd_src_obj *ex_srcs;
  uint32_t v2_host_present;
  uint32_t v1_host_present;
  vaskd_interface_obj *ifp;
  vaskd_group_obj *next;
  vaskd_slot_set slots; /* slots taken by the group's sources */
};

struct vaskd_rep_obj {
  vaskd_group_obj *group;
  vaskd_rep_obj *next;
  vaskd_slot_set srcs; /* the sources it holds */
  uint8_t addr[16];
  uint16_t port;
  uint8_t version;
};

struct vaskd_src_obj {
  vaskd_group_obj *group;
  vaskd_src_obj *next;
  uint8_t addr[16];
  uint32_t filter_mode;
  uint32_t slot;
};

struct vaskd_old_port_info {
  uint8_t found;
  uint8_t addr[16];
  uint8_t old_port;
  vaskd_interface_obj *ifp;
};

/* Object kinds, counted by vaskd_alloc / vaskd_free, and for what is held inside another object
 * (addresses, reporter-source links) by vaskd_count_obj. */
enum {
  IF_OBJ,
  INTERFACE_OBJ,
  IPV4_ADDR_OBJ,
  IPV6_ADDR_OBJ,
  IGMP_GRP_OBJ,
  IGMP_REP_OBJ,
  IGMP_SRC_OBJ,
  IGMP_SRC_REP_OBJ,
  IGMP_REP_SRC_OBJ,
  MLD_GRP_OBJ,
  MLD_REP_OBJ,
  MLD_SRC_OBJ,
  MLD_SRC_REP_OBJ,
  MLD_REP_SRC_OBJ,
  SCH_QUERY_OBJ,
  VASKD_OBJ_KINDS
};
extern uint32_t vaskd_malloced_objs[VASKD_OBJ_KINDS];
extern const char vaskd_malloced_obj_names[VASKD_OBJ_KINDS][24];

/* ---- allocation accounting (mem.cpp) ---- */
void vaskd_init_mem_utility(void);
void *vaskd_alloc(int kind, size_t size);
void vaskd_free(int kind, void *obj);
void vaskd_count_obj(int kind, int delta);
void vaskd_display_mem_usage(void);

/* ---- the tree (tree.cpp, tree_dump.cpp) ---- */
int vaskd_compare_ipv4_addr(const void *a, const void *b);
int vaskd_compare_ipv6_addr(const void *a, const void *b);
int vaskd_addr_len(int proto);
vaskd_interface_obj *vaskd_interface_create(void);
vaskd_interface_obj *vaskd_interface_lookup_index(uint16_t ifindex);
vaskd_interface_obj *vaskd_interface_lookup(uint16_t ifindex);
vaskd_group_obj *vaskd_interface_group_lookup(int proto, vaskd_interface_obj *ifp, const void *addr);
int vaskd_interface_group_count(int proto, vaskd_interface_obj *ifp);
vaskd_rep_obj *vaskd_group_rep_lookup(int proto, vaskd_group_obj *gp, const void *addr);
vaskd_rep_obj *vaskd_group_rep_port_lookup(int proto, vaskd_group_obj *gp, const void *addr, uint16_t port);
int vaskd_rep_count(vaskd_group_obj *gp);
vaskd_src_obj *vaskd_group_src_lookup(int proto, vaskd_group_obj *gp, const void *addr, int mode);
int vaskd_grp_src_count(vaskd_group_obj *gp);
/* 1 when the reporter holds the source (both name the same link), else 0. */
int vaskd_group_src_rep_lookup(int proto, vaskd_src_obj *src, vaskd_rep_obj *rep);
int vaskd_src_rep_count(int proto, vaskd_src_obj *src);
int vaskd_group_rep_src_lookup(int proto, vaskd_rep_obj *rep, vaskd_src_obj *src);
int vaskd_rep_src_count(int proto, vaskd_rep_obj *rep);
int vaskd_does_group_exist_anywhere(int proto, const void *addr, int *has_include);
uint32_t vaskd_get_largest_timeout_secs(vaskd_group_obj *gp, void (*rep_timer)(void *));

vaskd_group_obj *vaskd_group_create(int proto, const void *addr);
vaskd_rep_obj *vaskd_rep_create(int proto, const void *addr);
vaskd_src_obj *vaskd_src_create(int proto, const void *addr, int mode);
vaskd_group_obj *vaskd_interface_group_add(int proto, vaskd_interface_obj *ifp, const void *addr);
vaskd_rep_obj *vaskd_group_rep_add(int proto, vaskd_group_obj *gp, const void *addr, uint16_t port,
                                   vaskd_old_port_info *note);
vaskd_src_obj *vaskd_group_src_add(int proto, vaskd_group_obj *gp, const void *addr, int mode);
/* Links a reporter to a source of its own group (either call makes the one link); 1 when it is
 * linked after the call, 0 when it cannot be. */
int vaskd_group_src_rep_add(int proto, vaskd_src_obj *src, vaskd_rep_obj *rep);
int vaskd_group_rep_src_add(int proto, vaskd_rep_obj *rep, vaskd_src_obj *src);

void vaskd_rep_cleanup(int proto, vaskd_group_obj *gp, vaskd_rep_obj *rep);
void vaskd_src_cleanup(int proto, vaskd_group_obj *gp, vaskd_src_obj *src, int mode);
void vaskd_src_rep_cleanup(int proto, vaskd_src_obj *src, vaskd_rep_obj *rep);
void vaskd_rep_src_cleanup(int proto, vaskd_rep_obj *rep, vaskd_src_obj *src);
void vaskd_group_cleanup(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp);
void vaskd_group_destroy(int proto, vaskd_group_obj *gp);
void vaskd_update_group_src_reporters(int proto, vaskd_group_obj *gp);
void vaskd_wipe_reporter_for_old_port(int proto, vaskd_old_port_info *note);
/* After reporters left a group outside a record handler (a timer, a move): a group without
 * reporters goes at once with its upstream membership; otherwise its orphans are collected and
 * its upstream filter follows. */
void vaskd_collect_group(int proto, vaskd_group_obj *gp);
/* 1 when the host may report the group on the interface: it holds it already, or holds fewer
 * groups there than the per-host bound. */
int vaskd_host_may_join(int proto, vaskd_interface_obj *ifp, const void *grp, const void *host);
/* A group that a refused report left without sources gets its deletion timer (group add took
 * it away), so no group stays without a timer. */
void vaskd_group_settle(int proto, vaskd_group_obj *gp);

void vaskd_dump_obj_tree(void);
void vaskd_print_ipv6_addr(const uint8_t *addr);

#endif
