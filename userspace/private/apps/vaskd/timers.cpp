// Timers of the membership state: reporters, sources, emptied groups and the version flags.
#include "vaskd.h"

#include "orv.h"

namespace {

// The hook runs first because it is handed the group, which vaskd_group_destroy() then frees.
void dropAndDestroy(int proto, vaskd_group_obj *gp)
{
  if (router.ops.drop_membership[proto])
    router.ops.drop_membership[proto](nullptr, gp);
  vaskd_group_destroy(proto, gp);
}

void reporterExpired(int proto, vaskd_rep_obj *rep)
{
  // The group is read out now because vaskd_rep_cleanup() frees the reporter. Collecting
  // afterwards matters: if this was the last reporter, the group goes at once, otherwise its
  // unreported sources are pruned.
  vaskd_group_obj *gp = rep->group;
  vaskd_rep_cleanup(proto, gp, rep);
  if (gp != nullptr)
    vaskd_collect_group(proto, gp);
}

// The source's own filter_mode names the list it hangs on; with the other mode vaskd_src_cleanup()
// would not find it and would leave it alone.
void sourceExpired(int proto, vaskd_src_obj *src) { vaskd_src_cleanup(proto, src->group, src, src->filter_mode); }

void restart(OrvEventHandler h, void *ctx, const char *name, const char *failure)
{
  // Handler and context together identify an event. Cancelling the pending one first makes the
  // full timeout count from now and keeps a single event per object.
  if (orvTmr_isEventPresent(tmrHandle, h, ctx))
    orvTmr_cancel(tmrHandle, h, ctx);
  if (orvTmr_set(tmrHandle, h, ctx, VASKD_MEMBERSHIP_TIMEOUT_MS, name) != ORVRET_SUCCESS)
    orvLog_error("%s", failure);
}

}  // namespace

void vaskd_igmp_timer_reporter(void *rep) { reporterExpired(VASKD_PROTO_IGMP, (vaskd_rep_obj *)rep); }
void vaskd_igmp_timer_source(void *src) { sourceExpired(VASKD_PROTO_IGMP, (vaskd_src_obj *)src); }
void vaskd_igmp_timer_group(void *gp) { dropAndDestroy(VASKD_PROTO_IGMP, (vaskd_group_obj *)gp); }
void vaskd_igmp_v2_bckcomp_tmr(void *gp) { ((vaskd_group_obj *)gp)->v2_host_present = 0; }
// The flag kept an emptied group from its deletion timer; with the flag gone it gets one, or
// the group would outlive every member without any timer.
void vaskd_igmp_v1_bckcomp_tmr(void *g)
{
  vaskd_group_obj *gp = (vaskd_group_obj *)g;
  // Must be cleared before the call below, which returns without arming the deletion timer while
  // an IGMP group still has this flag set.
  gp->v1_host_present = 0;
  if (gp->in_srcs == nullptr && gp->ex_srcs == nullptr)
    vaskd_update_group_src_reporters(VASKD_PROTO_IGMP, gp);
}

void vaskd_mld_timer_reporter(void *rep) { reporterExpired(VASKD_PROTO_MLD, (vaskd_rep_obj *)rep); }
void vaskd_mld_timer_source(void *src) { sourceExpired(VASKD_PROTO_MLD, (vaskd_src_obj *)src); }
void vaskd_mld_timer_group(void *gp) { dropAndDestroy(VASKD_PROTO_MLD, (vaskd_group_obj *)gp); }
// Clearing is enough here: vaskd_update_group_src_reporters() checks v1_host_present for IGMP
// groups only, so this flag never held back an MLD group's deletion timer.
void vaskd_mld_v1_bckcomp_tmr(void *gp) { ((vaskd_group_obj *)gp)->v1_host_present = 0; }

// Starts or prolongs the reporter's life. vaskd_rep_cleanup() cancels the same handler and pointer
// pair, so no event is left pointing at a freed reporter.
void vaskd_igmp_update_rep_timer(vaskd_rep_obj *rep)
{
  restart(vaskd_igmp_timer_reporter, rep, "vaskd_igmp_timer_reporter", "vaskd_igmp_timer_reporter set failed");
}

void vaskd_igmp_update_source_timer(vaskd_src_obj *src)
{
  restart(vaskd_igmp_timer_source, src, "vaskd_igmp_timer_source", "vaskd_igmp_timer_source set failed");
}

void vaskd_mld_update_rep_timer(vaskd_rep_obj *rep)
{
  restart(vaskd_mld_timer_reporter, rep, "vaskd_mld_timer_reporter", "vaskd_mld_timer_reporter set failed");
}

void vaskd_mld_update_source_timer(vaskd_src_obj *src)
{
  restart(vaskd_mld_timer_source, src, "vaskd_mld_timer_source", "vaskd_mld_timer_source set failed");
}

int vaskd_igmp_admission_control(vaskd_group_obj *, int, const vaskd_pkt_info *, const void *, const void *)
{
  return 0;
}

int vaskd_mld_admission_control(vaskd_group_obj *, int, const vaskd_pkt_info *, const void *, const void *)
{
  return 0;
}
