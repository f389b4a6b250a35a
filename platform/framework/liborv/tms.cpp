// Time: the monotonic clock (replaceable by tests) and wall-clock text.
#include "orv_tms.h"
#include "orv_clock.h"

#include <stdio.h>
#include <time.h>

namespace {
// Supplies timestamps from a monotonic clock, or from an installed replacement, with arithmetic on
// them, and formats local wall-clock time as text. The replacement is a plain process-wide
// pointer, which does not affect the wall-clock text.
OrvClockFunc g_clock = nullptr;
}

extern "C" {

// Null brings the real monotonic clock back.
void orvTms_setClock(OrvClockFunc clock) { g_clock = clock; }

void orvTms_get(OrvTimestamp *tms)
{
  if (g_clock) {
    g_clock(tms);
    return;
  }
  UINT64 ns = orvClock_monoNs();
  tms->sec = (UINT32)(ns / NSECS_IN_SEC);
  tms->nsec = (UINT32)(ns % NSECS_IN_SEC);
}

void orvTms_delta(const OrvTimestamp *newTms, const OrvTimestamp *oldTms, OrvTimestamp *deltaTms)
{
  UINT64 n = (UINT64)newTms->sec * NSECS_IN_SEC + newTms->nsec;
  UINT64 o = (UINT64)oldTms->sec * NSECS_IN_SEC + oldTms->nsec;
  // A new time before the old one gives zero, not a huge unsigned difference.
  UINT64 d = n > o ? n - o : 0;
  deltaTms->sec = (UINT32)(d / NSECS_IN_SEC);
  deltaTms->nsec = (UINT32)(d % NSECS_IN_SEC);
}

UINT32 orvTms_deltaInMilliSeconds(const OrvTimestamp *newTms, const OrvTimestamp *oldTms)
{
  OrvTimestamp d;
  orvTms_delta(newTms, oldTms, &d);
  UINT64 ms = (UINT64)d.sec * MSECS_IN_SEC + d.nsec / NSECS_IN_MSEC;
  // Saturates, since 32 bits of milliseconds hold only about 49.7 days.
  return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : (UINT32)ms;
}

void orvTms_addMilliSeconds(OrvTimestamp *tms, UINT32 ms)
{
  // Adding 1200 ms to 1 s 900000000 ns makes 1100000000 ns here, so one second carries and the
  // result is 3 s 100000000 ns.
  UINT64 ns = (UINT64)tms->nsec + (UINT64)(ms % MSECS_IN_SEC) * NSECS_IN_MSEC;
  tms->sec += ms / MSECS_IN_SEC + (UINT32)(ns / NSECS_IN_SEC);
  tms->nsec = (UINT32)(ns % NSECS_IN_SEC);
}

OrvRet orvTms_getXSIDateTime(UINT32 t, char *buf, UINT32 bufLen)
{
  if (buf == nullptr || bufLen == 0)
    return ORVRET_INVALID_ARGUMENTS;
  // A t of 0 stands for the current time.
  time_t now = t ? (time_t)t : time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr) {
    buf[0] = '\0';
    return ORVRET_INTERNAL_ERROR;
  }
  char tmp[64];
  size_t n = strftime(tmp, sizeof(tmp), "%Y-%m-%dT%H:%M:%S%z", &tm);
  // %z gives +hhmm; the XSI form has +hh:mm.
  if (n >= 5) {
    char zone[8];
    // Turns +0200 into +02:00.
    snprintf(zone, sizeof(zone), "%c%c%c:%c%c", tmp[n - 5], tmp[n - 4], tmp[n - 3], tmp[n - 2], tmp[n - 1]);
    tmp[n - 5] = '\0';
    int w = snprintf(buf, bufLen, "%s%s", tmp, zone);
    return (w > 0 && (UINT32)w < bufLen) ? ORVRET_SUCCESS : ORVRET_RESOURCE_EXCEEDED;
  }
  buf[0] = '\0';
  return ORVRET_INTERNAL_ERROR;
}

}  // extern "C"
