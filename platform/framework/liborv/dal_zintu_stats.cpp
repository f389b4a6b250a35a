// Traffic figures of the registered set-top boxes, through the flow-cache statistics calls the
// daemon hands over: one query per box, its counters written into the box's registry entry.
#include "fcctl.h"
#include "orv_dal.h"
#include "orv_log.h"
#include "orv_owners.h"
#include "orv_utl.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr UINT32 kLockTimeoutMs = 5000;
constexpr int kMaxBoxes = ORV_DAL_ZINTU_MAX_BOXES;

struct FlowFns {
  FcCtlCreateFlwStatsQueryFn create = nullptr;
  FcCtlGetFlwStatsQueryFn get = nullptr;
  FcCtlDeleteFlwStatsQueryFn del = nullptr;
};

// The query of one box, kept between refreshes (the daemon calling them is single-threaded).
struct BoxQuery {
  bool used = false;
  bool seen = false;
  char mac[MAC_STR_LEN + 1] = {};
  char ip[16] = {};
  int queryIndex = -1;
};

FlowFns g_fns;
BoxQuery g_queries[kMaxBoxes];

BoxQuery *queryFor(const char *mac, const char *ip)
{
  BoxQuery *freeSlot = nullptr;
  for (BoxQuery &q : g_queries) {
    if (q.used && strcmp(q.mac, mac) == 0) {
      if (strcmp(q.ip, ip) == 0)
        return &q;
      // The box moved: its old flows are someone else's now.
      g_fns.del(q.queryIndex);
      q = BoxQuery();
    }
    if (!q.used && freeSlot == nullptr)
      freeSlot = &q;
  }
  if (freeSlot == nullptr)
    return nullptr;
  FcFlwStatsQuery fq = {};
  snprintf(fq.ipAddr, sizeof(fq.ipAddr), "%s", ip);
  if (g_fns.create(&fq) != 0) {
    orvLog_error("could not create a flow statistics query for %s", ip);
    return nullptr;
  }
  freeSlot->used = true;
  snprintf(freeSlot->mac, sizeof(freeSlot->mac), "%s", mac);
  snprintf(freeSlot->ip, sizeof(freeSlot->ip), "%s", ip);
  freeSlot->queryIndex = fq.queryIndex;
  return freeSlot;
}

// The registry's counters are 32 bits wide and wrap, as interface counters do.
bool refreshEntry(AzoZintuDeviceObject *box, BoxQuery *q)
{
  FcFlwStatsQuery fq = {};
  fq.queryIndex = q->queryIndex;
  snprintf(fq.ipAddr, sizeof(fq.ipAddr), "%s", q->ip);
  if (g_fns.get(&fq) != 0)
    return false;
  UINT32 txp = (UINT32)fq.txPackets, txb = (UINT32)fq.txBytes, rxp = (UINT32)fq.rxPackets, rxb = (UINT32)fq.rxBytes;
  if (box->txPackets == txp && box->txBytes == txb && box->rxPackets == rxp && box->rxBytes == rxb)
    return false;
  box->txPackets = txp;
  box->txBytes = txb;
  box->rxPackets = rxp;
  box->rxBytes = rxb;
  return true;
}

}  // namespace

extern "C" {

void orvDal_initialiseFlowStatsFunctions(FcCtlCreateFlwStatsQueryFn create, FcCtlGetFlwStatsQueryFn get,
                                         FcCtlDeleteFlwStatsQueryFn del)
{
  if (g_fns.del != nullptr) {
    for (BoxQuery &q : g_queries) {
      if (q.used)
        g_fns.del(q.queryIndex);
      q = BoxQuery();
    }
  }
  g_fns = FlowFns();
  if (create && get && del) {
    g_fns.create = create;
    g_fns.get = get;
    g_fns.del = del;
  }
}

int orvDal_updateZintuStats(void)
{
  OrvLockGuard lock(OrvLockGuard::ReuseHeld{}, kLockTimeoutMs);
  if (!lock)
    return 0;
  bool haveFns = g_fns.create != nullptr;
  for (BoxQuery &q : g_queries)
    q.seen = false;
  int boxes = 0;
  OrvInstanceWalk<AzoZintuDeviceObject> walk(OGF_NO_VALUE_UPDATE);
  for (auto &box : walk) {
    boxes++;
    if (!haveFns || box->MACAddress == nullptr || box->IPAddress == nullptr)
      continue;
    BoxQuery *q = queryFor(box->MACAddress, box->IPAddress);
    if (q == nullptr)
      continue;
    q->seen = true;
    if (refreshEntry(box.obj.get(), q)) {
      OrvRet r = box.obj.set(box.iidStack);
      if (r != ORVRET_SUCCESS)
        orvLog_error("could not write the traffic figures of %s, ret=%d", box->MACAddress, r);
    }
  }
  // Boxes that left the registry: their queries go too.
  for (BoxQuery &q : g_queries) {
    if (q.used && !q.seen) {
      if (haveFns)
        g_fns.del(q.queryIndex);
      q = BoxQuery();
    }
  }
  return boxes;
}

}  // extern "C"
