/* vaskd's kernel state: VIFs and MIFs, forwarding-cache entries, upstream memberships and source
 * filters, and the raw sockets they are set through. */
#ifndef VASKD_KERNEL_H
#define VASKD_KERNEL_H

#include "vaskd_channel.h"
#include "vaskd_tree.h"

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

#endif
