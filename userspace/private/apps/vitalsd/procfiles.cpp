// The kernel's figures: load average, memory and the Wi-Fi interface's packet counters.
#include "vitalsd.h"
#include "orv_root.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Reads load, memory and Wi-Fi figures from the kernel's text files into a VitalsdCounters. Each
// of the three readers opens its file here: a copy under ORV_ROOT is preferred, and the plain path
// is used when the variable is unset or empty, the joined path does not fit or the copy is absent.
// A load file that cannot be opened sets the load to 0, while the memory and Wi-Fi fields keep the
// values they had.
FILE *vitalsdOpenProc(const char *path)
{
  // orvRoot_path never moves /proc; a test's fixture sits under the root instead.
  const char *root = getenv("ORV_ROOT");
  if (root != nullptr && *root != '\0') {
    char rooted[ORV_PATH_MAX];
    int n = snprintf(rooted, sizeof(rooted), "%s%s", root, path);
    if (n > 0 && (size_t)n < sizeof(rooted) && access(rooted, F_OK) == 0)
      return fopen(rooted, "r");
  }
  return fopen(path, "r");
}

UINT32 vitalsdLoadFromLine(const char *line)
{
  float one = 0, five = 0, fifteen = 0;
  char procs[1024];
  int last = 0;
  // Three numbers are enough, the last two fields being optional: "0.1 0.2" converts only two and
  // gives 0.
  if (sscanf(line, "%f %f %f %1023s %d", &one, &five, &fifteen, procs, &last) < 3)
    return 0;
  // Truncation toward zero; an idle system still reports 1. Out-of-range text is no load.
  if (!(fifteen >= 0.0f && fifteen < 1.0e9f))
    return 0;
  // The test above is negated so that NaN, which fails both comparisons, is refused too, and its
  // upper bound keeps this cast in range. 2.70 becomes 2, and 0.99 becomes 0 and is then reported
  // as 1.
  UINT32 load = (UINT32)fifteen;
  return load == 0 ? 1 : load;
}

void getCPUUtilization(VitalsdCounters *c)
{
  FILE *f = vitalsdOpenProc("/proc/loadavg");
  if (f == nullptr) {
    orvLog_error(" Error opening file /proc/loadavg ");
    c->CPUUtilization = 0;
    return;
  }
  char line[1024];
  if (fgets(line, sizeof(line), f) == nullptr) {
    orvLog_error(" Error Reading from file /proc/loadavg ");
    c->CPUUtilization = 0;
  } else {
    c->CPUUtilization = vitalsdLoadFromLine(line);
    orvLog_debug("last 15 minuter CPU Utilization is - %d", (int)c->CPUUtilization);
  }
  fclose(f);
}

void getAvailableMemory(VitalsdCounters *c)
{
  FILE *f = vitalsdOpenProc("/proc/meminfo");
  if (f == nullptr) {
    orvLog_error(" Error opening file /proc/meminfo ");
    return;
  }
  bool total = false, free = false;
  char line[512];
  // The two lines may come in either order, and reading stops once both have been parsed.
  while ((!total || !free) && fgets(line, sizeof(line), f)) {
    char name[128], value[128];
    bool isTotal = !total && strstr(line, "MemTotal") != nullptr;
    bool isFree = !free && strstr(line, "MemFree") != nullptr;
    if (!isTotal && !isFree)
      continue;
    if (sscanf(line, "%127s %127s", name, value) != 2)
      continue;
    UINT32 v = (UINT32)strtoul(value, nullptr, 10);
    if (isTotal) {
      c->TotalMemory = v;
      total = true;
    } else {
      c->FreeMemory = v;
      free = true;
    }
  }
  fclose(f);
}

bool vitalsdWifiFromDevLine(const char *line, VitalsdCounters *c)
{
  // "wl0:123 ..." reads like "wl0: 123 ...": a blank goes after a colon followed by a digit.
  char spaced[1024];
  size_t o = 0;
  // One pass can add two characters, so the bound leaves room for both and the terminator; a
  // longer line is cut.
  for (size_t i = 0; line[i] != '\0' && o + 2 < sizeof(spaced); i++) {
    spaced[o++] = line[i];
    if (line[i] == ':' && line[i + 1] >= '0' && line[i + 1] <= '9')
      spaced[o++] = ' ';
  }
  spaced[o] = '\0';
  if (strstr(spaced, "wl0") == nullptr)
    return false;
  // Name, then 8 receive and 8 transmit columns.
  unsigned long long col[16] = {};
  char name[64];
  int n = sscanf(spaced, "%63s %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", name,
                 &col[0], &col[1], &col[2], &col[3], &col[4], &col[5], &col[6], &col[7], &col[8], &col[9], &col[10],
                 &col[11], &col[12], &col[13], &col[14], &col[15]);
  (void)n;  // columns that are missing stay 0
  // Columns 0 to 7 are receive and 8 to 15 transmit, each group starting with bytes, packets,
  // errors and drops. The casts keep the low 32 bits, so 4294967297 becomes 1.
  c->WifiRxPkt = (UINT32)col[1];
  c->WifiRxErr = (UINT32)col[2];
  c->WifiRxDrop = (UINT32)col[3];
  c->WifiTxPkt = (UINT32)col[9];
  c->WifiTxErr = (UINT32)col[10];
  c->WifiTxDrop = (UINT32)col[11];
  return true;
}

void getWifiStats(VitalsdCounters *c)
{
  orvLog_debug("Get Wifi Stats ");
  FILE *f = vitalsdOpenProc("/proc/net/dev");
  if (f == nullptr)
    return;
  char line[512];
  int lineNo = 0;
  while (fgets(line, sizeof(line), f)) {
    // The first two lines are column headings.
    if (++lineNo <= 2)
      continue;
    if (vitalsdWifiFromDevLine(line, c))
      break;
  }
  fclose(f);
}
