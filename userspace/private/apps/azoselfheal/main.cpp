// azoselfheal start-up: join the framework, register the events, settle the first connection,
// then run the message loop. A failed start-up leaves the daemon idle until it is stopped.
#include "azoselfheal.h"

#include <stdlib.h>
#include <unistd.h>

// -v as the other daemons take it: 0 error, 1 notice, anything else debug.
static OrvLogLevel levelFromOption(const char *arg)
{
  int v = atoi(arg);
  return v == 0 ? LOG_LEVEL_ERR : v == 1 ? LOG_LEVEL_NOTICE : LOG_LEVEL_DEBUG;
}

int main(int argc, char **argv)
{
  // -m names a shared-memory segment, which this data model does not use.
  OrvLogLevel level = LOG_LEVEL_ERR;
  int c;
  opterr = 0;
  while ((c = getopt(argc, argv, "m:v:")) != -1) {
    if (c == 'v')
      level = levelFromOption(optarg);
  }

  static SelfHealContext ctx;
  orvLog_init(EID_AZOSELFHEAL);
  orvLog_setLevel(level);

  OrvRet ret = orvMsg_init(EID_AZOSELFHEAL, &ctx.msgHandle);
  orvLog_debug("orvMsg_init: %d", ret);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("orvMsg_init failed: %d", ret);
  } else {
    SINT32 shmId = 0;
    ret = orvMdm_init(EID_AZOSELFHEAL, ctx.msgHandle, &shmId);
    orvLog_debug("orvMdm_init: %d", ret);
    if (ret != ORVRET_SUCCESS)
      orvLog_error("orvMdm_init failed: %d", ret);
  }
  if (ret == ORVRET_SUCCESS) {
    ret = registerForEvents(&ctx);
    orvLog_debug("registerForEvents: %d", ret);
    if (ret != ORVRET_SUCCESS)
      orvLog_error("registerForEvents failed: %d", ret);
  }
  if (ret == ORVRET_SUCCESS) {
    ret = setFirstConnection();
    if (ret != ORVRET_SUCCESS)
      orvLog_error("setFirstConnection failed: %d", ret);
  }
  if (ret == ORVRET_SUCCESS)
    selfHealMessageLoop(&ctx);

  // Not retried: pivd would only refuse again. Idle until stopped.
  for (;;) {
    unregisterEvents(&ctx);
    orvMdm_cleanup();
    orvMsg_cleanup(&ctx.msgHandle);
    orvLog_cleanup();
    sleep(1);
  }
}
