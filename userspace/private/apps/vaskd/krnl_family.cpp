// The kernel's state of both families: one body for the walks over the interfaces, told apart
// by the family record (the calls and structures are each family's own).
#include "vaskd.h"
#include "vaskd_family.h"

#include "orv.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Bridged interfaces fail this test in either direction, so they are neither outputs nor parents
// of a kernel route.
bool routed(const vaskd_interface_obj *ifp, uint32_t direction)
{
  return ifp->direction == direction && (ifp->mode & VASKD_MODE_ROUTED);
}

}  // namespace

// Rebuilds the forwarding entry from scratch: the first walk collects the downstream interfaces
// that want the traffic, the second writes the entry for each upstream. If VIFs 1 and 3 want it,
// oifs is 0x0A; if none does, the entry is deleted. Returns 0, 1 without a group, or the errno of
// the first failure, which ends the walk.
int vaskd_krnl_chg_mfc(const vaskd_krnl_family &f, const void *src, const void *grp)
{
  if (grp == nullptr) {
    orvLog_debug("Group not specified\n");
    return 1;
  }
  static const uint8_t any[16] = {};
  // An any-source entry is stored under the zero address in EXCLUDE mode, a specific source in
  // INCLUDE mode. The 16 zero bytes suit both address lengths.
  bool anySource = src == nullptr || memcmp(src, any, f.addr_len) == 0;
  const void *key = anySource ? any : src;
  int mode = anySource ? VASKD_FILTER_EXCLUDE : VASKD_FILTER_INCLUDE;
  uint32_t oifs = 0;
  for (vaskd_interface_obj *ifp = router.interfaces; ifp; ifp = ifp->next) {
    // The range check keeps interfaces without a slot out of the shift below.
    if (!routed(ifp, VASKD_DIR_DOWNSTREAM) || ifp->*f.vif >= VASKD_MAX_VIFS)
      continue;
    vaskd_group_obj *gp = vaskd_interface_group_lookup(f.proto, ifp, grp);
    if (gp != nullptr && vaskd_group_src_lookup(f.proto, gp, key, mode) != nullptr)
      oifs |= 1u << ifp->*f.vif;
  }
  for (vaskd_interface_obj *ifp = router.interfaces; ifp; ifp = ifp->next) {
    if (!routed(ifp, VASKD_DIR_UPSTREAM) || ifp->*f.vif >= VASKD_MAX_VIFS)
      continue;
    if (f.set_mfc(key, grp, ifp->*f.vif, oifs) != 0) {
      int e = errno;
      orvLog_debug(oifs ? f.add_mfc_failed : f.del_mfc_failed, e, strerror(e));
      return e;
    }
  }
  return 0;
}

// Gives every routed upstream interface that has the family's proxy flag the same filter. srcs is
// packed, addr_len bytes per source, and sources beyond VASKD_MAX_UPSTREAM_SRCS are left out.
int vaskd_krnl_update_ssm_filters(const vaskd_krnl_family &f, const uint8_t *grp, uint32_t mode, uint32_t num,
                                  const uint8_t *srcs)
{
  if (mode >= 2) {
    orvLog_debug("Wrong filter mode.\n");
    return 1;
  }
  uint32_t n = num > VASKD_MAX_UPSTREAM_SRCS ? VASKD_MAX_UPSTREAM_SRCS : num;
  // Room for at least one source, so that an empty list still gets a complete structure.
  size_t size = f.filter_size(n > 0 ? n : 1);
  void *buf = calloc(1, size);
  if (buf == nullptr) {
    orvLog_error("%s", f.no_filter_memory);
    return 1;
  }
  bool include = mode == VASKD_FILTER_INCLUDE;
  for (vaskd_interface_obj *up = router.interfaces; up; up = up->next) {
    if (!routed(up, VASKD_DIR_UPSTREAM) || !(up->proto_flags & f.proxy_flag))
      continue;
    int e = f.get_filter(buf, size, up, grp, n);
    if (e != 0) {
      // Any other error ends the walk, and the remaining upstream interfaces keep their filters.
      if (e != EADDRNOTAVAIL) {
        orvLog_error("getsockopt MCAST_MSFILTER err %d: %s\n", e, strerror(e));
        free(buf);
        return 1;
      }
      // Not a member yet: join first, then the full filter replaces what the join set.
      if (include) {
        // Including no source is the same as not being a member, so there is nothing to join.
        if (n == 0)
          continue;
        f.join_source(up, grp, srcs);
        // The join already set the complete filter. With three sources it covers only the first,
        // and set_filter then writes all three.
        if (n == 1)
          continue;
      } else {
        f.join_group(up, grp);
        // A plain join already accepts every source.
        if (n == 0)
          continue;
      }
    }
    f.set_filter(buf, size, up, grp, include, n, srcs);
  }
  free(buf);
  return 0;
}

// A null ifp means the group is leaving its own bridge, so all upstreams are candidates; a given
// ifp limits the drop to that interface and skips the check of other bridges. The group itself is
// only read.
int vaskd_krnl_drop_membership(const vaskd_krnl_family &f, vaskd_interface_obj *ifp, vaskd_group_obj *gp)
{
  if (gp == nullptr)
    return 1;
  if (ifp == nullptr) {
    // Another bridge still wants the group: the upstream membership stays.
    for (vaskd_interface_obj *d = router.interfaces; d; d = d->next)
      if (d->direction == VASKD_DIR_DOWNSTREAM && d != gp->ifp &&
          vaskd_interface_group_lookup(f.proto, d, gp->addr) != nullptr)
        return 0;
  }
  for (vaskd_interface_obj *up = router.interfaces; up; up = up->next) {
    if (!routed(up, VASKD_DIR_UPSTREAM) || (ifp != nullptr && up != ifp))
      continue;
    if (!vaskd_is_valid_addr(f.proto, gp->addr))
      continue;
    f.drop_group(up, gp->addr);
  }
  return 0;
}

// A slot already in range is kept, and the bitmap is not touched. Otherwise the lowest clear bit
// is taken: bitmap 0x0B gives slot 2 and becomes 0x0F. When all are taken, *slot stays unchanged.
bool vaskd_krnl_take_slot(uint32_t *bitmap, uint16_t *slot, const char *full_text)
{
  if (*slot < VASKD_MAX_VIFS)
    return true;
  for (int i = 0; i < VASKD_MAX_VIFS; i++) {
    if (!(*bitmap & (1u << i))) {
      *bitmap |= 1u << i;
      *slot = (uint16_t)i;
      return true;
    }
  }
  fputs(full_text, stdout);
  fflush(stdout);
  return false;
}
