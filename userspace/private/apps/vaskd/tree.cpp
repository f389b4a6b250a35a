// The membership tree: interfaces, groups, reporters, sources and the links between them.
#include "vaskd.h"

#include "orv.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

namespace {

int addrKind(int proto) { return proto == VASKD_PROTO_MLD ? IPV6_ADDR_OBJ : IPV4_ADDR_OBJ; }
int grpKind(int proto) { return proto == VASKD_PROTO_MLD ? MLD_GRP_OBJ : IGMP_GRP_OBJ; }
int repKind(int proto) { return proto == VASKD_PROTO_MLD ? MLD_REP_OBJ : IGMP_REP_OBJ; }
int srcKind(int proto) { return proto == VASKD_PROTO_MLD ? MLD_SRC_OBJ : IGMP_SRC_OBJ; }
int srcRepKind(int proto) { return proto == VASKD_PROTO_MLD ? MLD_SRC_REP_OBJ : IGMP_SRC_REP_OBJ; }
int repSrcKind(int proto) { return proto == VASKD_PROTO_MLD ? MLD_REP_SRC_OBJ : IGMP_REP_SRC_OBJ; }

OrvEventHandler repTimer(int proto)
{
  return proto == VASKD_PROTO_MLD ? vaskd_mld_timer_reporter : vaskd_igmp_timer_reporter;
}
OrvEventHandler srcTimer(int proto)
{
  return proto == VASKD_PROTO_MLD ? vaskd_mld_timer_source : vaskd_igmp_timer_source;
}
OrvEventHandler grpTimer(int proto)
{
  return proto == VASKD_PROTO_MLD ? vaskd_mld_timer_group : vaskd_igmp_timer_group;
}

// Answers equality only: 0 means equal and anything else means different, so the result is no use
// for sorting.
int cmp(int proto, const void *a, const void *b)
{
  int p = proto == VASKD_PROTO_MLD ? 1 : 0;
  if (router.ops.compare_addr[p])
    return router.ops.compare_addr[p](a, b);
  return memcmp(a, b, vaskd_addr_len(proto)) == 0 ? 0 : 1;
}

// Hands out the address of the list head, so callers can push to and unlink from the list as well
// as walk it.
vaskd_group_obj **groupList(int proto, vaskd_interface_obj *ifp)
{
  return proto == VASKD_PROTO_MLD ? &ifp->mld_groups : &ifp->igmp_groups;
}

uint32_t maxGroups(int proto)
{
  return proto == VASKD_PROTO_MLD ? router.mld_config.max_groups : router.igmp_config.max_groups;
}
uint32_t maxMembers(int proto)
{
  return proto == VASKD_PROTO_MLD ? router.mld_config.max_members : router.igmp_config.max_members;
}
uint32_t maxSources(int proto)
{
  return proto == VASKD_PROTO_MLD ? router.mld_config.max_sources : router.igmp_config.max_sources;
}

// The address is stored inside its owner yet counted as an object of its own. Every path that
// frees the owner therefore has to lower the address count by one as well.
void holdAddr(int proto, uint8_t *to, const void *addr)
{
  memcpy(to, addr, vaskd_addr_len(proto));
  vaskd_count_obj(addrKind(proto), 1);
}

/* ---- slot sets ---- */

bool slotHas(const vaskd_slot_set &set, uint32_t n)
{
  // Slots 0 to 63 live in low. Higher ones live in more, where more[0] holds the number of extra
  // words and the bits start at more[1]: slot 70 is bit 6 of more[1]. A slot beyond the allocated
  // words reads as not set.
  if (n < 64)
    return (set.low >> n & 1) != 0;
  uint64_t w = n / 64 - 1;
  return set.more != nullptr && w < set.more[0] && (set.more[1 + w] >> (n % 64) & 1) != 0;
}

bool slotPut(vaskd_slot_set &set, uint32_t n)
{
  if (n < 64) {
    set.low |= 1ull << n;
    return true;
  }
  uint64_t w = n / 64 - 1, have = set.more != nullptr ? set.more[0] : 0;
  if (w >= have) {
    // One word for the count plus w + 1 words of bits. Slot 130 gives w = 1, so three words are
    // allocated, more[0] becomes 2 and bit 2 of more[2] is set. If realloc fails, the old block is
    // still valid and the set stays unchanged.
    uint64_t *m = (uint64_t *)realloc(set.more, (w + 2) * sizeof(uint64_t));
    if (m == nullptr)
      return false;
    // realloc leaves the added words undefined, so just those are zeroed; the words already in use
    // keep their bits.
    memset(m + 1 + have, 0, (w + 1 - have) * sizeof(uint64_t));
    m[0] = w + 1;
    set.more = m;
  }
  set.more[1 + w] |= 1ull << (n % 64);
  return true;
}

void slotDrop(vaskd_slot_set &set, uint32_t n)
{
  // Clearing never shrinks the block, and a slot beyond it is already clear. The index n / 64 is
  // the same word that slotPut() reaches as 1 + w.
  if (n < 64)
    set.low &= ~(1ull << n);
  else if (set.more != nullptr && n / 64 - 1 < set.more[0])
    set.more[n / 64] &= ~(1ull << (n % 64));
}

bool slotEmpty(const vaskd_slot_set &set)
{
  if (set.low != 0)
    return false;
  // An allocated block does not mean the set is in use, since slotDrop() leaves zeroed words
  // behind; each one has to be looked at.
  for (uint64_t w = 0; set.more != nullptr && w < set.more[0]; w++)
    if (set.more[1 + w] != 0)
      return false;
  return true;
}

// Leaves an empty set that can be used again. It must run before the owner is freed, or the extra
// words leak.
void slotRelease(vaskd_slot_set &set)
{
  free(set.more);
  set.more = nullptr;
  set.low = 0;
}

uint32_t slotFirstFree(const vaskd_slot_set &set)
{
  // Takes the lowest gap: with 0, 1 and 3 in use it returns 2. The loop ends because slots past
  // the last word count as free. Reusing low numbers keeps small groups within the single inline
  // word.
  uint32_t n = 0;
  while (slotHas(set, n))
    n++;
  return n;
}

// One link is one bit; it is counted under both of the link kinds it used to be two objects of.
void countLink(int proto, int delta)
{
  vaskd_count_obj(srcRepKind(proto), delta);
  vaskd_count_obj(repSrcKind(proto), delta);
}

bool linked(const vaskd_src_obj *src, const vaskd_rep_obj *rep)
{
  // A slot number means something only within one group, so the groups are compared first; slot 3
  // of another group is a different source. Within a group the include and exclude lists draw from
  // the same gp->slots, so one bit cannot stand for two sources.
  return rep->group == src->group && slotHas(rep->srcs, src->slot);
}

void unlink(int proto, vaskd_src_obj *src, vaskd_rep_obj *rep)
{
  // Without this test, dropping a link that does not exist would still lower the link counts.
  if (!linked(src, rep))
    return;
  slotDrop(rep->srcs, src->slot);
  countLink(proto, -1);
}

int link(int proto, vaskd_src_obj *src, vaskd_rep_obj *rep)
{
  // Returns 0 when the two belong to different groups or the bit cannot be stored, and 1 when the
  // link exists afterwards. Linking twice also gives 1 but is counted once.
  if (src->group == nullptr || rep->group != src->group)
    return 0;
  if (linked(src, rep))
    return 1;
  if (!slotPut(rep->srcs, src->slot))
    return 0;
  countLink(proto, 1);
  return 1;
}

// The bridge learns of a link the tree loses outside a record handler (a timer, a clean-up, a
// move) here: nothing else would remove the reporter's entry on its port. The port is named by
// its number alone, as the reporter holds it.
void forgetOnBridge(int proto, vaskd_group_obj *gp, vaskd_rep_obj *rep, vaskd_src_obj *src)
{
  // Call this while both objects are still alive, because the hook is handed pointers to their
  // addresses. A group without an interface is skipped, since the bridge name and ifindex come
  // from there.
  int p = proto == VASKD_PROTO_MLD ? 1 : 0;
  if (router.ops.update_snooping[p] == nullptr || gp->ifp == nullptr)
    return;
  vaskd_pkt_info info;
  // Zeroing leaves port_name empty; port_no is what identifies the port here.
  memset(&info, 0, sizeof(info));
  memcpy(info.br_name, gp->ifp->name, VASKD_IFNAME_LEN);
  info.port_no = rep->port;
  info.ifindex = gp->ifp->ifindex;
  router.ops.update_snooping[p](gp->ifp, gp, src->filter_mode == VASKD_FILTER_INCLUDE ? 2 : 4, &info, src->addr,
                                rep->addr);
}

// Unlinks elem from a singly linked list; true when it was there.
template <class T> bool unlinkFrom(T **head, T *elem)
{
  // Walking the links rather than the elements lets the head and a middle element be removed the
  // same way. The removed element's next is cleared, so a caller that removes while iterating has
  // to save next beforehand.
  for (T **pp = head; *pp; pp = &(*pp)->next) {
    if (*pp == elem) {
      *pp = elem->next;
      elem->next = nullptr;
      return true;
    }
  }
  return false;
}

}  // namespace

int vaskd_addr_len(int proto) { return proto == VASKD_PROTO_MLD ? 16 : 4; }

int vaskd_compare_ipv4_addr(const void *a, const void *b) { return memcmp(a, b, 4) == 0 ? 0 : 1; }

int vaskd_compare_ipv6_addr(const void *a, const void *b) { return memcmp(a, b, 16) == 0 ? 0 : 1; }

/* ---- lookups ---- */

vaskd_interface_obj *vaskd_interface_lookup_index(uint16_t ifindex)
{
  for (vaskd_interface_obj *ifp = router.interfaces; ifp; ifp = ifp->next)
    if (ifp->ifindex == ifindex)
      return ifp;
  return nullptr;
}

vaskd_interface_obj *vaskd_interface_lookup(uint16_t ifindex) { return vaskd_interface_lookup_index(ifindex); }

vaskd_group_obj *vaskd_interface_group_lookup(int proto, vaskd_interface_obj *ifp, const void *addr)
{
  VASKD_CHECK(ifp != NULL, nullptr);
  if (addr == nullptr)
    return nullptr;
  for (vaskd_group_obj *gp = *groupList(proto, ifp); gp; gp = gp->next)
    if (cmp(proto, gp->addr, addr) == 0)
      return gp;
  return nullptr;
}

int vaskd_interface_group_count(int proto, vaskd_interface_obj *ifp)
{
  VASKD_CHECK(ifp != NULL, 0);
  int n = 0;
  for (vaskd_group_obj *gp = *groupList(proto, ifp); gp; gp = gp->next)
    n++;
  return n;
}

vaskd_rep_obj *vaskd_group_rep_lookup(int proto, vaskd_group_obj *gp, const void *addr)
{
  VASKD_CHECK(gp != NULL, nullptr);
  // Matches on the address alone, whatever the port. If a host is present on two ports, the
  // reporter added last is found first.
  for (vaskd_rep_obj *rep = gp->reporters; rep; rep = rep->next)
    if (cmp(proto, rep->addr, addr) == 0)
      return rep;
  return nullptr;
}

vaskd_rep_obj *vaskd_group_rep_port_lookup(int proto, vaskd_group_obj *gp, const void *addr, uint16_t port)
{
  VASKD_CHECK(gp != NULL, nullptr);
  // Address and port together identify a reporter, so one host seen on two ports is two reporters.
  for (vaskd_rep_obj *rep = gp->reporters; rep; rep = rep->next)
    if (rep->port == port && cmp(proto, rep->addr, addr) == 0)
      return rep;
  return nullptr;
}

int vaskd_rep_count(vaskd_group_obj *gp)
{
  VASKD_CHECK(gp != NULL, 0);
  int n = 0;
  for (vaskd_rep_obj *rep = gp->reporters; rep; rep = rep->next)
    n++;
  return n;
}

vaskd_src_obj *vaskd_group_src_lookup(int proto, vaskd_group_obj *gp, const void *addr, int mode)
{
  VASKD_CHECK(gp != NULL, nullptr);
  // The same address can be in both lists as two separate sources, and mode picks which one is
  // meant. Any mode other than VASKD_FILTER_INCLUDE searches the exclude list.
  for (vaskd_src_obj *src = mode == VASKD_FILTER_INCLUDE ? gp->in_srcs : gp->ex_srcs; src; src = src->next)
    if (cmp(proto, src->addr, addr) == 0)
      return src;
  return nullptr;
}

int vaskd_grp_src_count(vaskd_group_obj *gp)
{
  VASKD_CHECK(gp != NULL, 0);
  int n = 0;
  // Both lists count towards the one source limit, so an address held in both counts twice.
  for (vaskd_src_obj *src = gp->in_srcs; src; src = src->next)
    n++;
  for (vaskd_src_obj *src = gp->ex_srcs; src; src = src->next)
    n++;
  return n;
}

// A group holds one reporter per address and port and one source per address and list, so the
// link is found by the objects themselves.
int vaskd_group_src_rep_lookup(int proto, vaskd_src_obj *src, vaskd_rep_obj *rep)
{
  (void)proto;
  VASKD_CHECK(src != NULL, 0);
  VASKD_CHECK(rep != NULL, 0);
  return linked(src, rep) ? 1 : 0;
}

int vaskd_src_rep_count(int proto, vaskd_src_obj *src)
{
  (void)proto;
  VASKD_CHECK(src != NULL, 0);
  int n = 0;
  // Sources keep no list of their reporters; the bits live on the reporter side, so the count
  // comes from testing every reporter of the group.
  for (vaskd_rep_obj *rep = src->group != nullptr ? src->group->reporters : nullptr; rep; rep = rep->next)
    n += linked(src, rep);
  return n;
}

int vaskd_group_rep_src_lookup(int proto, vaskd_rep_obj *rep, vaskd_src_obj *src)
{
  return vaskd_group_src_rep_lookup(proto, src, rep);
}

int vaskd_rep_src_count(int proto, vaskd_rep_obj *rep)
{
  (void)proto;
  VASKD_CHECK(rep != NULL, 0);
  int n = 0;
  if (rep->group == nullptr)
    return 0;
  for (vaskd_src_obj *src = rep->group->in_srcs; src; src = src->next)
    n += linked(src, rep);
  for (vaskd_src_obj *src = rep->group->ex_srcs; src; src = src->next)
    n += linked(src, rep);
  return n;
}

int vaskd_does_group_exist_anywhere(int proto, const void *addr, int *has_include)
{
  if (addr == nullptr || has_include == nullptr)
    return 0;
  for (vaskd_interface_obj *ifp = router.interfaces; ifp; ifp = ifp->next) {
    orvLog_debug("checking interface %.16s\n", ifp->name);
    vaskd_group_obj *gp = vaskd_interface_group_lookup(proto, ifp, addr);
    if (gp != nullptr) {
      orvLog_debug("Found matching group\n");
      if (gp->in_srcs == nullptr && gp->ex_srcs == nullptr)
        return 0;
      *has_include = gp->in_srcs != nullptr ? 1 : 0;
      return 1;
    }
    orvLog_debug("No matching group\n");
  }
  return 0;
}

// The handler is part of a timer's identity, so rep_timer must be the one the reporter timers were
// set with. Reporters without a running timer are passed over, and the result is 0 when none has
// one.
uint32_t vaskd_get_largest_timeout_secs(vaskd_group_obj *gp, void (*rep_timer)(void *))
{
  VASKD_CHECK(gp != NULL, 0);
  UINT32 largest = 0;
  for (vaskd_rep_obj *rep = gp->reporters; rep; rep = rep->next) {
    UINT32 ms = 0;
    if (orvTmr_getTimeRemaining(tmrHandle, rep_timer, rep, &ms) == ORVRET_SUCCESS && ms > largest)
      largest = ms;
  }
  // Rounds down to whole seconds: 125900 ms gives 125, and anything under a second gives 0.
  return largest / 1000;
}

/* ---- constructors ---- */

vaskd_interface_obj *vaskd_interface_create(void)
{
  vaskd_interface_obj *ifp = (vaskd_interface_obj *)vaskd_alloc(INTERFACE_OBJ, sizeof(vaskd_interface_obj));
  if (ifp != nullptr) {
    // Marks the interface as having no index yet in either routing table.
    ifp->vif_index = VASKD_NO_VIF;
    ifp->mif_index = VASKD_NO_VIF;
  }
  return ifp;
}

vaskd_group_obj *vaskd_group_create(int proto, const void *addr)
{
  vaskd_group_obj *gp = (vaskd_group_obj *)vaskd_alloc(grpKind(proto), sizeof(vaskd_group_obj));
  if (gp == nullptr)
    return nullptr;
  // The new group belongs to no list yet; vaskd_interface_group_add() links it and sets its
  // interface.
  holdAddr(proto, gp->addr, addr);
  gp->filter_mode = VASKD_FILTER_EXCLUDE;
  gp->version = proto == VASKD_PROTO_MLD ? 2 : 34;
  return gp;
}

vaskd_rep_obj *vaskd_rep_create(int proto, const void *addr)
{
  vaskd_rep_obj *rep = (vaskd_rep_obj *)vaskd_alloc(repKind(proto), sizeof(vaskd_rep_obj));
  if (rep == nullptr)
    return nullptr;
  holdAddr(proto, rep->addr, addr);
  return rep;
}

vaskd_src_obj *vaskd_src_create(int proto, const void *addr, int mode)
{
  vaskd_src_obj *src = (vaskd_src_obj *)vaskd_alloc(srcKind(proto), sizeof(vaskd_src_obj));
  if (src == nullptr)
    return nullptr;
  holdAddr(proto, src->addr, addr);
  // Folds every other mode into EXCLUDE, so filter_mode always names one of the two lists. Later
  // code picks the list head from it.
  src->filter_mode = mode == VASKD_FILTER_INCLUDE ? VASKD_FILTER_INCLUDE : VASKD_FILTER_EXCLUDE;
  return src;
}

/* ---- creators with limits ---- */

vaskd_group_obj *vaskd_interface_group_add(int proto, vaskd_interface_obj *ifp, const void *addr)
{
  VASKD_CHECK(ifp != NULL, nullptr);
  if (addr == nullptr)
    return nullptr;
  vaskd_group_obj *gp = vaskd_interface_group_lookup(proto, ifp, addr);
  if (gp != nullptr) {
    // A report for a group that lost its members keeps it.
    if (orvTmr_isEventPresent(tmrHandle, grpTimer(proto), gp))
      orvTmr_cancel(tmrHandle, grpTimer(proto), gp);
    return gp;
  }
  // Checked only after the lookup, so a full interface still returns the groups it already has.
  // With a limit of 25, the 26th new group is refused.
  if ((uint32_t)vaskd_interface_group_count(proto, ifp) >= maxGroups(proto))
    return nullptr;
  gp = vaskd_group_create(proto, addr);
  if (gp == nullptr)
    return nullptr;
  vaskd_group_obj **head = groupList(proto, ifp);
  gp->next = *head;
  *head = gp;
  gp->ifp = ifp;
  return gp;
}

vaskd_rep_obj *vaskd_group_rep_add(int proto, vaskd_group_obj *gp, const void *addr, uint16_t port,
                                   vaskd_old_port_info *note)
{
  VASKD_CHECK(gp != NULL, nullptr);
  if (addr == nullptr)
    return nullptr;
  vaskd_rep_obj *rep = vaskd_group_rep_port_lookup(proto, gp, addr, port);
  if (rep != nullptr)
    return rep;
  // The host is known here on another port, so it has moved. The note records the old place and
  // the old reporter stays for now; vaskd_wipe_reporter_for_old_port() removes it when given the
  // note.
  vaskd_rep_obj *old = vaskd_group_rep_lookup(proto, gp, addr);
  if (old != nullptr && note != nullptr) {
    note->found = 1;
    memcpy(note->addr, addr, vaskd_addr_len(proto));
    note->old_port = (uint8_t)old->port;
    note->ifp = gp->ifp;
  }
  if ((uint32_t)vaskd_rep_count(gp) >= maxMembers(proto)) {
    orvLog_error("Reached max. reporters");
    return nullptr;
  }
  rep = vaskd_rep_create(proto, addr);
  if (rep == nullptr)
    return nullptr;
  rep->next = gp->reporters;
  gp->reporters = rep;
  rep->group = gp;
  rep->port = port;
  return rep;
}

vaskd_src_obj *vaskd_group_src_add(int proto, vaskd_group_obj *gp, const void *addr, int mode)
{
  VASKD_CHECK(gp != NULL, nullptr);
  if (addr == nullptr)
    return nullptr;
  vaskd_src_obj *src = vaskd_group_src_lookup(proto, gp, addr, mode);
  if (src != nullptr)
    return src;
  if ((uint32_t)vaskd_grp_src_count(gp) >= maxSources(proto))
    return nullptr;
  src = vaskd_src_create(proto, addr, mode);
  if (src == nullptr)
    return nullptr;
  // The slot is reserved before the source enters a list, so a failure can be undone without
  // unlinking anything.
  src->slot = slotFirstFree(gp->slots);
  if (!slotPut(gp->slots, src->slot)) {
    // Takes back the count made by holdAddr() inside vaskd_src_create(), which vaskd_free() is not
    // told about.
    vaskd_count_obj(addrKind(proto), -1);
    vaskd_free(srcKind(proto), src);
    return nullptr;
  }
  vaskd_src_obj **head = src->filter_mode == VASKD_FILTER_INCLUDE ? &gp->in_srcs : &gp->ex_srcs;
  src->next = *head;
  *head = src;
  src->group = gp;
  return src;
}

int vaskd_group_src_rep_add(int proto, vaskd_src_obj *src, vaskd_rep_obj *rep)
{
  // Same result as vaskd_group_rep_src_add() with the arguments swapped: a link is one bit on the
  // reporter, so adding it from either side is enough.
  VASKD_CHECK(src != NULL, 0);
  VASKD_CHECK(rep != NULL, 0);
  return link(proto, src, rep);
}

int vaskd_group_rep_src_add(int proto, vaskd_rep_obj *rep, vaskd_src_obj *src)
{
  VASKD_CHECK(rep != NULL, 0);
  VASKD_CHECK(src != NULL, 0);
  return link(proto, src, rep);
}

/* ---- removers ---- */

void vaskd_src_rep_cleanup(int proto, vaskd_src_obj *src, vaskd_rep_obj *rep)
{
  VASKD_CHECK(src != NULL, );
  VASKD_CHECK(rep != NULL, );
  unlink(proto, src, rep);
}

void vaskd_rep_src_cleanup(int proto, vaskd_rep_obj *rep, vaskd_src_obj *src)
{
  VASKD_CHECK(rep != NULL, );
  VASKD_CHECK(src != NULL, );
  unlink(proto, src, rep);
}

void vaskd_rep_cleanup(int proto, vaskd_group_obj *gp, vaskd_rep_obj *rep)
{
  VASKD_CHECK(gp != NULL, );
  VASKD_CHECK(rep != NULL, );
  if (gp->reporters == nullptr)
    return;
  // The reporter is the timer's context, so the event has to go before the memory does.
  orvTmr_cancel(tmrHandle, repTimer(proto), rep);
  // A reporter that is not on this group's list is left unfreed, since another list may still hold
  // it.
  if (!unlinkFrom(&gp->reporters, rep))
    return;
  // Sources left without reporters stay in their lists here, and so does a group left empty.
  // Callers that want those gone follow up with vaskd_collect_group().
  vaskd_src_obj *lists[2] = {gp->in_srcs, gp->ex_srcs};
  for (vaskd_src_obj *list : lists)
    for (vaskd_src_obj *src = list, *next; src; src = next) {
      next = src->next;
      if (!linked(src, rep))
        continue;
      // The bridge is told while the link and both addresses still exist. Only linked sources are
      // reported, one update for each.
      forgetOnBridge(proto, gp, rep, src);
      unlink(proto, src, rep);
    }
  slotRelease(rep->srcs);
  vaskd_count_obj(addrKind(proto), -1);
  vaskd_free(repKind(proto), rep);
}

void vaskd_src_cleanup(int proto, vaskd_group_obj *gp, vaskd_src_obj *src, int mode)
{
  VASKD_CHECK(gp != NULL, );
  VASKD_CHECK(src != NULL, );
  // The source is the timer's context; an event left pending would be handed freed memory.
  orvTmr_cancel(tmrHandle, srcTimer(proto), src);
  vaskd_src_obj **head = mode == VASKD_FILTER_INCLUDE ? &gp->in_srcs : &gp->ex_srcs;
  if (*head == nullptr)
    return;
  // A source that is not in the list named stays where it is: freeing it would leave it linked.
  if (!unlinkFrom(head, src))
    return;
  int p = proto == VASKD_PROTO_MLD ? 1 : 0;
  // Called after the source has left its list but before it is freed, so a walk of the group no
  // longer finds it while src->addr can still be read.
  if (router.ops.chg_mfc[p])
    router.ops.chg_mfc[p](src->addr, gp->addr);
  // The reporters themselves survive, possibly with no source left;
  // vaskd_update_group_src_reporters() removes such empty ones.
  for (vaskd_rep_obj *rep = gp->reporters, *next; rep; rep = next) {
    next = rep->next;
    if (!linked(src, rep))
      continue;
    forgetOnBridge(proto, gp, rep, src);
    unlink(proto, src, rep);
  }
  // Every reporter lost the slot above, so the next source may take it.
  slotDrop(gp->slots, src->slot);
  vaskd_count_obj(addrKind(proto), -1);
  vaskd_free(srcKind(proto), src);
}

// Frees the group record alone. Sources and reporters must be gone already, as they point back to
// the group and would be lost with it; vaskd_group_destroy() keeps that order.
void vaskd_group_cleanup(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp)
{
  VASKD_CHECK(ifp != NULL, );
  VASKD_CHECK(gp != NULL, );
  // All the timers that carry this group as context are cancelled before it is freed, including
  // the version timers, which would otherwise write their flag into freed memory.
  orvTmr_cancel(tmrHandle, grpTimer(proto), gp);
  if (proto == VASKD_PROTO_MLD) {
    orvTmr_cancel(tmrHandle, vaskd_mld_v1_bckcomp_tmr, gp);
  } else {
    orvTmr_cancel(tmrHandle, vaskd_igmp_v2_bckcomp_tmr, gp);
    orvTmr_cancel(tmrHandle, vaskd_igmp_v1_bckcomp_tmr, gp);
  }
  vaskd_group_obj **head = groupList(proto, ifp);
  if (*head == nullptr)
    return;
  if (!unlinkFrom(head, gp))
    return;
  slotRelease(gp->slots);
  vaskd_count_obj(addrKind(proto), -1);
  vaskd_free(grpKind(proto), gp);
}

void vaskd_group_destroy(int proto, vaskd_group_obj *gp)
{
  if (gp == nullptr) {
    orvLog_debug("Group not specified\n");
    return;
  }
  // Each pass removes the current head, so the mode has to match the list or the loop would not
  // advance. Sources go first: that unlinks them from every reporter and tells the bridge once per
  // link, leaving the reporters below with nothing to report.
  while (gp->in_srcs != nullptr)
    vaskd_src_cleanup(proto, gp, gp->in_srcs, VASKD_FILTER_INCLUDE);
  while (gp->ex_srcs != nullptr)
    vaskd_src_cleanup(proto, gp, gp->ex_srcs, 2);
  while (gp->reporters != nullptr)
    vaskd_rep_cleanup(proto, gp, gp->reporters);
  vaskd_group_cleanup(proto, gp->ifp, gp);
}

// Prunes the group, then arms its deletion timer if no source is left. One pass is enough: a
// source removed here has no links, so no reporter becomes empty through it, and a reporter
// removed afterwards has no links either, so no further source is orphaned.
void vaskd_update_group_src_reporters(int proto, vaskd_group_obj *gp)
{
  VASKD_CHECK(gp != NULL, );
  // next is saved first because the cleanup frees src and clears its next pointer.
  for (vaskd_src_obj *src = gp->in_srcs, *next; src; src = next) {
    next = src->next;
    if (vaskd_src_rep_count(proto, src) == 0)
      vaskd_src_cleanup(proto, gp, src, VASKD_FILTER_INCLUDE);
  }
  for (vaskd_src_obj *src = gp->ex_srcs, *next; src; src = next) {
    next = src->next;
    if (vaskd_src_rep_count(proto, src) == 0)
      vaskd_src_cleanup(proto, gp, src, VASKD_FILTER_EXCLUDE);
  }
  for (vaskd_rep_obj *rep = gp->reporters, *next; rep; rep = next) {
    next = rep->next;
    if (slotEmpty(rep->srcs))
      vaskd_rep_cleanup(proto, gp, rep);
  }
  // Past this point the group has no sources, and so no reporters either, as the loop above
  // removed every one with an empty slot set.
  if (gp->in_srcs != nullptr || gp->ex_srcs != nullptr)
    return;
  // A version 1 host keeps the emptied group alive. vaskd_igmp_v1_bckcomp_tmr() clears the flag
  // and calls back here, so the deletion timer is armed then.
  if (proto == VASKD_PROTO_IGMP && gp->v1_host_present != 0)
    return;
  OrvEventHandler h = grpTimer(proto);
  // A deletion already pending keeps its original deadline; otherwise repeated calls could
  // postpone it again and again. A new report for the group cancels it in
  // vaskd_interface_group_add().
  if (orvTmr_isEventPresent(tmrHandle, h, gp))
    return;
  const char *name = proto == VASKD_PROTO_MLD ? "vaskd_mld_timer_group" : "vaskd_igmp_timer_group";
  if (orvTmr_set(tmrHandle, h, gp, VASKD_GROUP_DELETE_MS, name) != ORVRET_SUCCESS) {
    if (proto == VASKD_PROTO_MLD)
      orvLog_debug("vaskd_mld_timer_group failed\n");
    else
      orvLog_debug("vaskd_igmp_timer_group failed\n");
  }
}

int vaskd_host_may_join(int proto, vaskd_interface_obj *ifp, const void *grp, const void *host)
{
  VASKD_CHECK(ifp != NULL, 0);
  uint32_t bound = proto == VASKD_PROTO_MLD ? router.mld_config.max_groups_per_host
                                            : router.igmp_config.max_groups_per_host;
  // Zero means no limit here, whereas a zero group, member or source limit admits nothing new.
  if (bound == 0)
    return 1;
  uint32_t held = 0;
  // Counts the groups on this interface in which the host reports, on whichever port. With a bound
  // of 8, a host in 7 other groups may join and one in 8 others may not. The refusal waits until
  // the whole list is read, because the requested group may be held already and come last.
  for (vaskd_group_obj *gp = *groupList(proto, ifp); gp; gp = gp->next) {
    if (vaskd_group_rep_lookup(proto, gp, host) == nullptr)
      continue;
    if (cmp(proto, gp->addr, grp) == 0)
      return 1;  // a group it holds already
    held++;
  }
  if (held < bound)
    return 1;
  orvLog_error("Reached max. groups of a host");
  return 0;
}

void vaskd_group_settle(int proto, vaskd_group_obj *gp)
{
  VASKD_CHECK(gp != NULL, );
  // Leaves a group that still has sources untouched; only an emptied one is pruned and given its
  // deletion timer.
  if (gp->in_srcs == nullptr && gp->ex_srcs == nullptr)
    vaskd_update_group_src_reporters(proto, gp);
}

// The group may be freed on return, so callers must not use gp afterwards and must save gp->next
// beforehand when walking the list.
void vaskd_collect_group(int proto, vaskd_group_obj *gp)
{
  VASKD_CHECK(gp != NULL, );
  int p = proto == VASKD_PROTO_MLD ? 1 : 0;
  // With no reporter left there is nothing to wait for: the group goes at once rather than through
  // the deletion timer. The hook comes first because it needs the group intact.
  if (gp->reporters == nullptr) {
    if (router.ops.drop_membership[p])
      router.ops.drop_membership[p](nullptr, gp);
    vaskd_group_destroy(proto, gp);
    return;
  }
  // This may arm the deletion timer but does not itself free the group, so gp can still be used
  // for the upstream update. Pruning first lets that update see the remaining sources only.
  vaskd_update_group_src_reporters(proto, gp);
  vaskd_ssm_update_upstream(proto, gp->ifp, gp);
}

void vaskd_wipe_reporter_for_old_port(int proto, vaskd_old_port_info *note)
{
  if (note == nullptr || !note->found || note->ifp == nullptr)
    return;
  vaskd_interface_obj *ifp = note->ifp;
  // Goes through every group of the interface, not just the one whose report revealed the move.
  // next is taken first because vaskd_collect_group() can destroy gp.
  for (vaskd_group_obj *gp = *groupList(proto, ifp), *next; gp; gp = next) {
    next = gp->next;
    // Matching on the old port leaves the reporter on the new port in place.
    vaskd_rep_obj *rep = vaskd_group_rep_port_lookup(proto, gp, note->addr, note->old_port);
    if (rep == nullptr)
      continue;
    if (proto == VASKD_PROTO_MLD) {
      orvLog_debug("Cleanup ordered\n");
    } else {
      const uint8_t *g = gp->addr, *r = note->addr;
      orvLog_debug("Ordering cleanup for %02x:%02x:%02x:%02x %02x:%02x:%02x:%02x %d \n", g[0], g[1], g[2], g[3], r[0],
                   r[1], r[2], r[3], note->old_port);
    }
    vaskd_rep_cleanup(proto, gp, rep);
    vaskd_collect_group(proto, gp);
  }
  // Layout: interface name from byte 0, old port in byte 16, three zero bytes, then the address
  // from byte 20. An IPv4 message is therefore 20 + 4 = 24 bytes long and an IPv6 one 20 + 16 =
  // 36. It is sent even when no group held the old reporter.
  uint8_t payload[36];
  memset(payload, 0, sizeof(payload));
  memcpy(payload, ifp->name, VASKD_IFNAME_LEN);
  payload[16] = note->old_port;
  if (proto == VASKD_PROTO_MLD) {
    memcpy(payload + 20, note->addr, 16);
    if (vaskd_netlink_send_mesg(VASKD_MSG_MLD_PURGE_REPORTER, payload, 36) < 0)
      orvLog_error("failed to send VASKD_MSG_MLD_PURGE_REPORTER \n");
  } else {
    memcpy(payload + 20, note->addr, 4);
    uint32_t a;
    memcpy(&a, note->addr, 4);
    orvLog_debug("send VASKD_MSG_IGMP_PURGE_REPORTER -%.16s- 0x%08x %d\n", ifp->name, ntohl(a), note->old_port);
    if (vaskd_netlink_send_mesg(VASKD_MSG_IGMP_PURGE_REPORTER, payload, 24) < 0)
      orvLog_error("failed to send VASKD_MSG_IGMP_PURGE_REPORTER \n");
  }
}
