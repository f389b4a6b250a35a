/* vaskd: the IGMP/MLD proxy and snooping daemon. The router record, the daemon's own calls, and
 * every part's header. */
#ifndef VASKD_H
#define VASKD_H

#include "vaskd_channel.h"
#include "vaskd_common.h"
#include "vaskd_igmp.h"
#include "vaskd_interfaces.h"
#include "vaskd_kernel.h"
#include "vaskd_mld.h"
#include "vaskd_settings.h"
#include "vaskd_ssm.h"
#include "vaskd_tree.h"

/* ---- the router record ---- */

/* Protocol-dependent operations: [0] IGMP, [1] MLD. */
struct vaskd_operations {
  int (*compare_addr[2])(const void *a, const void *b);
  int (*chg_mfc[2])(const void *src, const void *grp);
  int (*update_snooping[2])(vaskd_interface_obj *ifp, vaskd_group_obj *gp, uint8_t action, const vaskd_pkt_info *pkt,
                            const void *src, const void *rep);
  void (*update_rep_timer[2])(vaskd_rep_obj *rep);
  void (*update_src_timer[2])(vaskd_src_obj *src);
  int (*update_ssm_filters[2])(vaskd_interface_obj *ifp, vaskd_group_obj *gp, void *filter, const vaskd_pkt_info *pkt);
  int (*leave_query[2])(vaskd_interface_obj *ifp, vaskd_group_obj *gp, const void *srcs, int n);
  int (*compute_upstream_filter[2])(vaskd_group_obj *gp, void *filter);
  int (*admission[2])(vaskd_group_obj *gp, int code, const vaskd_pkt_info *pkt, const void *src, const void *rep);
  int (*drop_membership[2])(vaskd_interface_obj *ifp, vaskd_group_obj *gp);
};

/* Process-wide state: the head of the interface list, the sockets, the settings in force and the
   dispatch table. */
struct vaskd_router {
  vaskd_interface_obj *interfaces;
  int netlink_sock;
  uint8_t *netlink_buf;
  int igmp_sock;
  vaskd_igmp_config igmp_config;
  /* Separate from mif_bitmap, because number 3 may be taken for IPv4 and still be free for IPv6. */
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

#endif
