// The clock and the random source, which tests replace, and the settings. A test of the program
// gives the seams in its environment, so that hours of sleeping take no time:
//   QUD_CLOCK_OFFSET_FILE  a file holding seconds added to both the framework clock and the
//                          wall clock (read at every look at the time, so a test moves time on)
//   QUD_RANDOM             the value every random draw returns
#include "qud.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

QudSeams g_qudSeams = {.clockOffsetFile = nullptr, .fixedRandom = false, .randomValue = 0};

namespace {

long clockOffsetSec(void)
{
  if (g_qudSeams.clockOffsetFile == nullptr)
    return 0;
  FILE *f = fopen(g_qudSeams.clockOffsetFile, "re");
  if (f == nullptr)
    return 0;
  long v = 0;
  if (fscanf(f, "%ld", &v) != 1 || v < 0)
    v = 0;
  fclose(f);
  return v;
}

void offsetClock(OrvTimestamp *tms)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  tms->sec = (UINT32)(ts.tv_sec + clockOffsetSec());
  tms->nsec = (UINT32)ts.tv_nsec;
}

// The seams a test gives the program in its environment.
void seamsFromEnvironment(QudSeams *seams)
{
  const char *f = getenv("QUD_CLOCK_OFFSET_FILE");
  if (f && *f)
    seams->clockOffsetFile = f;
  const char *r = getenv("QUD_RANDOM");
  if (r && *r) {
    seams->fixedRandom = true;
    seams->randomValue = strtol(r, nullptr, 10);
    if (seams->randomValue < 0)
      seams->randomValue = 0;
  }
}

}  // namespace

void qudSeamsInit(void)
{
  seamsFromEnvironment(&g_qudSeams);
  if (g_qudSeams.clockOffsetFile)
    orvTms_setClock(offsetClock);
  // The seed: four bytes of the kernel's entropy.
  unsigned int seed = (unsigned int)time(nullptr);
  int fd = open("/dev/random", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (read(fd, &seed, sizeof(seed)) != (ssize_t)sizeof(seed))
      seed ^= (unsigned int)getpid();
    close(fd);
  }
  srandom(seed);
}

uint64_t qudNowMs(void)
{
  OrvTimestamp t;
  orvTms_get(&t);
  return (uint64_t)t.sec * 1000 + t.nsec / NSECS_IN_MSEC;
}

long qudWallTime(void) { return (long)time(nullptr) + clockOffsetSec(); }

long qudRandom(void) { return g_qudSeams.fixedRandom ? g_qudSeams.randomValue : random(); }

void qudReadSetting(const char *file, const char *builtin, char *out, size_t size)
{
  snprintf(out, size, "%s", builtin);
  char path[ORV_PATH_MAX];
  if (!orvRoot_path(file, path, sizeof(path)))
    return;
  FILE *f = fopen(path, "re");
  if (f == nullptr)
    return;
  char line[256];
  if (fgets(line, sizeof(line), f)) {
    line[strcspn(line, "\r\n")] = '\0';
    if (line[0])
      snprintf(out, size, "%s", line);
  }
  fclose(f);
}
