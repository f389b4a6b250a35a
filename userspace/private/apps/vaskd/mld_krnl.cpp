// IPv6 kernel state: MIFs, forwarding-cache entries, upstream memberships and source filters.
#include "vaskd.h"

#include "mroute.h"
#include "orv.h"

#include <netinet/in.h>
// after netinet/in.h, which keeps the kernel's copies of its structures out
#include <linux/mroute6.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Turns the daemon's IPv6 multicast state into options on router.icmpv6_sock. An interface first
// needs a MIF number from router.mif_bitmap, because forwarding entries name interfaces by that
// number and pass over those without one. A forwarding entry is worked out afresh from the
// downstream group records on each call, so a caller changes those records first and calls
// afterwards. Source filters and memberships on the upstream interfaces are separate socket state,
// set and dropped by their own calls.
bool isZero16(const void *a)
{
  static const uint8_t zero[16] = {};
  return a == nullptr || memcmp(a, zero, 16) == 0;
}

bool upstreamRouted(const vaskd_interface_obj *ifp)
{
  return ifp->direction == VASKD_DIR_UPSTREAM && (ifp->mode & VASKD_MODE_ROUTED);
}

// A null address leaves the address part at ::, with the family still set.
void toSockaddr(sockaddr_in6 *sa, const void *addr)
{
  memset(sa, 0, sizeof(*sa));
  sa->sin6_family = AF_INET6;
  if (addr != nullptr)
    memcpy(&sa->sin6_addr, addr, 16);
}

// The group and source requests carry the larger sockaddr_storage, so the whole of it is cleared
// before the IPv6 address is written at its start.
void toStorage(sockaddr_storage *ss, const void *addr)
{
  memset(ss, 0, sizeof(*ss));
  toSockaddr((sockaddr_in6 *)ss, addr);
}

}  // namespace

// Recomputes the forwarding entry of one source and group instead of adjusting it. With downstream
// MIFs 1 and 3 wanting the pair, bits 1 and 3 are set and the entry is added; with none wanting
// it, the same key is deleted. A null or zero source stands for any source. The first refused
// option ends the call with its errno.
int vaskd_mld_krnl_proxy_chg_mfc(const void *src, const void *grp)
{
  if (grp == nullptr) {
    orvLog_debug("Group not specified\n");
    return 1;
  }
  static const uint8_t any[16] = {};
  const void *key = isZero16(src) ? any : src;
  // The any-source entry is looked up in exclude mode under the zero address, a real source in
  // include mode under its own, so both forms share the loop below.
  int mode = isZero16(src) ? VASKD_FILTER_EXCLUDE : VASKD_FILTER_INCLUDE;
  mf6cctl mc;
  memset(&mc, 0, sizeof(mc));
  toSockaddr(&mc.mf6cc_origin, key);
  toSockaddr(&mc.mf6cc_mcastgrp, grp);
  bool wanted = false;
  for (vaskd_interface_obj *ifp = router.interfaces; ifp; ifp = ifp->next) {
    // The MIF number is tested before IF_SET uses it as a bit position; a value from
    // VASKD_MAX_VIFS up means that no MIF is assigned.
    if (ifp->direction != VASKD_DIR_DOWNSTREAM || !(ifp->mode & VASKD_MODE_ROUTED) || ifp->mif_index >= VASKD_MAX_VIFS)
      continue;
    vaskd_group_obj *gp = vaskd_interface_group_lookup(VASKD_PROTO_MLD, ifp, grp);
    if (gp != nullptr && vaskd_group_src_lookup(VASKD_PROTO_MLD, gp, key, mode) != nullptr) {
      IF_SET(ifp->mif_index, &mc.mf6cc_ifset);
      wanted = true;
    }
  }
  for (vaskd_interface_obj *ifp = router.interfaces; ifp; ifp = ifp->next) {
    if (!upstreamRouted(ifp) || ifp->mif_index >= VASKD_MAX_VIFS)
      continue;
    // Origin, group and output set are the same for each upstream interface; just the parent
    // changes between calls.
    mc.mf6cc_parent = ifp->mif_index;
    if (mroute_setsockopt(router.icmpv6_sock, IPPROTO_IPV6, wanted ? MRT6_ADD_MFC : MRT6_DEL_MFC, &mc, sizeof(mc)) !=
        0) {
      // errno is copied before logging, since the logging call may change it.
      int e = errno;
      if (wanted)
        orvLog_debug("setsockopt- MRT6_ADD_MFC with err %d: %s\n", e, strerror(e));
      else
        orvLog_debug("setsockopt- MRT6_DEL_MFC with err %d: %s\n", e, strerror(e));
      return e;
    }
  }
  return 0;
}

// The number behind mif is both input and output: from VASKD_MAX_VIFS up it asks for a free slot,
// below that the slot is already owned and is registered again. If the kernel refuses, the slot
// stays assigned and the errno is returned, so a later call tries again with the same number.
int vaskd_mld_krnl_proxy_add_mif(uint16_t ifindex, uint16_t *mif)
{
  if (mif == nullptr)
    return 0;
  if (*mif >= VASKD_MAX_VIFS) {
    int free = -1;
    for (int i = 0; i < VASKD_MAX_VIFS; i++) {
      // Takes the lowest clear bit: with bits 0, 1 and 3 set, the new MIF is 2. The shift is valid
      // only while VASKD_MAX_VIFS is at most 32.
      if (!(router.mif_bitmap & (1u << i))) {
        free = i;
        break;
      }
    }
    if (free < 0) {
      printf("ERROR: Can't add IPV6 mutlicast interface : Excceds limit");
      fflush(stdout);
      return 0;
    }
    router.mif_bitmap |= 1u << free;
    *mif = (uint16_t)free;
  }
  mif6ctl mc;
  memset(&mc, 0, sizeof(mc));
  mc.mif6c_mifi = *mif;
  mc.mif6c_flags = 0;
  mc.vifc_threshold = 0;
  mc.mif6c_pifi = ifindex;
  mc.vifc_rate_limit = 0;
  if (mroute_setsockopt(router.icmpv6_sock, IPPROTO_IPV6, MRT6_ADD_MIF, &mc, sizeof(mc)) != 0) {
    int e = errno;
    orvLog_debug("setsockopt - MRT6_ADD_MIF with err %d: %s", e, strerror(e));
    return e;
  }
  return 0;
}

// The number comes by value, so the caller must reset its own copy: the add call takes a number
// below VASKD_MAX_VIFS as owned and does not mark its bit again. The bit is cleared even when the
// kernel then refuses the removal.
int vaskd_mld_krnl_proxy_del_mif(uint16_t ifindex, uint16_t mif)
{
  if (mif >= VASKD_MAX_VIFS)
    return 0;
  router.mif_bitmap &= ~(1u << mif);
  mif6ctl mc;
  memset(&mc, 0, sizeof(mc));
  mc.mif6c_mifi = mif;
  mc.mif6c_pifi = ifindex;
  if (mroute_setsockopt(router.icmpv6_sock, IPPROTO_IPV6, MRT6_DEL_MIF, &mc, sizeof(mc)) != 0) {
    int e = errno;
    orvLog_debug("setsockopt - MRT6_DEL_MIF with err %d: %s", e, strerror(e));
    return e;
  }
  return 0;
}

// Brings the socket's filter for one group into line with the wanted one on each routed upstream
// interface with MLD proxying. Reading the present filter shows whether the socket is a member at
// all, as a filter can only be set on an existing membership.
int vaskd_mld_krnl_update_ssm_filters(vaskd_interface_obj *ifp, vaskd_group_obj *gp, void *filter,
                                      const vaskd_pkt_info *pkt)
{
  (void)ifp;
  const vaskd_mld_upstream_filter *f = (const vaskd_mld_upstream_filter *)filter;
  if (f == nullptr || gp == nullptr || pkt == nullptr) {
    orvLog_debug("invalid pointer.\n");
    return 0;
  }
  if (f->filter_mode >= 2) {
    orvLog_debug("Wrong filter mode.\n");
    return 1;
  }
  uint32_t n = f->num_srcs > VASKD_MAX_UPSTREAM_SRCS ? VASKD_MAX_UPSTREAM_SRCS : f->num_srcs;
  // Room for at least one source is reserved even when the list is empty.
  socklen_t size = GROUP_FILTER_SIZE(n > 0 ? n : 1);
  group_filter *gf = (group_filter *)calloc(1, size);
  if (gf == nullptr) {
    orvLog_error("Not enough memory to reserve for group filter.\n");
    return 1;
  }
  for (vaskd_interface_obj *up = router.interfaces; up; up = up->next) {
    if (!upstreamRouted(up) || !(up->proto_flags & VASKD_MLD_PROXY_ENABLE))
      continue;
    memset(gf, 0, size);
    gf->gf_interface = up->ifindex;
    toStorage(&gf->gf_group, f->group);
    gf->gf_numsrc = n;
    socklen_t len = size;
    if (getsockopt(router.icmpv6_sock, IPPROTO_IPV6, MCAST_MSFILTER, gf, &len) != 0) {
      int e = errno;
      // This error alone means that the socket has not joined the group here. Any other one ends
      // the call, leaving the remaining upstream interfaces as they were.
      if (e != EADDRNOTAVAIL) {
        orvLog_error("getsockopt MCAST_MSFILTER err %d: %s\n", e, strerror(e));
        free(gf);
        return 1;
      }
      // Not a member yet: join first, then the full filter replaces what the join set.
      if (f->filter_mode == VASKD_FILTER_INCLUDE) {
        // Include mode with no sources asks for nothing, so a non-member has nothing to join.
        if (n == 0)
          continue;
        group_source_req gsr;
        memset(&gsr, 0, sizeof(gsr));
        gsr.gsr_interface = up->ifindex;
        toStorage(&gsr.gsr_group, f->group);
        // Joining with the first source creates an include-mode membership. With one source that
        // is already the whole filter; with three, the filter set below brings in the other two.
        toStorage(&gsr.gsr_source, f->srcs[0]);
        if (setsockopt(router.icmpv6_sock, IPPROTO_IPV6, MCAST_JOIN_SOURCE_GROUP, &gsr, sizeof(gsr)) != 0)
          orvLog_debug("MCAST_JOIN_SOURCE_GROUP err %d: %s\n", errno, strerror(errno));
        if (n == 1)
          continue;
      } else {
        ipv6_mreq mr;
        memset(&mr, 0, sizeof(mr));
        memcpy(&mr.ipv6mr_multiaddr, f->group, 16);
        mr.ipv6mr_interface = up->ifindex;
        if (setsockopt(router.icmpv6_sock, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mr, sizeof(mr)) != 0)
          orvLog_debug("IPV6_ADD_MEMBERSHIP err %d: %s\n", errno, strerror(errno));
        // A plain join accepts all sources, which is just what exclude mode with an empty list
        // means.
        if (n == 0)
          continue;
      }
    }
    // The read above may have overwritten the buffer, so it is built again from the start.
    memset(gf, 0, size);
    gf->gf_interface = up->ifindex;
    toStorage(&gf->gf_group, f->group);
    gf->gf_fmode = f->filter_mode == VASKD_FILTER_INCLUDE ? MCAST_INCLUDE : MCAST_EXCLUDE;
    gf->gf_numsrc = n;
    for (uint32_t i = 0; i < n; i++)
      toStorage(&gf->gf_slist[i], f->srcs[i]);
    // The length passed covers exactly n sources, not the reserved size. For a present member,
    // include mode with n at 0 reaches this call, and Linux then leaves the group.
    if (setsockopt(router.icmpv6_sock, IPPROTO_IPV6, MCAST_MSFILTER, gf, GROUP_FILTER_SIZE(n)) != 0)
      orvLog_debug("setsockopt MCAST_MSFILTER err %d: %s\n", errno, strerror(errno));
  }
  free(gf);
  return 0;
}

// With an interface given, leaves the group there without asking whether a bridge still wants it.
// With a null one, leaves on all routed upstream interfaces, but only if no other downstream
// interface has the group. The group's own interface is left out of that search, so its record may
// still exist during the call.
int vaskd_mld_krnl_drop_membership(vaskd_interface_obj *ifp, vaskd_group_obj *gp)
{
  if (gp == nullptr)
    return 1;
  if (ifp == nullptr) {
    // Another bridge still wants the group: the upstream membership stays.
    for (vaskd_interface_obj *d = router.interfaces; d; d = d->next)
      if (d->direction == VASKD_DIR_DOWNSTREAM && d != gp->ifp &&
          vaskd_interface_group_lookup(VASKD_PROTO_MLD, d, gp->addr) != nullptr)
        return 0;
  }
  for (vaskd_interface_obj *up = router.interfaces; up; up = up->next) {
    if (!upstreamRouted(up) || (ifp != nullptr && up != ifp))
      continue;
    if (!vaskd_is_valid_addr(VASKD_PROTO_MLD, gp->addr))
      continue;
    ipv6_mreq mr;
    memset(&mr, 0, sizeof(mr));
    memcpy(&mr.ipv6mr_multiaddr, gp->addr, 16);
    mr.ipv6mr_interface = up->ifindex;
    if (setsockopt(router.icmpv6_sock, IPPROTO_IPV6, IPV6_DROP_MEMBERSHIP, &mr, sizeof(mr)) != 0)
      orvLog_debug("err - IPV6_DROP_MEMBERSHIP");
  }
  return 0;
}
