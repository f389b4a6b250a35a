/* vaskd's IGMP engine: messages, reports and leaves, queries, timers and the raw socket. */
#ifndef VASKD_IGMP_H
#define VASKD_IGMP_H

#include "vaskd_channel.h"
#include "vaskd_ssm.h"
#include "vaskd_tree.h"

/* IGMP message types. */
enum {
  VASKD_IGMP_MEMBERSHIP_QUERY = 0x11,
  VASKD_IGMP_V1_MEMBERSHIP_REPORT = 0x12,
  VASKD_IGMP_V2_MEMBERSHIP_REPORT = 0x16,
  VASKD_IGMP_V2_LEAVE_GROUP = 0x17,
  VASKD_IGMP_V3_MEMBERSHIP_REPORT = 0x22,
};

/* ---- input (igmp_input.cpp) ---- */
int vaskd_igmp_process_input(vaskd_pkt_info *info, const uint8_t *pkt);

/* ---- reports and leaves (igmp.cpp) ---- */
int vaskd_igmp_is_valid_group(const uint8_t *grp);
int vaskd_igmp_getMulticastGroupType(const uint8_t *grp);
int vaskd_igmp_interface_membership_report_v12(vaskd_interface_obj *ifp, uint32_t src, const uint8_t *igmp,
                                               vaskd_pkt_info *pkt);
int vaskd_igmp_interface_membership_leave_v2(vaskd_interface_obj *ifp, uint32_t src, const uint8_t *igmp,
                                             vaskd_pkt_info *pkt);
int vaskd_igmp_interface_membership_report_v3(vaskd_interface_obj *ifp, uint32_t src, const uint8_t *igmp, int igmpLen,
                                              vaskd_pkt_info *pkt);
int vaskd_igmp_process_group_record(vaskd_interface_obj *ifp, uint32_t src, const uint8_t *igmp, vaskd_pkt_info *pkt,
                                    const uint8_t *record);

/* ---- queries (igmp_query.cpp) ---- */
int vaskd_igmp_membership_query(vaskd_interface_obj *ifp, const uint8_t *grp, const uint8_t *srcs, int n, int sflag,
                                int leave);
int vaskd_igmp_leave_membership_query(vaskd_interface_obj *ifp, vaskd_group_obj *gp, const void *srcs, int n);
void vaskd_igmp_timer_querier(void *ifp);
/* The query tick of both engines. */
void vaskd_process_query_timer(void *unused);

/* ---- timers of the membership state (timers.cpp) ---- */
void vaskd_igmp_timer_reporter(void *rep);
void vaskd_igmp_timer_source(void *src);
void vaskd_igmp_timer_group(void *gp);
void vaskd_igmp_v2_bckcomp_tmr(void *gp);
void vaskd_igmp_v1_bckcomp_tmr(void *gp);
void vaskd_igmp_update_rep_timer(vaskd_rep_obj *rep);
void vaskd_igmp_update_source_timer(vaskd_src_obj *src);
int vaskd_igmp_admission_control(vaskd_group_obj *gp, int code, const vaskd_pkt_info *pkt, const void *src,
                                 const void *rep);

/* ---- socket set-up of the raw socket (proxy_init.cpp) ---- */
int vaskd_igmp_init(void);
int vaskd_igmp_proxy_init(void);
int vaskd_igmp_snooping_init(void);

#endif
