// Test seam for programs run by tests: when ORV_TEST_CLOCK names a file, the monotonic clock of
// the process is the real one plus the signed number of seconds written in that file, so a test
// can move a daemon hours ahead (or back) without waiting.
#include "orv_tms.h"

#include <stdio.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

char g_offsetFile[512];
long long g_lastOffset = 0;

void offsetClock(OrvTimestamp *tms)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // A file caught while it is rewritten keeps the offset read before.
  long long offset = g_lastOffset;
  if (FILE *f = fopen(g_offsetFile, "r")) {
    if (fscanf(f, "%lld", &offset) != 1)
      offset = g_lastOffset;
    fclose(f);
  }
  g_lastOffset = offset;
  long long sec = (long long)ts.tv_sec + offset;
  tms->sec = sec > 0 ? (UINT32)sec : 0;
  tms->nsec = (UINT32)ts.tv_nsec;
}

// A "%s" in the name stands for the program's name, so that a lab can move one daemon's clock
// and leave the others' alone.
__attribute__((constructor)) void installOffsetClock()
{
  const char *file = getenv("ORV_TEST_CLOCK");
  if (file == nullptr || *file == '\0')
    return;
  const char *at = strstr(file, "%s");
  int n = at ? snprintf(g_offsetFile, sizeof g_offsetFile, "%.*s%s%s", (int)(at - file), file,
                        program_invocation_short_name, at + 2)
             : snprintf(g_offsetFile, sizeof g_offsetFile, "%s", file);
  if (n > 0 && (size_t)n < sizeof g_offsetFile)
    orvTms_setClock(offsetClock);
}

}  // namespace
