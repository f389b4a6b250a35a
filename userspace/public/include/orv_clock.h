/* The monotonic clock, read directly: for time-outs and measurements that a test's replaced
 * clock (orvTms_setClock) must not move. */
#ifndef ORV_CLOCK_H
#define ORV_CLOCK_H

#include <time.h>

#include "orv_types.h"

static inline UINT64 orvClock_monoNs(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (UINT64)ts.tv_sec * 1000000000u + (UINT64)ts.tv_nsec;
}

static inline UINT64 orvClock_monoUs(void) { return orvClock_monoNs() / 1000u; }
static inline UINT64 orvClock_monoMs(void) { return orvClock_monoNs() / 1000000u; }

#endif
