// IPv4 kernel state: VIFs, forwarding-cache entries, upstream memberships and source filters
// (the walks both families share are in krnl_family.cpp; these are IPv4's calls).
#include "vaskd.h"
#include "vaskd_family.h"

#include "mroute.h"
#include "orv.h"

#include <netinet/in.h>
// after netinet/in.h, which keeps the kernel's copies of its structures out
#include <linux/mroute.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Builds the kernel's route for one source and group: parent is the VIF the traffic must arrive
// on, and oifs has one bit per output VIF. An empty oifs deletes the entry instead of adding it. A
// nonzero result means failure, with the reason left in errno for vaskd_krnl_chg_mfc to read.
int setMfc(const void *src, const void *grp, uint16_t parent, uint32_t oifs)
{
  mfcctl mc;
  memset(&mc, 0, sizeof(mc));
  memcpy(&mc.mfcc_origin, src, 4);
  memcpy(&mc.mfcc_mcastgrp, grp, 4);
  // A TTL threshold of 0 marks a VIF as no output, so the memset has already excluded every VIF
  // and the loop only adds the wanted ones. With oifs 0x0A, VIFs 1 and 3 get threshold 1. The mask
  // is 32 bits wide, which caps VASKD_MAX_VIFS at 32.
  for (int i = 0; i < VASKD_MAX_VIFS; i++)
    if (oifs & (1u << i))
      mc.mfcc_ttls[i] = 1;
  mc.mfcc_parent = parent;
  return mroute_setsockopt(router.igmp_sock, IPPROTO_IP, oifs ? MRT_ADD_MFC : MRT_DEL_MFC, &mc, sizeof(mc));
}

// The header takes 16 bytes and each source 4, so three sources need 28 bytes.
size_t filterSize(uint32_t n) { return IP_MSFILTER_SIZE(n); }

// Clears all size bytes, not just the header, because vaskd_krnl_update_ssm_filters reuses one
// buffer for every upstream interface. size must therefore not exceed what was allocated.
void filterHead(ip_msfilter *msf, size_t size, const vaskd_interface_obj *up, const uint8_t *grp, uint32_t n)
{
  memset(msf, 0, size);
  memcpy(&msf->imsf_multiaddr, grp, 4);
  memcpy(&msf->imsf_interface, &up->ipv4_addr, 4);
  msf->imsf_numsrc = n;
}

// Serves as a membership probe: the caller looks at the returned errno value, 0 on success, and
// ignores the filter read into buf. EADDRNOTAVAIL tells it that the group is not joined on this
// interface.
int getFilter(void *buf, size_t size, const vaskd_interface_obj *up, const uint8_t *grp, uint32_t n)
{
  filterHead((ip_msfilter *)buf, size, up, grp, n);
  socklen_t len = (socklen_t)size;
  return getsockopt(router.igmp_sock, IPPROTO_IP, IP_MSFILTER, buf, &len) != 0 ? errno : 0;
}

// The kernel finds the interface by its IPv4 address here, so ipv4_addr has to be current. A
// failure is only logged, since the caller gets no result.
void joinSource(const vaskd_interface_obj *up, const uint8_t *grp, const uint8_t *src)
{
  ip_mreq_source mrs;
  memset(&mrs, 0, sizeof(mrs));
  memcpy(&mrs.imr_multiaddr, grp, 4);
  memcpy(&mrs.imr_interface, &up->ipv4_addr, 4);
  memcpy(&mrs.imr_sourceaddr, src, 4);
  if (setsockopt(router.igmp_sock, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &mrs, sizeof(mrs)) != 0)
    orvLog_debug("IP_ADD_SOURCE_MEMBERSHIP err %d: %s\n", errno, strerror(errno));
}

void joinGroup(const vaskd_interface_obj *up, const uint8_t *grp)
{
  ip_mreq mr;
  memset(&mr, 0, sizeof(mr));
  memcpy(&mr.imr_multiaddr, grp, 4);
  memcpy(&mr.imr_interface, &up->ipv4_addr, 4);
  if (setsockopt(router.igmp_sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) != 0)
    orvLog_debug("IP_ADD_MEMBERSHIP err %d: %s\n", errno, strerror(errno));
}

// Replaces the whole source list of an existing membership in one call. EXCLUDE with no sources
// accepts any source, while INCLUDE with no sources ends the membership.
void setFilter(void *buf, size_t size, const vaskd_interface_obj *up, const uint8_t *grp, bool include, uint32_t n,
               const uint8_t *srcs)
{
  ip_msfilter *msf = (ip_msfilter *)buf;
  filterHead(msf, size, up, grp, n);
  msf->imsf_fmode = include ? MCAST_INCLUDE : MCAST_EXCLUDE;
  // srcs is packed, 4 bytes per address in network order, so source 2 starts at byte 8.
  for (uint32_t i = 0; i < n; i++)
    memcpy(&msf->imsf_slist[i], srcs + 4 * i, 4);
  // The length passed covers exactly n sources; the buffer may be larger, as it has room for one
  // source even when n is 0.
  if (setsockopt(router.igmp_sock, IPPROTO_IP, IP_MSFILTER, msf, IP_MSFILTER_SIZE(n)) != 0)
    orvLog_debug("setsockopt IP_MSFILTER err %d: %s\n", errno, strerror(errno));
}

void dropGroup(const vaskd_interface_obj *up, const uint8_t *grp)
{
  // By index as well as address: once the WAN lost its lease the address names no
  // interface, and the membership would stay for good.
  ip_mreqn mr;
  memset(&mr, 0, sizeof(mr));
  memcpy(&mr.imr_multiaddr, grp, 4);
  memcpy(&mr.imr_address, &up->ipv4_addr, 4);
  // Linux goes by the index when it is nonzero and then does not need the address to find the
  // membership.
  mr.imr_ifindex = up->ifindex;
  if (setsockopt(router.igmp_sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mr, sizeof(mr)) != 0)
    orvLog_debug("err - IP_DROP_MEMBERSHIP");
}

}  // namespace

// The initialisers are positional and must follow the field order of vaskd_krnl_family. The 4 is
// the address length, and vif_index is the member through which the shared walks read an
// interface's slot.
const vaskd_krnl_family vaskd_igmp_krnl_family = {
    VASKD_PROTO_IGMP,
    4,
    VASKD_IGMP_PROXY_ENABLE,
    &vaskd_interface_obj::vif_index,
    "Not enough memory to reserve for filter.\n",
    setMfc,
    "setsockopt- MRT_ADD_MFC with err %d: %s\n",
    "setsockopt- MRT_DEL_MFC with err %d: %s\n",
    filterSize,
    getFilter,
    joinSource,
    joinGroup,
    setFilter,
    dropGroup,
};

int vaskd_is_valid_addr(int proto, const void *grp)
{
  if (grp == nullptr)
    return 0;
  const uint8_t *g = (const uint8_t *)grp;
  if (proto == VASKD_PROTO_MLD)
    return g[0] == 0xFF;
  // The daemon's own and the routers' link-local groups are never proxied.
  static const uint8_t reserved[][4] = {{224, 0, 0, 1},
                                        {224, 0, 0, 2},
                                        {224, 0, 0, 4},
                                        {224, 0, 0, 9},
                                        {224, 0, 0, 22}};
  for (const auto &r : reserved)
    if (memcmp(g, r, 4) == 0)
      return 0;
  return 1;
}

// The entry is worked out again from the current group lists, so a caller must update those before
// calling. A null or all-zero src means any source.
int vaskd_igmp_krnl_proxy_chg_mfc(const void *src, const void *grp)
{
  return vaskd_krnl_chg_mfc(vaskd_igmp_krnl_family, src, grp);
}

namespace {

// Adds or deletes VIF vif on the interface's address.
int vifCall(bool add, const vaskd_interface_obj *ifp, uint16_t vif)
{
  vifctl vc;
  memset(&vc, 0, sizeof(vc));
  vc.vifc_vifi = vif;
  memcpy(&vc.vifc_lcl_addr, &ifp->ipv4_addr, 4);
  // Linux expects the full vifctl for the delete as well, which is why both directions share one
  // structure.
  if (mroute_setsockopt(router.igmp_sock, IPPROTO_IP, add ? MRT_ADD_VIF : MRT_DEL_VIF, &vc, sizeof(vc)) != 0) {
    // Saved at once, because the logging that follows may overwrite errno.
    int e = errno;
    if (add)
      orvLog_debug("setsockopt - MRT_ADD_VIF %x: %d, with err %d: %s", ifp->ifindex, vif, e, strerror(e));
    else
      orvLog_debug("setsockopt - MRT_DEL_VIF %x: %d, with err %d: %s", ifp->ifindex, vif, e, strerror(e));
    return e;
  }
  return 0;
}

}  // namespace

// *vif is both input and output: a value below VASKD_MAX_VIFS is kept as the slot, anything else
// is replaced by a free one. With no slot free the result is 0, as on success, and *vif stays out
// of range.
int vaskd_igmp_krnl_proxy_add_vif(vaskd_interface_obj *ifp, uint16_t *vif)
{
  VASKD_CHECK(ifp != NULL, 0);
  if (vif == nullptr)
    return 0;
  if (!vaskd_krnl_take_slot(&router.vif_bitmap, vif, "ERROR: Can't add mutlicast interface : Exceeds limit"))
    return 0;
  return vifCall(true, ifp, *vif);
}

int vaskd_igmp_krnl_proxy_del_vif(vaskd_interface_obj *ifp, uint16_t vif)
{
  VASKD_CHECK(ifp != NULL, 0);
  // An interface that holds no slot ends here, which also keeps the shift below within the mask.
  if (vif >= VASKD_MAX_VIFS)
    return 0;
  // Frees the slot for the next interface: with bitmap 0x07, deleting VIF 2 leaves 0x03. The
  // caller's own copy of the index is not changed.
  router.vif_bitmap &= ~(1u << vif);
  return vifCall(false, ifp, vif);
}

// ifp has no effect, because the shared walk covers all routed upstream interfaces that have the
// IGMP proxy flag.
int vaskd_igmp_krnl_update_ssm_filters(vaskd_interface_obj *ifp, vaskd_group_obj *gp, void *filter,
                                       const vaskd_pkt_info *pkt)
{
  (void)ifp;
  return vaskd_krnl_update_ssm_filters<vaskd_igmp_upstream_filter>(vaskd_igmp_krnl_family, gp, filter, pkt);
}

int vaskd_igmp_krnl_drop_membership(vaskd_interface_obj *ifp, vaskd_group_obj *gp)
{
  return vaskd_krnl_drop_membership(vaskd_igmp_krnl_family, ifp, gp);
}
