// The parts tests replace, holding the real ones.
#include "lanseer.h"

#include <net/if.h>
#include <sys/select.h>
#include <sys/time.h>

static void wallClock(struct timeval *tv) { gettimeofday(tv, nullptr); }

// Commands carry addresses and names from the wire: an argument vector, never a shell.
static int runArgv(const char *desc, const char *const argv[], const char *outPath)
{
  char out[ORV_PATH_MAX];
  if (outPath && orvRoot_path(outPath, out, sizeof(out)) == nullptr)
    return -1;
  orvLog_debug("%s: %s", desc, argv[0]);
  return prctl_runCommandBlocking(argv, outPath ? out : nullptr);
}

static const char *ifIndexToName(unsigned index, char *buf) { return if_indextoname(index, buf); }

LanseerSeams gLanseerSeams = {
    .clock = wallClock,
    .run = runArgv,
    .select = select,
    .ifName = ifIndexToName,
    .apply = azo_LanseerUpdateAzoLanDevices,
};
