/* vaskd's MLD engine: messages, reports and dones, queries, timers and the ICMPv6 socket. */
#ifndef VASKD_MLD_H
#define VASKD_MLD_H

#include "vaskd_channel.h"
#include "vaskd_ssm.h"
#include "vaskd_tree.h"

/* MLD message types (ICMPv6). */
enum {
  VASKD_MLD_LISTENER_QUERY = 130,
  VASKD_MLD_V1_LISTENER_REPORT = 131,
  VASKD_MLD_V1_LISTENER_DONE = 132,
  VASKD_MLD_V2_LISTENER_REPORT = 143,
};

/* ---- input (mld_input.cpp) ---- */
int vaskd_mld_process_input(vaskd_pkt_info *info, const uint8_t *pkt);

/* ---- reports and dones (mld.cpp) ---- */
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

/* ---- queries (mld_query.cpp) ---- */
/* Sends an MLD query; 1 when it is not there to send. */
int vaskd_mld_membership_query(vaskd_interface_obj *ifp, const uint8_t *grp, const uint8_t *srcs, int n, int sflag,
                               int leave);
int vaskd_mld_leave_membership_query(vaskd_interface_obj *ifp, vaskd_group_obj *gp, const void *srcs, int n);
void vaskd_mld_timer_querier(void *ifp);
int vaskd_check_ipv6_dad_status(int ifindex);

/* ---- timers of the membership state (timers.cpp) ---- */
void vaskd_mld_timer_reporter(void *rep);
void vaskd_mld_timer_source(void *src);
void vaskd_mld_timer_group(void *gp);
void vaskd_mld_v1_bckcomp_tmr(void *gp);
void vaskd_mld_update_rep_timer(vaskd_rep_obj *rep);
void vaskd_mld_update_source_timer(vaskd_src_obj *src);
int vaskd_mld_admission_control(vaskd_group_obj *gp, int code, const vaskd_pkt_info *pkt, const void *src,
                                const void *rep);

/* ---- socket set-up of the ICMPv6 socket (proxy_init.cpp) ---- */
int vaskd_mld_init(void);
int vaskd_mld_proxy_init(void);
int vaskd_mld_snooping_init(void);

#endif
