// IPv4 kernel state: VIFs, forwarding-cache entries, upstream memberships and source filters.
#include "vaskd.h"

#include "mroute.h"
#include "orv.h"

#include <netinet/in.h>
// after netinet/in.h, which keeps the kernel's copies of its structures out
#include <linux/mroute.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Keeps the kernel's IPv4 multicast state in step with the daemon's interface and group tree,
// using the one socket router.igmp_sock. VIF numbers come from router.vif_bitmap, and forwarding
// entries name interfaces by those numbers, so an interface needs its VIF before it can take part
// in an entry. Forwarding entries are rebuilt from the groups found on routed bridges, while
// memberships and source filters are set on routed upstream interfaces. A null address counts as
// the zero address here.
bool isZero4(const void *a)
{
  static const uint8_t zero[4] = {0, 0, 0, 0};
  return a == nullptr || memcmp(a, zero, 4) == 0;
}

bool downstreamRouted(const vaskd_interface_obj *ifp)
{
  return ifp->direction == VASKD_DIR_DOWNSTREAM && (ifp->mode & VASKD_MODE_ROUTED);
}

bool upstreamRouted(const vaskd_interface_obj *ifp)
{
  return ifp->direction == VASKD_DIR_UPSTREAM && (ifp->mode & VASKD_MODE_ROUTED);
}

}  // namespace

// Null gives 0. MLD groups are judged by their first byte alone; for IPv4 a listed address gives 0
// and the rest give 1, so the result does not say that an IPv4 address is multicast.
int vaskd_is_valid_addr(int proto, const void *grp)
{
  if (grp == nullptr)
    return 0;
  const uint8_t *g = (const uint8_t *)grp;
  if (proto == VASKD_PROTO_MLD)
    return g[0] == 0xFF;
  // The daemon's own and the routers' link-local groups are never proxied.
  static const uint8_t reserved[][4] = {{224, 0, 0, 1}, {224, 0, 0, 2}, {224, 0, 0, 4}, {224, 0, 0, 9}, {224, 0, 0, 22}};
  for (const auto &r : reserved)
    if (memcmp(g, r, 4) == 0)
      return 0;
  return 1;
}

// Recomputes one entry from the current tree, so call it after the group or source change. A null
// or zero source selects the any-source entry, looked up in EXCLUDE mode; a real source is looked
// up in INCLUDE mode. If no routed bridge holds a match, the entry is deleted instead of added.
// The first kernel error ends the loop and is returned as an errno value.
int vaskd_igmp_krnl_proxy_chg_mfc(const void *src, const void *grp)
{
  if (grp == nullptr) {
    orvLog_debug("Group not specified\n");
    return 1;
  }
  static const uint8_t any[4] = {0, 0, 0, 0};
  const void *key = isZero4(src) ? any : src;
  int mode = isZero4(src) ? VASKD_FILTER_EXCLUDE : VASKD_FILTER_INCLUDE;
  mfcctl mc;
  memset(&mc, 0, sizeof(mc));
  memcpy(&mc.mfcc_origin, key, 4);
  memcpy(&mc.mfcc_mcastgrp, grp, 4);
  bool wanted = false;
  for (vaskd_interface_obj *ifp = router.interfaces; ifp; ifp = ifp->next) {
    if (!downstreamRouted(ifp) || ifp->vif_index >= VASKD_MAX_VIFS)
      continue;
    vaskd_group_obj *gp = vaskd_interface_group_lookup(VASKD_PROTO_IGMP, ifp, grp);
    if (gp != nullptr && vaskd_group_src_lookup(VASKD_PROTO_IGMP, gp, key, mode) != nullptr) {
      // A nonzero threshold makes the kernel forward to that VIF. With a match on VIF 2 alone,
      // slot 2 holds 1 and the zeroed slots get no traffic.
      mc.mfcc_ttls[ifp->vif_index] = 1;
      wanted = true;
    }
  }
  // This needs its own pass, since the threshold table must be complete before it is handed to the
  // kernel.
  for (vaskd_interface_obj *ifp = router.interfaces; ifp; ifp = ifp->next) {
    if (!upstreamRouted(ifp) || ifp->vif_index >= VASKD_MAX_VIFS)
      continue;
    mc.mfcc_parent = ifp->vif_index;
    if (mroute_setsockopt(router.igmp_sock, IPPROTO_IP, wanted ? MRT_ADD_MFC : MRT_DEL_MFC, &mc, sizeof(mc)) != 0) {
      // Saved at once, because the logging and strerror calls may change errno.
      int e = errno;
      if (wanted)
        orvLog_debug("setsockopt- MRT_ADD_MFC with err %d: %s\n", e, strerror(e));
      else
        orvLog_debug("setsockopt- MRT_DEL_MFC with err %d: %s\n", e, strerror(e));
      return e;
    }
  }
  return 0;
}

int vaskd_igmp_krnl_proxy_add_vif(vaskd_interface_obj *ifp, uint16_t *vif)
{
  VASKD_CHECK(ifp != NULL, 0);
  if (vif == nullptr)
    return 0;
  // An index at or above VASKD_MAX_VIFS means no number is held yet, and the lowest clear bit is
  // taken: with bits 0, 1 and 3 set, that is 2. A valid index is reused as it is.
  if (*vif >= VASKD_MAX_VIFS) {
    int free = -1;
    for (int i = 0; i < VASKD_MAX_VIFS; i++) {
      if (!(router.vif_bitmap & (1u << i))) {
        free = i;
        break;
      }
    }
    if (free < 0) {
      printf("ERROR: Can't add mutlicast interface : Exceeds limit");
      fflush(stdout);
      return 0;
    }
    router.vif_bitmap |= 1u << free;
    *vif = (uint16_t)free;
  }
  vifctl vc;
  memset(&vc, 0, sizeof(vc));
  vc.vifc_vifi = *vif;
  vc.vifc_flags = 0;
  vc.vifc_threshold = 0;
  vc.vifc_rate_limit = 0;
  memcpy(&vc.vifc_lcl_addr, &ifp->ipv4_addr, 4);
  // The number is already stored and marked by now, so after a refusal the next call tries the
  // same number again.
  if (mroute_setsockopt(router.igmp_sock, IPPROTO_IP, MRT_ADD_VIF, &vc, sizeof(vc)) != 0) {
    int e = errno;
    orvLog_debug("setsockopt - MRT_ADD_VIF %x: %d, with err %d: %s", ifp->ifindex, *vif, e, strerror(e));
    return e;
  }
  return 0;
}

// Frees the number before asking the kernel, so it can be handed out again even if the kernel
// refuses. The index comes by value and the record keeps its old one, which the caller must not
// use afterwards.
int vaskd_igmp_krnl_proxy_del_vif(vaskd_interface_obj *ifp, uint16_t vif)
{
  VASKD_CHECK(ifp != NULL, 0);
  if (vif >= VASKD_MAX_VIFS)
    return 0;
  router.vif_bitmap &= ~(1u << vif);
  vifctl vc;
  memset(&vc, 0, sizeof(vc));
  vc.vifc_vifi = vif;
  memcpy(&vc.vifc_lcl_addr, &ifp->ipv4_addr, 4);
  if (mroute_setsockopt(router.igmp_sock, IPPROTO_IP, MRT_DEL_VIF, &vc, sizeof(vc)) != 0) {
    int e = errno;
    orvLog_debug("setsockopt - MRT_DEL_VIF %x: %d, with err %d: %s", ifp->ifindex, vif, e, strerror(e));
    return e;
  }
  return 0;
}

int vaskd_igmp_krnl_update_ssm_filters(vaskd_interface_obj *ifp, vaskd_group_obj *gp, void *filter,
                                       const vaskd_pkt_info *pkt)
{
  (void)ifp;
  const vaskd_igmp_upstream_filter *f = (const vaskd_igmp_upstream_filter *)filter;
  if (f == nullptr || gp == nullptr || pkt == nullptr) {
    orvLog_debug("invalid pointer.\n");
    return 0;
  }
  if (f->filter_mode >= 2) {
    orvLog_debug("Wrong filter mode.\n");
    return 1;
  }
  uint32_t n = f->num_srcs > VASKD_MAX_UPSTREAM_SRCS ? VASKD_MAX_UPSTREAM_SRCS : f->num_srcs;
  // Room for one source at least, because struct ip_msfilter itself ends in a one-entry list. No
  // sources or one source gives 20 bytes, three give 28.
  socklen_t size = IP_MSFILTER_SIZE(n > 0 ? n : 1);
  ip_msfilter *msf = (ip_msfilter *)calloc(1, size);
  if (msf == nullptr) {
    orvLog_error("Not enough memory to reserve for filter.\n");
    return 1;
  }
  for (vaskd_interface_obj *up = router.interfaces; up; up = up->next) {
    if (!upstreamRouted(up) || !(up->proto_flags & VASKD_IGMP_PROXY_ENABLE))
      continue;
    memset(msf, 0, size);
    memcpy(&msf->imsf_multiaddr, f->group, 4);
    memcpy(&msf->imsf_interface, &up->ipv4_addr, 4);
    msf->imsf_numsrc = n;
    socklen_t len = size;
    // Used as a membership test: EADDRNOTAVAIL means the socket has not joined this group on this
    // interface. Another error gives up the whole update.
    if (getsockopt(router.igmp_sock, IPPROTO_IP, IP_MSFILTER, msf, &len) != 0) {
      int e = errno;
      if (e != EADDRNOTAVAIL) {
        orvLog_error("getsockopt MCAST_MSFILTER err %d: %s\n", e, strerror(e));
        free(msf);
        return 1;
      }
      // Not a member yet: join first, then the full filter replaces what the join set.
      if (f->filter_mode == VASKD_FILTER_INCLUDE) {
        // INCLUDE with no sources means no membership, so there is nothing to join.
        if (n == 0)
          continue;
        ip_mreq_source mrs;
        memset(&mrs, 0, sizeof(mrs));
        memcpy(&mrs.imr_multiaddr, f->group, 4);
        memcpy(&mrs.imr_interface, &up->ipv4_addr, 4);
        memcpy(&mrs.imr_sourceaddr, f->srcs[0], 4);
        if (setsockopt(router.igmp_sock, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &mrs, sizeof(mrs)) != 0)
          orvLog_debug("IP_ADD_SOURCE_MEMBERSHIP err %d: %s\n", errno, strerror(errno));
        // The join with the first source already equals a one-source filter, so the second call is
        // needed from two sources up.
        if (n == 1)
          continue;
      } else {
        ip_mreq mr;
        memset(&mr, 0, sizeof(mr));
        memcpy(&mr.imr_multiaddr, f->group, 4);
        memcpy(&mr.imr_interface, &up->ipv4_addr, 4);
        if (setsockopt(router.igmp_sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) != 0)
          orvLog_debug("IP_ADD_MEMBERSHIP err %d: %s\n", errno, strerror(errno));
        // A plain join accepts all sources, which is exactly EXCLUDE with an empty list.
        if (n == 0)
          continue;
      }
    }
    // Refilled from scratch, because getsockopt may have written the old filter into the same
    // buffer.
    memset(msf, 0, size);
    memcpy(&msf->imsf_multiaddr, f->group, 4);
    memcpy(&msf->imsf_interface, &up->ipv4_addr, 4);
    msf->imsf_fmode = f->filter_mode == VASKD_FILTER_INCLUDE ? MCAST_INCLUDE : MCAST_EXCLUDE;
    msf->imsf_numsrc = n;
    for (uint32_t i = 0; i < n; i++)
      memcpy(&msf->imsf_slist[i], f->srcs[i], 4);
    if (setsockopt(router.igmp_sock, IPPROTO_IP, IP_MSFILTER, msf, IP_MSFILTER_SIZE(n)) != 0)
      orvLog_debug("setsockopt IP_MSFILTER err %d: %s\n", errno, strerror(errno));
  }
  free(msf);
  return 0;
}

// With a null ifp the group is dropped on the routed upstream interfaces, unless a bridge other
// than the group's own still has it. With an ifp the drop is limited to that interface and skips
// this test. Kernel refusals are logged and the result is still 0.
int vaskd_igmp_krnl_drop_membership(vaskd_interface_obj *ifp, vaskd_group_obj *gp)
{
  if (gp == nullptr)
    return 1;
  if (ifp == nullptr) {
    // Another bridge still wants the group: the upstream membership stays.
    for (vaskd_interface_obj *d = router.interfaces; d; d = d->next)
      if (d->direction == VASKD_DIR_DOWNSTREAM && d != gp->ifp &&
          vaskd_interface_group_lookup(VASKD_PROTO_IGMP, d, gp->addr) != nullptr)
        return 0;
  }
  for (vaskd_interface_obj *up = router.interfaces; up; up = up->next) {
    if (!upstreamRouted(up) || (ifp != nullptr && up != ifp))
      continue;
    if (!vaskd_is_valid_addr(VASKD_PROTO_IGMP, gp->addr))
      continue;
    // By index as well as address: once the WAN lost its lease the address names no
    // interface, and the membership would stay for good.
    ip_mreqn mr;
    memset(&mr, 0, sizeof(mr));
    memcpy(&mr.imr_multiaddr, gp->addr, 4);
    memcpy(&mr.imr_address, &up->ipv4_addr, 4);
    mr.imr_ifindex = up->ifindex;
    if (setsockopt(router.igmp_sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &mr, sizeof(mr)) != 0)
      orvLog_debug("err - IP_DROP_MEMBERSHIP");
  }
  return 0;
}
