// IPv6 kernel state: MIFs, forwarding-cache entries, upstream memberships and source filters
// (the walks both families share are in krnl_family.cpp; these are IPv6's calls).
#include "vaskd.h"
#include "vaskd_family.h"

#include "mroute.h"
#include "orv.h"

#include <netinet/in.h>
// after netinet/in.h, which keeps the kernel's copies of its structures out
#include <linux/mroute6.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// A null addr gives the unspecified address. Port, flow and scope stay zero, so the interface has
// to be named separately in each request.
void toSockaddr(sockaddr_in6 *sa, const void *addr)
{
  memset(sa, 0, sizeof(*sa));
  sa->sin6_family = AF_INET6;
  if (addr != nullptr)
    memcpy(&sa->sin6_addr, addr, 16);
}

// The protocol-independent group requests carry sockaddr_storage, which is larger than
// sockaddr_in6; the first memset clears the part that toSockaddr does not reach.
void toStorage(sockaddr_storage *ss, const void *addr)
{
  memset(ss, 0, sizeof(*ss));
  toSockaddr((sockaddr_in6 *)ss, addr);
}

// IPv6 marks outputs in an interface set instead of by TTL thresholds: oifs 0x05 sets MIFs 0 and
// 2. Without outputs the entry is deleted. As in IPv4, a nonzero result leaves the reason in
// errno.
int setMfc(const void *src, const void *grp, uint16_t parent, uint32_t oifs)
{
  mf6cctl mc;
  memset(&mc, 0, sizeof(mc));
  toSockaddr(&mc.mf6cc_origin, src);
  toSockaddr(&mc.mf6cc_mcastgrp, grp);
  for (int i = 0; i < VASKD_MAX_VIFS; i++)
    if (oifs & (1u << i))
      IF_SET(i, &mc.mf6cc_ifset);
  mc.mf6cc_parent = parent;
  return mroute_setsockopt(router.icmpv6_sock, IPPROTO_IPV6, oifs ? MRT6_ADD_MFC : MRT6_DEL_MFC, &mc, sizeof(mc));
}

// Each source takes a whole sockaddr_storage of 128 bytes, so three need 384 bytes on top of the
// header.
size_t filterSize(uint32_t n) { return GROUP_FILTER_SIZE(n); }

// The interface is named by index, so unlike IPv4 no address on it is needed. All size bytes are
// cleared because the buffer is shared by successive upstream interfaces.
void filterHead(group_filter *gf, size_t size, const vaskd_interface_obj *up, const uint8_t *grp, uint32_t n)
{
  memset(gf, 0, size);
  gf->gf_interface = up->ifindex;
  toStorage(&gf->gf_group, grp);
  gf->gf_numsrc = n;
}

// Returns 0 or the errno value, which the shared walk uses to tell a missing membership from a
// real error.
int getFilter(void *buf, size_t size, const vaskd_interface_obj *up, const uint8_t *grp, uint32_t n)
{
  filterHead((group_filter *)buf, size, up, grp, n);
  socklen_t len = (socklen_t)size;
  return getsockopt(router.icmpv6_sock, IPPROTO_IPV6, MCAST_MSFILTER, buf, &len) != 0 ? errno : 0;
}

// Joins for a single source; vaskd_krnl_update_ssm_filters passes the first of the list and sets
// the rest with setFilter.
void joinSource(const vaskd_interface_obj *up, const uint8_t *grp, const uint8_t *src)
{
  group_source_req gsr;
  memset(&gsr, 0, sizeof(gsr));
  gsr.gsr_interface = up->ifindex;
  toStorage(&gsr.gsr_group, grp);
  toStorage(&gsr.gsr_source, src);
  if (setsockopt(router.icmpv6_sock, IPPROTO_IPV6, MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr)) != 0)
    orvLog_debug("MCAST_JOIN_SOURCE_GROUP err %d: %s\n", errno, strerror(errno));
}

// An any-source join or drop of grp on up.
bool membership(const vaskd_interface_obj *up, const uint8_t *grp, int name)
{
  ipv6_mreq mr;
  memset(&mr, 0, sizeof(mr));
  memcpy(&mr.ipv6mr_multiaddr, grp, 16);
  mr.ipv6mr_interface = up->ifindex;
  // errno is left as it is, so that joinGroup can log the reason.
  return setsockopt(router.icmpv6_sock, IPPROTO_IPV6, name, &mr, sizeof(mr)) == 0;
}

void joinGroup(const vaskd_interface_obj *up, const uint8_t *grp)
{
  if (!membership(up, grp, IPV6_ADD_MEMBERSHIP))
    orvLog_debug("IPV6_ADD_MEMBERSHIP err %d: %s\n", errno, strerror(errno));
}

// Overwrites the filter of a group that is already joined, so the shared walk joins first where
// needed.
void setFilter(void *buf, size_t size, const vaskd_interface_obj *up, const uint8_t *grp, bool include, uint32_t n,
               const uint8_t *srcs)
{
  group_filter *gf = (group_filter *)buf;
  filterHead(gf, size, up, grp, n);
  gf->gf_fmode = include ? MCAST_INCLUDE : MCAST_EXCLUDE;
  // The input has 16 bytes per source and the kernel's list 128, so each address is converted
  // singly; source 2 is read from offset 32.
  for (uint32_t i = 0; i < n; i++)
    toStorage(&gf->gf_slist[i], srcs + 16 * i);
  if (setsockopt(router.icmpv6_sock, IPPROTO_IPV6, MCAST_MSFILTER, gf, GROUP_FILTER_SIZE(n)) != 0)
    orvLog_debug("setsockopt MCAST_MSFILTER err %d: %s\n", errno, strerror(errno));
}

void dropGroup(const vaskd_interface_obj *up, const uint8_t *grp)
{
  if (!membership(up, grp, IPV6_DROP_MEMBERSHIP))
    orvLog_debug("err - IPV6_DROP_MEMBERSHIP");
}

}  // namespace

// Must match the field order of vaskd_krnl_family, with the text for a failed add before that for
// a failed delete. mif_index keeps the IPv6 slots apart from the IPv4 ones.
const vaskd_krnl_family vaskd_mld_krnl_family = {
    VASKD_PROTO_MLD,
    16,
    VASKD_MLD_PROXY_ENABLE,
    &vaskd_interface_obj::mif_index,
    "Not enough memory to reserve for group filter.\n",
    setMfc,
    "setsockopt- MRT6_ADD_MFC with err %d: %s\n",
    "setsockopt- MRT6_DEL_MFC with err %d: %s\n",
    filterSize,
    getFilter,
    joinSource,
    joinGroup,
    setFilter,
    dropGroup,
};

int vaskd_mld_krnl_proxy_chg_mfc(const void *src, const void *grp)
{
  return vaskd_krnl_chg_mfc(vaskd_mld_krnl_family, src, grp);
}

namespace {

// Adds or deletes MIF mif on the interface ifindex.
int mifCall(bool add, uint16_t ifindex, uint16_t mif)
{
  mif6ctl mc;
  memset(&mc, 0, sizeof(mc));
  mc.mif6c_mifi = mif;
  mc.mif6c_pifi = ifindex;
  // For the delete Linux reads only a MIF number from the option. mif6c_mifi is the first member
  // of mif6ctl, so the same structure serves both calls.
  if (mroute_setsockopt(router.icmpv6_sock, IPPROTO_IPV6, add ? MRT6_ADD_MIF : MRT6_DEL_MIF, &mc, sizeof(mc)) != 0) {
    // Kept in a local, because it is returned after the logging.
    int e = errno;
    if (add)
      orvLog_debug("setsockopt - MRT6_ADD_MIF with err %d: %s", e, strerror(e));
    else
      orvLog_debug("setsockopt - MRT6_DEL_MIF with err %d: %s", e, strerror(e));
    return e;
  }
  return 0;
}

}  // namespace

// Keeps a *mif that is already in range and otherwise stores the slot it takes. A result of 0 also
// covers a null mif and a full bitmap; in the latter case *mif stays out of range.
int vaskd_mld_krnl_proxy_add_mif(uint16_t ifindex, uint16_t *mif)
{
  if (mif == nullptr)
    return 0;
  if (!vaskd_krnl_take_slot(&router.mif_bitmap, mif, "ERROR: Can't add IPV6 mutlicast interface : Excceds limit"))
    return 0;
  return mifCall(true, ifindex, *mif);
}

int vaskd_mld_krnl_proxy_del_mif(uint16_t ifindex, uint16_t mif)
{
  if (mif >= VASKD_MAX_VIFS)
    return 0;
  // Released before the kernel call and whatever its result: deleting MIF 3 turns 0x0F into 0x07.
  router.mif_bitmap &= ~(1u << mif);
  return mifCall(false, ifindex, mif);
}

// ifp is ignored here too: the group's filter goes to all routed upstream interfaces with the MLD
// proxy flag.
int vaskd_mld_krnl_update_ssm_filters(vaskd_interface_obj *ifp, vaskd_group_obj *gp, void *filter,
                                      const vaskd_pkt_info *pkt)
{
  (void)ifp;
  return vaskd_krnl_update_ssm_filters<vaskd_mld_upstream_filter>(vaskd_mld_krnl_family, gp, filter, pkt);
}

// A null ifp drops the group on all routed upstreams unless another bridge still has it; otherwise
// only the given interface is affected.
int vaskd_mld_krnl_drop_membership(vaskd_interface_obj *ifp, vaskd_group_obj *gp)
{
  return vaskd_krnl_drop_membership(vaskd_mld_krnl_family, ifp, gp);
}
