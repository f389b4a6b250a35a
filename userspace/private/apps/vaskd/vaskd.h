/* vaskd: the IGMP/MLD proxy and snooping daemon. Records shared by its parts. */
#ifndef VASKD_H
#define VASKD_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#define VASKD_PROTO_IGMP 0
#define VASKD_PROTO_MLD 1
#define VASKD_PROTO_BOTH 2

#define VASKD_IFNAME_LEN 16
#define VASKD_IF_SLOTS 10

/* Protocol flags of an interface. */
#define VASKD_IGMP_PROXY_ENABLE 0x1
#define VASKD_IGMP_SNOOPING_ENABLE 0x10
#define VASKD_MLD_PROXY_ENABLE 0x100
#define VASKD_MLD_SNOOPING_ENABLE 0x1000
#define VASKD_IPV4_MCAST_ENABLE 0x10000
#define VASKD_IPV6_MCAST_ENABLE 0x100000

#define VASKD_MODE_BRIDGED 1
#define VASKD_MODE_ROUTED 2
#define VASKD_DIR_DOWNSTREAM 1
#define VASKD_DIR_UPSTREAM 2

#define VASKD_FILTER_EXCLUDE 0
#define VASKD_FILTER_INCLUDE 1

#define VASKD_NO_VIF 0xFFFF
#define VASKD_MAX_VIFS 32
#define VASKD_MAX_UPSTREAM_SRCS 24
/* Groups one host may hold on an interface when the settings name no other bound: room for a
 * few channels and picture-in-picture, and the rest of the interface's groups for the others. */
#define VASKD_DEFAULT_GROUPS_PER_HOST 8

/* Timeouts of the membership state (ms). */
#define VASKD_MEMBERSHIP_TIMEOUT_MS 260000
#define VASKD_GROUP_DELETE_MS 4000

/* Printed when an operation is handed a null object; the operation then fails. */
#define VASKD_ASSERT_FAIL(cond)                                                                   \
  fprintf(stderr, " VASKD assert (%s) at %s:%d %s()\n", cond, __FILE_NAME__, __LINE__, __func__)
#define VASKD_CHECK(expr, fail)                                                                   \
  do {                                                                                            \
    if (!(expr)) {                                                                                \
      VASKD_ASSERT_FAIL(#expr);                                                                   \
      return fail;                                                                                \
    }                                                                                             \
  } while (0)

/* ---- settings ---- */

struct vaskd_igmp_config {
  uint8_t default_version;
  uint32_t query_interval;
  uint32_t query_resp_interval;
  uint32_t lmqi;
  uint32_t robustness;
  uint32_t max_groups;
  uint32_t max_sources;
  uint32_t max_members;
  uint8_t fast_leave;
  uint32_t startup_query_interval;
  uint32_t startup_query_count;
  uint8_t admission_required;
  uint32_t max_groups_per_host; /* groups one host may hold on an interface */
};

struct vaskd_mld_config {
  uint8_t default_version;
  uint32_t query_interval;
  uint32_t query_resp_interval;
  uint32_t lmqi;
  uint32_t robustness;
  uint32_t max_groups;
  uint32_t max_sources;
  uint32_t max_members;
  uint8_t fast_leave;
  uint8_t admission_required;
  uint8_t is_querier;
  uint32_t max_groups_per_host;
};

typedef char vaskd_if_list[VASKD_IF_SLOTS][VASKD_IFNAME_LEN];
extern vaskd_if_list vaskd_igmp_upstream_interface;
extern vaskd_if_list vaskd_igmp_downstream_interface;
extern vaskd_if_list vaskd_igmp_mcast_interface;
extern vaskd_if_list vaskd_mld_upstream_interface;
extern vaskd_if_list vaskd_mld_downstream_interface;
extern vaskd_if_list vaskd_mld_mcast_interface;

/* ---- the membership tree ---- */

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

/* ---- the kernel's packet information (prefix of netlink messages 2 and 4) ---- */

struct vaskd_pkt_info {
  char br_name[VASKD_IFNAME_LEN];
  char port_name[VASKD_IFNAME_LEN];
  uint32_t port_no;
  uint32_t ifindex;
  uint32_t pkt_len;
  uint8_t macs[12];   /* destination and source MAC of the frame */
  uint16_t vid;       /* VLAN of the frame, 0 = none */
  uint16_t reserved;
  uint32_t port_ifindex; /* ifindex of the bridge port device */
};
static_assert(offsetof(vaskd_pkt_info, port_no) == 32, "packet information layout");
static_assert(offsetof(vaskd_pkt_info, macs) == 44, "packet information layout");
static_assert(offsetof(vaskd_pkt_info, vid) == 56, "packet information layout");
static_assert(offsetof(vaskd_pkt_info, port_ifindex) == 60, "packet information layout");

/* Upstream source filter of one group. */
struct vaskd_igmp_upstream_filter {
  uint8_t group[4];
  uint32_t filter_mode;
  uint32_t num_srcs;
  uint8_t srcs[VASKD_MAX_UPSTREAM_SRCS][4];
};
struct vaskd_mld_upstream_filter {
  uint8_t group[16];
  uint32_t filter_mode;
  uint32_t num_srcs;
  uint8_t srcs[VASKD_MAX_UPSTREAM_SRCS][16];
};
static_assert(sizeof(vaskd_igmp_upstream_filter) == 108, "upstream filter size");
static_assert(sizeof(vaskd_mld_upstream_filter) == 408, "upstream filter size");

/* ---- the router record ---- */

/* Protocol-dependent operations: [0] IGMP, [1] MLD. */
struct vaskd_operations {
  int (*compare_addr[2])(const void *a, const void *b);
  int (*chg_mfc[2])(const void *src, const void *grp);
  int (*update_snooping[2])(vaskd_interface_obj *ifp, vaskd_group_obj *gp, uint8_t action,
                            const vaskd_pkt_info *pkt, const void *src, const void *rep);
  void (*update_rep_timer[2])(vaskd_rep_obj *rep);
  void (*update_src_timer[2])(vaskd_src_obj *src);
  int (*update_ssm_filters[2])(vaskd_interface_obj *ifp, vaskd_group_obj *gp, void *filter,
                               const vaskd_pkt_info *pkt);
  int (*leave_query[2])(vaskd_interface_obj *ifp, vaskd_group_obj *gp, const void *srcs, int n);
  int (*compute_upstream_filter[2])(vaskd_group_obj *gp, void *filter);
  int (*admission[2])(vaskd_group_obj *gp, int code, const vaskd_pkt_info *pkt, const void *src,
                      const void *rep);
  int (*drop_membership[2])(vaskd_interface_obj *ifp, vaskd_group_obj *gp);
};

#define VASKD_NL_BUF_LEN 2064

struct vaskd_router {
  vaskd_interface_obj *interfaces;
  int netlink_sock;
  uint8_t *netlink_buf;
  int igmp_sock;
  vaskd_igmp_config igmp_config;
  uint32_t vif_bitmap;
  int icmpv6_sock;
  vaskd_mld_config mld_config;
  uint32_t mif_bitmap;
  vaskd_operations ops;
};

extern vaskd_router router;
extern void *tmrHandle;
extern void *msgHandle;
extern int vaskd_msg_fd;
extern int vaskd_exit_flag;
extern int vaskd_query_ticks;

/* ---- daemon (vaskd.cpp, ctl.cpp) ---- */
int vaskd_router_init(void);
void vaskd_fill_operations(vaskd_operations *ops);
void vaskd_run(void);
void vaskd_input_run(void);
void vaskd_process_orv_msg(void);
void vaskd_drain_message(int sock);
void vaskd_signal(int sig);
void vaskd_shutdown(void);
void vaskd_cleanup(void);
void vaskd_handle_ctl_msg(const void *data, uint32_t len);
void vaskd_setMcastGroupMode(int mode);
int vaskd_get_mcast_group_mode(void);
struct orv_msg_header;
int vaskd_omci_mib_reset_handler(const orv_msg_header *req);
int vaskd_omci_mib_reset_send_reply(const orv_msg_header *req);
void vaskd_reload(void);

/* ---- configuration (config.cpp) ---- */
int vaskd_config_read(vaskd_igmp_config *igmp, vaskd_mld_config *mld);
void vaskd_config_validate(vaskd_igmp_config *igmp, vaskd_mld_config *mld);
void vaskd_config_apply_igmp_version(int version);
void vaskd_config_apply_mld_version(int version);
void vaskd_config_display(const vaskd_igmp_config *igmp, const vaskd_mld_config *mld);
int vaskd_upstream_interface_lookup(const char *name, int proto);
int vaskd_downstream_interface_lookup(const char *name, int proto);
int vaskd_mcast_interface_lookup(const char *name, int proto);
/* The reader's work on an open file, without the lock, validation or /proc writes. */
void vaskd_config_parse_file(FILE *fp, vaskd_igmp_config *igmp, vaskd_mld_config *mld);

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

/* ---- timers of the membership state (timers.cpp) ---- */
void vaskd_igmp_timer_reporter(void *rep);
void vaskd_igmp_timer_source(void *src);
void vaskd_igmp_timer_group(void *gp);
void vaskd_igmp_v2_bckcomp_tmr(void *gp);
void vaskd_igmp_v1_bckcomp_tmr(void *gp);
void vaskd_igmp_update_rep_timer(vaskd_rep_obj *rep);
void vaskd_igmp_update_source_timer(vaskd_src_obj *src);
void vaskd_mld_timer_reporter(void *rep);
void vaskd_mld_timer_source(void *src);
void vaskd_mld_timer_group(void *gp);
void vaskd_mld_v1_bckcomp_tmr(void *gp);
void vaskd_mld_update_rep_timer(vaskd_rep_obj *rep);
void vaskd_mld_update_source_timer(vaskd_src_obj *src);
int vaskd_igmp_admission_control(vaskd_group_obj *gp, int code, const vaskd_pkt_info *pkt, const void *src,
                                 const void *rep);
int vaskd_mld_admission_control(vaskd_group_obj *gp, int code, const vaskd_pkt_info *pkt, const void *src,
                                const void *rep);

/* ---- netlink channel (netlink.cpp) ---- */
#define VASKD_NL_TYPE 5
#define VASKD_NL_HDR_LEN 20
enum {
  VASKD_MSG_REGISTER = 1,
  VASKD_MSG_IGMP_PKT = 2,
  VASKD_MSG_MLD_PKT = 4,
  VASKD_MSG_ADMISSION = 6,
  VASKD_MSG_IF_CHANGE = 8,
  VASKD_MSG_MC_CLEANUP = 9,
  VASKD_MSG_UPLINK_INDICATION = 11,
  VASKD_MSG_IGMP_PURGE_REPORTER = 12,
  VASKD_MSG_MLD_PURGE_REPORTER = 13,
};
/* Where the channel goes when the kernel has no snooping netlink family (rooted paths). */
#define VASKD_NL_KERNEL_PATH "/var/snoop/kernel.sock"
#define VASKD_NL_DAEMON_PATH "/var/snoop/vaskd.sock"
int vaskd_netlink_init(void);
void vaskd_netlink_send_registration(void);
int vaskd_netlink_recv_mesg(void);
int vaskd_netlink_send_mesg(uint16_t type, const void *payload, uint16_t len);
/* Handles one received message of len bytes (4-byte aligned; the packet length in its packet
 * information may be lowered to what arrived). */
int vaskd_netlink_dispatch(uint8_t *msg, size_t len);

/* ---- protocol input (igmp_input.cpp, mld_input.cpp) ---- */
int vaskd_igmp_process_input(vaskd_pkt_info *info, const uint8_t *pkt);
int vaskd_mld_process_input(vaskd_pkt_info *info, const uint8_t *pkt);

/* ---- kernel interface (igmp_krnl.cpp, mld_krnl.cpp, *_snooping.cpp) ---- */
int vaskd_igmp_krnl_proxy_chg_mfc(const void *src, const void *grp);
int vaskd_mld_krnl_proxy_chg_mfc(const void *src, const void *grp);
int vaskd_igmp_update_snooping_info(vaskd_interface_obj *ifp, vaskd_group_obj *gp, uint8_t action,
                                    const vaskd_pkt_info *pkt, const void *src, const void *rep);
int vaskd_mld_update_snooping_info(vaskd_interface_obj *ifp, vaskd_group_obj *gp, uint8_t action,
                                   const vaskd_pkt_info *pkt, const void *src, const void *rep);
int vaskd_igmp_krnl_update_ssm_filters(vaskd_interface_obj *ifp, vaskd_group_obj *gp, void *filter,
                                       const vaskd_pkt_info *pkt);
int vaskd_mld_krnl_update_ssm_filters(vaskd_interface_obj *ifp, vaskd_group_obj *gp, void *filter,
                                      const vaskd_pkt_info *pkt);
int vaskd_igmp_krnl_drop_membership(vaskd_interface_obj *ifp, vaskd_group_obj *gp);
int vaskd_mld_krnl_drop_membership(vaskd_interface_obj *ifp, vaskd_group_obj *gp);
int vaskd_igmp_krnl_proxy_add_vif(vaskd_interface_obj *ifp, uint16_t *vif);
int vaskd_igmp_krnl_proxy_del_vif(vaskd_interface_obj *ifp, uint16_t vif);
int vaskd_mld_krnl_proxy_add_mif(uint16_t ifindex, uint16_t *mif);
int vaskd_mld_krnl_proxy_del_mif(uint16_t ifindex, uint16_t mif);
int vaskd_is_valid_addr(int proto, const void *grp);
/* True when ifindex is among the bridge's (first 24) ports. */
int vaskd_is_bridge_member(const char *bridge, int ifindex);

/* ---- socket set-up of the raw sockets (proxy_init.cpp) ---- */
int vaskd_igmp_init(void);
int vaskd_igmp_proxy_init(void);
int vaskd_igmp_snooping_init(void);
int vaskd_mld_init(void);
int vaskd_mld_proxy_init(void);
int vaskd_mld_snooping_init(void);

/* ---- source filter processing (ssm.cpp) ---- */
int vaskd_ssm_process_in_filter(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, int n, const void *srcs,
                                vaskd_rep_obj *rep, const vaskd_pkt_info *pkt);
int vaskd_ssm_process_ex_filter(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, int n, const void *srcs,
                                vaskd_rep_obj *rep, const vaskd_pkt_info *pkt);
int vaskd_ssm_process_allow_newsrc_filter(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, int n,
                                          const void *srcs, vaskd_rep_obj *rep, const vaskd_pkt_info *pkt);
int vaskd_ssm_process_block_oldsrc_filter(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, int n,
                                          const void *srcs, vaskd_rep_obj *rep, const vaskd_pkt_info *pkt);
int vaskd_ssm_post_process(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, const vaskd_pkt_info *pkt,
                           int count, const void *actions, const uint8_t *repAddr);
/* Computes and applies the upstream filter of a group on a routed interface (the epilogue's step). */
void vaskd_ssm_update_upstream(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp);
int vaskd_igmp_update_upstream_ssm(vaskd_group_obj *gp, void *filter);
int vaskd_mld_update_upstream_ssm(vaskd_group_obj *gp, void *filter);
void vaskd_igmp_order_upstream_ssm_source_list(int count, void *list);
void vaskd_mld_order_upstream_ssm_source_list(int count, void *list);

/* ---- IGMP engine (igmp.cpp, igmp_query.cpp) ---- */
#define VASKD_GROUP_ASM 0
#define VASKD_GROUP_SSM 1
#define VASKD_GROUP_EITHER 2
#define VASKD_GROUP_UNK 3
int vaskd_igmp_is_valid_group(const uint8_t *grp);
int vaskd_igmp_getMulticastGroupType(const uint8_t *grp);
int vaskd_igmp_interface_membership_report_v12(vaskd_interface_obj *ifp, uint32_t src, const uint8_t *igmp,
                                               vaskd_pkt_info *pkt);
int vaskd_igmp_interface_membership_leave_v2(vaskd_interface_obj *ifp, uint32_t src, const uint8_t *igmp,
                                             vaskd_pkt_info *pkt);
int vaskd_igmp_interface_membership_report_v3(vaskd_interface_obj *ifp, uint32_t src, const uint8_t *igmp,
                                              int igmpLen, vaskd_pkt_info *pkt);
int vaskd_igmp_process_group_record(vaskd_interface_obj *ifp, uint32_t src, const uint8_t *igmp,
                                    vaskd_pkt_info *pkt, const uint8_t *record);
int vaskd_igmp_membership_query(vaskd_interface_obj *ifp, const uint8_t *grp, const uint8_t *srcs, int n, int sflag,
                                int leave);
int vaskd_igmp_leave_membership_query(vaskd_interface_obj *ifp, vaskd_group_obj *gp, const void *srcs, int n);
void vaskd_igmp_timer_querier(void *ifp);
void vaskd_mld_timer_querier(void *ifp);
void vaskd_process_query_timer(void *unused);
/* Sends an MLD query (the MLD engine); 1 when it is not there to send. */
int vaskd_mld_membership_query(vaskd_interface_obj *ifp, const uint8_t *grp, const uint8_t *srcs, int n, int sflag,
                               int leave);
int vaskd_mld_leave_membership_query(vaskd_interface_obj *ifp, vaskd_group_obj *gp, const void *srcs, int n);
int vaskd_check_ipv6_dad_status(int ifindex);
/* Bridge-control question of the platform: LAN-to-LAN multicast of a bridge (proto 0/1). */
int vaskd_is_bridge_lan_to_lan_mcast_enabled(const char *bridge, int proto);

/* ---- MLD engine (mld.cpp) ---- */
int vaskd_mld_is_valid_group(const uint8_t *grp);
int vaskd_mld_getMulticastGroupType(const uint8_t *grp);
int vaskd_mld_interface_membership_report_v1(vaskd_interface_obj *ifp, const uint8_t *src, const uint8_t *mld,
                                             vaskd_pkt_info *pkt);
int vaskd_mld_interface_membership_leave_v1(vaskd_interface_obj *ifp, const uint8_t *src, const uint8_t *mld,
                                            vaskd_pkt_info *pkt);
int vaskd_mld_interface_membership_report_v2(vaskd_interface_obj *ifp, const uint8_t *src, const uint8_t *mld,
                                             int mldLen, vaskd_pkt_info *pkt);
int vaskd_mld_process_group_record(vaskd_interface_obj *ifp, const uint8_t *src, vaskd_pkt_info *pkt,
                                   const uint8_t *record);

/* ---- interfaces: add, update, clean-up (interface.cpp) ---- */
void vaskd_interface_cleanup(vaskd_interface_obj *ifp, int remove, int notify, int proto);
void vaskd_cleanup_memberships(vaskd_interface_obj *upstream, int proto);
/* ipv4: the 16-byte socket-address area of discovery; ipv6: an IPv6 socket address. */
vaskd_interface_obj *vaskd_interface_add(const void *ipv4, const void *ipv6, const char *name, uint16_t ifindex,
                                         uint32_t mode);
int vaskd_interface_update(vaskd_interface_obj *ifp, const void *ipv4, const void *ipv6, const char *name,
                           uint16_t ifindex, uint32_t mode);
/* Per-interface socket set-up (proxy_init.cpp). */
int vaskd_igmp_interface_init(vaskd_interface_obj *ifp);
int vaskd_mld_interface_init(vaskd_interface_obj *ifp);

/* ---- discovery (ifinfo.cpp) ---- */
struct vaskd_ifinfo {
  char name[VASKD_IFNAME_LEN];
  uint16_t ifindex;
  uint32_t mode;
  uint8_t ipv4[16];  /* socket-address area; the address at bytes 4-7, 0 when none */
  uint8_t ipv6[28];  /* IPv6 socket address, all zero when none */
  vaskd_ifinfo *next;
};
vaskd_ifinfo *vaskd_get_ifinfo(int required, int excluded);
/* The scan over an open interface list in the form of /proc/net/dev (null: the kernel's). */
vaskd_ifinfo *vaskd_get_ifinfo_file(FILE *dev, int required, int excluded);
void vaskd_free_ifinfo(vaskd_ifinfo *list);
/* out: an IPv6 socket address (28 bytes). 0, or -1. */
int vaskd_get_ipv6_addr_by_ifidx(int ifindex, void *out);

/* ---- kernel queries on interfaces (ifquery.cpp, bridge.cpp) ---- */
int vaskd_ifname_to_index(int sock, const char *name);
/* name: 16 characters. 0, or -1 when there is none. */
int vaskd_ifindex_to_name(int sock, int ifindex, char *name);
int vaskd_get_interface_flags(const char *name);
int vaskd_set_interface_flags(const char *name, int flags);
int vaskd_is_valid_ipaddr(const char *name);
int vaskd_is_wan_interface(const char *name);
int vaskd_is_bridge_interface(const char *name);
int vaskd_bridge_includes_wan_interface(const char *bridge);
int vaskd_wan_is_bridge_member(int ifindex);

/* ---- the refresh (refresh.cpp) ---- */
void vaskd_update_interface_info(void);
/* Runs a program with an argument vector (no shell), output and errors to /dev/null; the
 * refresh's firewall and bridge commands all go through the runner in place. */
typedef int (*vaskd_command_fn)(const char *const argv[]);
extern vaskd_command_fn vaskd_command_runner;
int vaskd_exec_command(const char *const argv[]);

#endif
