/* Timers: one list per daemon, ordered by expiry; an event is keyed by its handler and context. */
#ifndef ORV_TMR_H
#define ORV_TMR_H

#include "orv_ret.h"
#include "orv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*OrvEventHandler)(void *context);

#define ORV_TMR_NO_EVENT 0xFFFFFFFF
#define ORV_EVENT_NAME_LEN 32

OrvRet orvTmr_init(void **tmrHandle);
void orvTmr_cleanup(void **tmrHandle);
/* Arms (or re-arms) the event (handler, context) to run in ms milliseconds. */
OrvRet orvTmr_set(void *tmrHandle, OrvEventHandler handler, void *context, UINT32 ms, const char *name);
void orvTmr_cancel(void *tmrHandle, OrvEventHandler handler, void *context);
/* Milliseconds until the next event (0 when one is due), ORV_TMR_NO_EVENT when none is pending. */
OrvRet orvTmr_getTimeToNextEvent(const void *tmrHandle, UINT32 *ms);
UINT32 orvTmr_getNumberOfEvents(const void *tmrHandle);
/* Runs every event that is due, in expiry order (same expiry: the order they were set). */
void orvTmr_executeExpiredEvents(void *tmrHandle);
UBOOL8 orvTmr_isEventPresent(const void *tmrHandle, OrvEventHandler handler, void *context);
OrvRet orvTmr_getTimeRemaining(const void *tmrHandle, OrvEventHandler handler, void *context, UINT32 *ms);
void orvTmr_dumpEvents(const void *tmrHandle);

#ifdef __cplusplus
}
#endif
#endif
