// Source filter processing: the four record handlers of one reporter on one group, their
// common epilogue, and the post-processing into snooping and forwarding-cache updates.
#include "report_hold.h"
#include "vaskd.h"

#include "orv.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

namespace {

// This bounds the action list and, through the check in prologue, the sources of one record: 23
// pass and 24 are refused.
constexpr int kMaxActions = 24;

// Only one of the two addresses is filled, chosen by the protocol. The low four bits of action go
// to the snooping update; a value above 0x0F also asks for a forwarding-cache change.
struct vaskd_ssm_action {
  uint8_t action;
  uint8_t src4[4];
  uint8_t src6[16];
};

// The working state of one handler call. It lives on the handler's stack, is filled by prologue
// and read by epilogue. The object pointers are borrowed: nothing here frees them.
struct Record {
  int proto;
  vaskd_interface_obj *ifp;
  vaskd_group_obj *gp;
  vaskd_rep_obj *rep;
  const vaskd_pkt_info *pkt;
  vaskd_ssm_action actions[kMaxActions];
  int count;
  // A copy made in prologue, so that admission and post-processing do not read the reporter object
  // after its links have been cleaned up.
  uint8_t repAddr[16];
};

int len(int proto) { return vaskd_addr_len(proto); }

const uint8_t *srcAt(int proto, const void *list, int i) { return (const uint8_t *)list + i * len(proto); }

// A full list is pushed to the bridge and the forwarding cache first and then reused, so a
// record that touches more sources than the list holds loses no update.
vaskd_ssm_action *note(Record &r, uint8_t action, const uint8_t *src)
{
  if (r.count >= kMaxActions) {
    vaskd_ssm_post_process(r.proto, r.ifp, r.gp, r.pkt, r.count, r.actions, r.repAddr);
    r.count = 0;
  }
  vaskd_ssm_action *a = &r.actions[r.count++];
  memset(a, 0, sizeof(*a));
  a->action = action;
  memcpy(r.proto == VASKD_PROTO_MLD ? a->src6 : a->src4, src, len(r.proto));
  return a;
}

bool linked(Record &r, vaskd_src_obj *s) { return vaskd_group_rep_src_lookup(r.proto, r.rep, s) != 0; }

// Zero means accepted, which is also the answer when the protocol has no admission hook. The
// handlers pass code 0 to join, 1 for a source already linked and 2 for a removal. The any-source
// join passes a null src, so a hook must accept that.
int admit(Record &r, int code, const uint8_t *src)
{
  if (!router.ops.admission[r.proto])
    return 0;
  return router.ops.admission[r.proto](r.gp, code, r.pkt, src, r.repAddr);
}

// Row: the reporter stops asking for (or excluding) S.
void detach(Record &r, vaskd_src_obj *s)
{
  uint8_t addr[16];
  memcpy(addr, s->addr, len(r.proto));
  vaskd_ssm_action *a = note(r, s->filter_mode == VASKD_FILTER_INCLUDE ? 2 : 4, addr);
  admit(r, 2, addr);
  vaskd_src_rep_cleanup(r.proto, s, r.rep);
  vaskd_rep_src_cleanup(r.proto, r.rep, s);
  if (vaskd_src_rep_count(r.proto, s) == 0) {
    vaskd_leave_query(r.proto, r.ifp, r.gp, addr);
    if (a)
      a->action |= 0x20;
  }
}

// Row: the reporter asks for (or excludes) S.
void attach(Record &r, vaskd_src_obj *s, int code)
{
  // Admission comes first, so a refused source gets no link, no timer update and no action.
  if (admit(r, code, s->addr) != 0)
    return;
  // The link is stored on both sides, source to reporter and reporter to source. Both must be
  // added together, just as detach removes both.
  vaskd_group_src_rep_add(r.proto, s, r.rep);
  vaskd_group_rep_src_add(r.proto, r.rep, s);
  if (router.ops.update_src_timer[r.proto])
    router.ops.update_src_timer[r.proto](s);
  note(r, s->filter_mode == VASKD_FILTER_INCLUDE ? 0x11 : 0x13, s->addr);
}

// Walks one of the group's source lists but detaches only the sources linked to this reporter.
// Those held by other reporters alone are left as they are.
void detachAllIn(Record &r, vaskd_src_obj *list, bool keepAnySource)
{
  static const uint8_t zero[16] = {};
  for (vaskd_src_obj *s = list, *next; s; s = next) {
    // The successor is read before detach changes the links of s, so the walk does not depend on s
    // afterwards.
    next = s->next;
    if (!linked(r, s))
      continue;
    // The all-zero address stands for any source. The EXCLUDE handler keeps that link, as it is
    // about to renew it.
    if (keepAnySource && memcmp(s->addr, zero, len(r.proto)) == 0)
      continue;
    detach(r, s);
  }
}

bool inList(int proto, const void *list, int n, const uint8_t *addr)
{
  for (int i = 0; i < n; i++)
    if (memcmp(srcAt(proto, list, i), addr, len(proto)) == 0)
      return true;
  return false;
}

// The reporter is in EXCLUDE mode when it holds any EXCLUDE source (the any-source entry too).
bool excludeMode(Record &r)
{
  // Looking at the links rather than at gp->filter_mode gives the mode of this one reporter;
  // others on the same group may differ.
  for (vaskd_src_obj *s = r.gp->ex_srcs; s; s = s->next)
    if (linked(r, s))
      return true;
  return false;
}

// Returns 0 to go on, 1 for a missing object and 4 for too many sources. Both refusals come before
// any state or timer is touched, and the handlers return the code unchanged.
int prologue(Record &r, int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, int n, vaskd_rep_obj *rep,
             const vaskd_pkt_info *pkt)
{
  if (n >= kMaxActions) {
    orvLog_error("not enough array elements\n");
    return 4;
  }
  if (ifp == nullptr || gp == nullptr || rep == nullptr)
    return 1;
  // Clearing the record sets count to 0, which note relies on, and leaves the bytes of repAddr
  // beyond the protocol's address length at zero.
  memset(&r, 0, sizeof(r));
  r.proto = proto;
  r.ifp = ifp;
  r.gp = gp;
  r.rep = rep;
  r.pkt = pkt;
  memcpy(r.repAddr, rep->addr, len(proto));
  // The reporter's timer is updated before the sources are looked at, so it is renewed even when
  // the handler later returns early.
  if (router.ops.update_rep_timer[proto])
    router.ops.update_rep_timer[proto](rep);
  return 0;
}

void updateUpstream(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, const vaskd_pkt_info *pkt)
{
  if (!(ifp->mode & VASKD_MODE_ROUTED))
    return;
  size_t size = proto == VASKD_PROTO_MLD ? sizeof(vaskd_mld_upstream_filter) : sizeof(vaskd_igmp_upstream_filter);
  void *filter = calloc(1, size);
  if (filter == nullptr)
    return;
  if (router.ops.compute_upstream_filter[proto] && router.ops.compute_upstream_filter[proto](gp, filter) == 0 &&
      router.ops.update_ssm_filters[proto])
    router.ops.update_ssm_filters[proto](ifp, gp, filter, pkt);
  free(filter);
}

// The bridge's entry and the forwarding cache first: the reporter waits on them. The upstream
// filter (a query of the kernel's filter, then the change) follows.
int epilogue(Record &r)
{
  vaskd_update_group_src_reporters(r.proto, r.gp);
  int ret = vaskd_ssm_post_process(r.proto, r.ifp, r.gp, r.pkt, r.count, r.actions, r.repAddr);
  updateUpstream(r.proto, r.ifp, r.gp, r.pkt);
  return ret;
}

// A record refused half-way (a source limit, a denied join): what it changed before is applied
// all the same, so the bridge, the forwarding cache and the upstream filter match the tree.
int refused(Record &r, int result)
{
  epilogue(r);
  return result;
}

}  // namespace

void vaskd_ssm_update_upstream(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp)
{
  if (ifp == nullptr || gp == nullptr)
    return;
  vaskd_pkt_info info;
  memset(&info, 0, sizeof(info));
  memcpy(info.br_name, ifp->name, VASKD_IFNAME_LEN);
  info.ifindex = ifp->ifindex;
  updateUpstream(proto == VASKD_PROTO_MLD ? 1 : 0, ifp, gp, &info);
}

int vaskd_ssm_post_process(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, const vaskd_pkt_info *pkt,
                           int count, const void *actionList, const uint8_t *repAddr)
{
  const vaskd_ssm_action *actions = (const vaskd_ssm_action *)actionList;
  uint8_t grp[16];
  memcpy(grp, gp->addr, len(proto));
  for (int i = 0; i < count && i < kMaxActions; i++) {
    const vaskd_ssm_action &a = actions[i];
    const uint8_t *src = proto == VASKD_PROTO_MLD ? a.src6 : a.src4;
    if (proto == VASKD_PROTO_MLD) {
      orvLog_notice("found IP6 src %04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x, action %x ", src[0] << 8 | src[1],
                    src[2] << 8 | src[3], src[4] << 8 | src[5], src[6] << 8 | src[7], src[8] << 8 | src[9],
                    src[10] << 8 | src[11], src[12] << 8 | src[13], src[14] << 8 | src[15], a.action);
    } else {
      uint32_t s;
      memcpy(&s, src, 4);
      orvLog_notice("found IP4 src %x, action %x\n", ntohl(s), a.action);
    }
    if ((a.action & 0x0F) && router.ops.update_snooping[proto])
      vaskd_snooping_change(proto, ifp, gp, a.action & 0x0F, pkt, src, repAddr);
    if (a.action > 0x0F && (ifp->mode & VASKD_MODE_ROUTED) && router.ops.chg_mfc[proto])
      router.ops.chg_mfc[proto](src, grp);
  }
  return 0;
}

int vaskd_ssm_process_in_filter(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, int n, const void *srcs,
                                vaskd_rep_obj *rep, const vaskd_pkt_info *pkt)
{
  Record r;
  int ret = prologue(r, proto, ifp, gp, n, rep, pkt);
  if (ret != 0)
    return ret;
  if (n == 0 || srcs == nullptr) {
    // IS_IN {} / TO_IN {} / leave: the reporter drops everything.
    detachAllIn(r, gp->in_srcs, false);
    detachAllIn(r, gp->ex_srcs, false);
  } else {
    // IS_IN (B) / TO_IN (B): EXCLUDE links go, INCLUDE links outside B go, B is joined.
    detachAllIn(r, gp->ex_srcs, false);
    for (vaskd_src_obj *s = gp->in_srcs, *next; s; s = next) {
      next = s->next;
      if (!linked(r, s))
        continue;
      if (inList(proto, srcs, n, s->addr) && admit(r, 1, s->addr) == 0) {
        if (router.ops.update_src_timer[proto])
          router.ops.update_src_timer[proto](s);
      } else {
        detach(r, s);
      }
    }
    for (int i = 0; i < n; i++) {
      vaskd_src_obj *s = vaskd_group_src_add(proto, gp, srcAt(proto, srcs, i), VASKD_FILTER_INCLUDE);
      if (s == nullptr)
        return refused(r, 2);
      attach(r, s, 0);
    }
  }
  return epilogue(r);
}

int vaskd_ssm_process_ex_filter(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, int n, const void *srcs,
                                vaskd_rep_obj *rep, const vaskd_pkt_info *pkt)
{
  (void)srcs;
  Record r;
  int ret = prologue(r, proto, ifp, gp, n, rep, pkt);
  if (ret != 0)
    return ret;
  // IS_EX {} / TO_EX {} / v1-v2 report: any source.
  detachAllIn(r, gp->in_srcs, false);
  detachAllIn(r, gp->ex_srcs, true);
  static const uint8_t zero[16] = {};
  vaskd_src_obj *any = vaskd_group_src_add(proto, gp, zero, VASKD_FILTER_EXCLUDE);
  if (any == nullptr)
    return refused(r, 2);
  if (admit(r, linked(r, any) ? 1 : 0, nullptr) != 0)
    return refused(r, 4);
  vaskd_group_src_rep_add(proto, any, rep);
  vaskd_group_rep_src_add(proto, rep, any);
  note(r, 0x13, zero);
  if (router.ops.update_src_timer[proto])
    router.ops.update_src_timer[proto](any);
  return epilogue(r);
}

namespace {

// A + B: the sources join the group's list of the mode, held by the reporter; false when one
// cannot be added.
bool addSources(Record &r, int n, const void *srcs, int mode)
{
  for (int i = 0; i < n && srcs; i++) {
    vaskd_src_obj *s = vaskd_group_src_add(r.proto, r.gp, srcAt(r.proto, srcs, i), mode);
    if (s == nullptr)
      return false;
    attach(r, s, linked(r, s) ? 1 : 0);
  }
  return true;
}

// A - B: the reporter lets go of those of the sources it holds in the group's list of the mode.
void dropSources(Record &r, int n, const void *srcs, int mode)
{
  for (int i = 0; i < n && srcs; i++) {
    vaskd_src_obj *s = vaskd_group_src_lookup(r.proto, r.gp, srcAt(r.proto, srcs, i), mode);
    if (s != nullptr && linked(r, s))
      detach(r, s);
  }
}

// ALLOW and BLOCK mirror each other:
//   INCLUDE (A) + ALLOW (B): A + B     EXCLUDE (X) + ALLOW (B): X - B
//   INCLUDE (A) + BLOCK (B): A - B     EXCLUDE (X) + BLOCK (B): X + B
int changeSources(bool allow, int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, int n, const void *srcs,
                  vaskd_rep_obj *rep, const vaskd_pkt_info *pkt)
{
  Record r;
  int ret = prologue(r, proto, ifp, gp, n, rep, pkt);
  if (ret != 0)
    return ret;
  int mode = excludeMode(r) ? VASKD_FILTER_EXCLUDE : VASKD_FILTER_INCLUDE;
  if (allow != excludeMode(r)) {
    if (!addSources(r, n, srcs, mode))
      return refused(r, 2);
  } else {
    dropSources(r, n, srcs, mode);
  }
  return epilogue(r);
}

}  // namespace

int vaskd_ssm_process_allow_newsrc_filter(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, int n,
                                          const void *srcs, vaskd_rep_obj *rep, const vaskd_pkt_info *pkt)
{
  return changeSources(true, proto, ifp, gp, n, srcs, rep, pkt);
}

int vaskd_ssm_process_block_oldsrc_filter(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, int n,
                                          const void *srcs, vaskd_rep_obj *rep, const vaskd_pkt_info *pkt)
{
  return changeSources(false, proto, ifp, gp, n, srcs, rep, pkt);
}

namespace {

// The upstream filter of one group, over every routed bridge that holds it (both protocols).
template <int ALEN, class Filter> int computeUpstream(int proto, vaskd_group_obj *gp, Filter *f)
{
  if (f == nullptr || gp == nullptr)
    return 2;
  uint8_t(*ex)[ALEN] = (uint8_t(*)[ALEN])calloc(VASKD_MAX_UPSTREAM_SRCS, ALEN);
  uint8_t(*in)[ALEN] = (uint8_t(*)[ALEN])calloc(VASKD_MAX_UPSTREAM_SRCS, ALEN);
  if (ex == nullptr || in == nullptr) {
    free(ex);
    free(in);
    return 2;
  }
  static const uint8_t zero[16] = {};
  memset(f, 0, sizeof(*f));
  gp->filter_mode = gp->ex_srcs != nullptr ? VASKD_FILTER_EXCLUDE : VASKD_FILTER_INCLUDE;
  memcpy(f->group, gp->addr, ALEN);
  int nex = 0, nin = 0;
  bool anySource = false;
  for (vaskd_interface_obj *ifp = router.interfaces; ifp && !anySource; ifp = ifp->next) {
    if (ifp->direction != VASKD_DIR_DOWNSTREAM || !(ifp->mode & VASKD_MODE_ROUTED))
      continue;
    vaskd_group_obj *g = vaskd_interface_group_lookup(proto, ifp, gp->addr);
    if (g == nullptr)
      continue;
    if (vaskd_group_src_lookup(proto, g, zero, VASKD_FILTER_EXCLUDE) != nullptr) {
      anySource = true;
      break;
    }
    for (vaskd_src_obj *s = g->ex_srcs; s && nex < VASKD_MAX_UPSTREAM_SRCS; s = s->next)
      memcpy(ex[nex++], s->addr, ALEN);
    for (vaskd_src_obj *s = g->in_srcs; s && nin < VASKD_MAX_UPSTREAM_SRCS; s = s->next)
      memcpy(in[nin++], s->addr, ALEN);
  }
  if (anySource) {
    f->filter_mode = VASKD_FILTER_EXCLUDE;  // a plain membership
    f->num_srcs = 0;
  } else if (nex > 0) {
    // EXCLUDE wins; what some bridge includes is not excluded.
    for (int i = 0; i < nex; i++)
      if (memcmp(ex[i], zero, ALEN) != 0)
        for (int k = 0; k < nin; k++)
          if (memcmp(ex[i], in[k], ALEN) == 0) {
            memset(ex[i], 0, ALEN);
            break;
          }
    f->filter_mode = VASKD_FILTER_EXCLUDE;
    for (int i = 0; i < nex; i++)
      if (memcmp(ex[i], zero, ALEN) != 0)
        memcpy(f->srcs[f->num_srcs++], ex[i], ALEN);
  } else if (nin > 0) {
    f->filter_mode = VASKD_FILTER_INCLUDE;
    for (int i = 0; i < nin; i++)
      memcpy(f->srcs[f->num_srcs++], in[i], ALEN);
  } else {
    f->filter_mode = VASKD_FILTER_INCLUDE;  // no membership wanted
  }
  free(ex);
  free(in);
  return 0;
}

// The list's sources moved to its front in their order, the rest of its slots zeroed.
template <int ALEN> void orderSources(int count, void *list)
{
  uint8_t(*l)[ALEN] = (uint8_t(*)[ALEN])list;
  static const uint8_t zero[ALEN] = {};
  int k = 0;
  for (int i = 0; i < count && i < VASKD_MAX_UPSTREAM_SRCS; i++)
    if (memcmp(l[i], zero, ALEN) != 0)
      memmove(l[k++], l[i], ALEN);
  for (; k < VASKD_MAX_UPSTREAM_SRCS; k++)
    memset(l[k], 0, ALEN);
}

}  // namespace

void vaskd_igmp_order_upstream_ssm_source_list(int count, void *list) { orderSources<4>(count, list); }

void vaskd_mld_order_upstream_ssm_source_list(int count, void *list) { orderSources<16>(count, list); }

int vaskd_igmp_update_upstream_ssm(vaskd_group_obj *gp, void *filter)
{
  vaskd_igmp_upstream_filter *f = (vaskd_igmp_upstream_filter *)filter;
  int r = computeUpstream<4>(VASKD_PROTO_IGMP, gp, f);
  // Testing r first also covers a null filter, for which computeUpstream returns 2 before num_srcs
  // could be read.
  if (r == 0 && f->num_srcs > 0)
    vaskd_igmp_order_upstream_ssm_source_list((int)f->num_srcs, f->srcs);
  return r;
}

int vaskd_mld_update_upstream_ssm(vaskd_group_obj *gp, void *filter)
{
  vaskd_mld_upstream_filter *f = (vaskd_mld_upstream_filter *)filter;
  int r = computeUpstream<16>(VASKD_PROTO_MLD, gp, f);
  if (r == 0 && f->num_srcs > 0)
    vaskd_mld_order_upstream_ssm_source_list((int)f->num_srcs, f->srcs);
  return r;
}
