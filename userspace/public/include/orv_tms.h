/* Time: a monotonic clock for deadlines, wall-clock text for stamps. */
#ifndef ORV_TMS_H
#define ORV_TMS_H

#include "orv_ret.h"
#include "orv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  UINT32 sec;
  UINT32 nsec;
} OrvTimestamp;

#define NSECS_IN_SEC 1000000000
#define NSECS_IN_MSEC 1000000
#define MSECS_IN_SEC 1000

void orvTms_get(OrvTimestamp *tms);
/* deltaTms = newTms - oldTms (zero when oldTms is later). */
void orvTms_delta(const OrvTimestamp *newTms, const OrvTimestamp *oldTms, OrvTimestamp *deltaTms);
UINT32 orvTms_deltaInMilliSeconds(const OrvTimestamp *newTms, const OrvTimestamp *oldTms);
void orvTms_addMilliSeconds(OrvTimestamp *tms, UINT32 ms);
/* ISO 8601 date-time of t (seconds since the epoch; 0 is now), e.g. "2026-12-18T14:23:25+00:00". */
OrvRet orvTms_getXSIDateTime(UINT32 t, char *buf, UINT32 bufLen);

/* Test seam: replaces the monotonic clock of this process (NULL restores it). */
typedef void (*OrvClockFunc)(OrvTimestamp *tms);
void orvTms_setClock(OrvClockFunc clock);

#ifdef __cplusplus
}
#endif
#endif
