// Timers: one sorted list per handle. Events due at the same moment run in the order they were set.
#include "orv_log.h"
#include "orv_mem.h"
#include "orv_tmr.h"
#include "orv_tms.h"

#include <stdio.h>
#include <string.h>

namespace {

// Keeps timers on a linked list in expiry order and runs the due ones when its owner asks. Handler
// and context together identify an event, so setting the same pair again moves the pending event
// instead of adding a second. Nothing here waits or fires by itself: the owner asks how long until
// the head is due, waits that long and then has the expired events executed. The list has no lock,
// so calls on one handle must not overlap.
struct TimerEvent {
  TimerEvent *next;
  UINT64 expiryMs;
  UINT64 order;  // ties broken by the order of setting
  OrvEventHandler handler;
  void *context;
  char name[ORV_EVENT_NAME_LEN];
};

struct TimerList {
  TimerEvent *head;
  UINT32 count;
  UINT64 setCounter;
};

UINT64 nowMs()
{
  OrvTimestamp ts;
  orvTms_get(&ts);
  // Widened before the multiplication, so seconds times 1000 cannot wrap at 32 bits; 2 s and
  // 345678901 ns give 2345.
  return (UINT64)ts.sec * 1000u + ts.nsec / 1000000u;
}

// Unlinks the event (handler, context); returns it or null.
TimerEvent *unlink(TimerList *l, OrvEventHandler handler, void *context)
{
  // pp points at the link that leads to the event, be it head or a next, so removing the first one
  // needs no special case. The caller owns the result and must free it or insert it again.
  for (TimerEvent **pp = &l->head; *pp; pp = &(*pp)->next) {
    TimerEvent *e = *pp;
    if (e->handler == handler && e->context == context) {
      *pp = e->next;
      l->count--;
      return e;
    }
  }
  return nullptr;
}

const TimerEvent *find(const TimerList *l, OrvEventHandler handler, void *context)
{
  for (const TimerEvent *e = l->head; e; e = e->next)
    if (e->handler == handler && e->context == context)
      return e;
  return nullptr;
}

}  // namespace

extern "C" {

OrvRet orvTmr_init(void **tmrHandle)
{
  if (tmrHandle == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  TimerList *l = (TimerList *)orvMem_alloc(sizeof(TimerList), ALLOC_ZEROIZE);
  if (l == nullptr)
    return ORVRET_RESOURCE_EXCEEDED;
  *tmrHandle = l;
  return ORVRET_SUCCESS;
}

void orvTmr_cleanup(void **tmrHandle)
{
  if (tmrHandle == nullptr || *tmrHandle == nullptr)
    return;
  TimerList *l = (TimerList *)*tmrHandle;
  while (l->head) {
    TimerEvent *e = l->head;
    l->head = e->next;
    orvMem_free(e);
  }
  orvMem_free(l);
  *tmrHandle = nullptr;
}

OrvRet orvTmr_set(void *tmrHandle, OrvEventHandler handler, void *context, UINT32 ms, const char *name)
{
  TimerList *l = (TimerList *)tmrHandle;
  if (l == nullptr || handler == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  // A pending event is taken out and its memory reused, so setting it again cannot fail for lack
  // of memory. It gets a new order and a new place in the list.
  TimerEvent *e = unlink(l, handler, context);
  if (e == nullptr) {
    e = (TimerEvent *)orvMem_alloc(sizeof(TimerEvent), ALLOC_ZEROIZE);
    if (e == nullptr)
      return ORVRET_RESOURCE_EXCEEDED;
  }
  e->handler = handler;
  e->context = context;
  e->expiryMs = nowMs() + ms;
  e->order = ++l->setCounter;
  snprintf(e->name, sizeof(e->name), "%s", name ? name : "");
  // Insert behind every event that is due no later: equal expiries keep their setting order.
  TimerEvent **pp = &l->head;
  // With expiries 100, 200, 200, 300 a new 200 goes in just before the 300.
  while (*pp && (*pp)->expiryMs <= e->expiryMs)
    pp = &(*pp)->next;
  e->next = *pp;
  *pp = e;
  l->count++;
  return ORVRET_SUCCESS;
}

void orvTmr_cancel(void *tmrHandle, OrvEventHandler handler, void *context)
{
  TimerList *l = (TimerList *)tmrHandle;
  if (l == nullptr)
    return;
  orvMem_free(unlink(l, handler, context));
}

OrvRet orvTmr_getTimeToNextEvent(const void *tmrHandle, UINT32 *ms)
{
  const TimerList *l = (const TimerList *)tmrHandle;
  if (ms == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  if (l == nullptr || l->head == nullptr) {
    *ms = ORV_TMR_NO_EVENT;
    return ORVRET_NO_MORE_INSTANCES;
  }
  UINT64 now = nowMs();
  // An overdue event gives 0 instead of a wrapped difference. The result is then held below
  // ORV_TMR_NO_EVENT, which stands for an empty list.
  UINT64 d = l->head->expiryMs > now ? l->head->expiryMs - now : 0;
  *ms = d >= ORV_TMR_NO_EVENT ? ORV_TMR_NO_EVENT - 1 : (UINT32)d;
  return ORVRET_SUCCESS;
}

UINT32 orvTmr_getNumberOfEvents(const void *tmrHandle)
{
  const TimerList *l = (const TimerList *)tmrHandle;
  return l ? l->count : 0;
}

void orvTmr_executeExpiredEvents(void *tmrHandle)
{
  TimerList *l = (TimerList *)tmrHandle;
  if (l == nullptr)
    return;
  UINT64 now = nowMs();
  // Only events set before this pass started run in it, so a handler that re-arms
  // itself with 0 ms cannot keep the pass going forever.
  UINT64 lastOrder = l->setCounter;
  // Each round starts again at the head, because the handler just run may have changed the list.
  // Due events with a newer order are stepped over and stay queued for the next pass.
  for (;;) {
    TimerEvent **pp = &l->head;
    while (*pp && (*pp)->expiryMs <= now && (*pp)->order > lastOrder)
      pp = &(*pp)->next;
    TimerEvent *e = *pp;
    if (e == nullptr || e->expiryMs > now)
      break;
    // Unlink before running: the handler may set or cancel any event, itself included.
    *pp = e->next;
    l->count--;
    OrvEventHandler h = e->handler;
    void *ctx = e->context;
    // The event is gone before its handler runs, which is why handler and context were copied out
    // first.
    orvMem_free(e);
    h(ctx);
  }
}

UBOOL8 orvTmr_isEventPresent(const void *tmrHandle, OrvEventHandler handler, void *context)
{
  const TimerList *l = (const TimerList *)tmrHandle;
  return l && find(l, handler, context) ? TRUE : FALSE;
}

OrvRet orvTmr_getTimeRemaining(const void *tmrHandle, OrvEventHandler handler, void *context, UINT32 *ms)
{
  const TimerList *l = (const TimerList *)tmrHandle;
  if (l == nullptr || ms == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  const TimerEvent *e = find(l, handler, context);
  if (e == nullptr)
    return ORVRET_OBJECT_NOT_FOUND;
  UINT64 now = nowMs();
  *ms = e->expiryMs > now ? (UINT32)(e->expiryMs - now) : 0;
  return ORVRET_SUCCESS;
}

void orvTmr_dumpEvents(const void *tmrHandle)
{
  const TimerList *l = (const TimerList *)tmrHandle;
  if (l == nullptr)
    return;
  UINT64 now = nowMs();
  orvLog_debug("%u timer events", l->count);
  // The difference is signed, so an overdue event shows a negative time.
  for (const TimerEvent *e = l->head; e; e = e->next)
    orvLog_debug("  %s in %lld ms", e->name, (long long)e->expiryMs - (long long)now);
}

}  // extern "C"
