/* vaskd's source filters: group records turned into INCLUDE/EXCLUDE state, and the upstream
 * filter that follows from it. */
#ifndef VASKD_SSM_H
#define VASKD_SSM_H

#include "vaskd_channel.h"
#include "vaskd_tree.h"

/* What a group is, or what a report asks it to be. */
#define VASKD_GROUP_ASM 0
#define VASKD_GROUP_SSM 1
#define VASKD_GROUP_EITHER 2
#define VASKD_GROUP_UNK 3

/* Group record types, the same for IGMPv3 and MLDv2. */
enum {
  VASKD_MODE_IS_INCLUDE = 1,
  VASKD_MODE_IS_EXCLUDE = 2,
  VASKD_CHANGE_TO_INCLUDE = 3,
  VASKD_CHANGE_TO_EXCLUDE = 4,
  VASKD_ALLOW_NEW_SOURCES = 5,
  VASKD_BLOCK_OLD_SOURCES = 6,
};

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

#endif
