// A daemon's start-up: its launch options, the bus, the log, the event handle, the data model.
#include "orv_daemon.h"
#include "orv_log.h"
#include "orv_mdm.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern "C" {

// Ends the process with the status the failure carries. fputs adds no newline, so a text meant for
// stdout has to bring its own.
[[noreturn]] static void fail(const OrvStartFailure &f, const char *caller)
{
  if (f.logged)
    log_log(LOG_LEVEL_ERR, caller, __LINE__, "%s", f.text);
  else
    fputs(f.text, stdout);
  exit(f.status);
}

// Without -m, *shmId keeps the value the caller gave it. Text that is not a number becomes 0
// through atoi.
void orvDaemon_readOptions(int argc, char **argv, SINT32 *shmId, const char *caller)
{
  int c;
  // Silences getopt's own message on stderr; the log line below reports a bad option instead.
  opterr = 0;
  while ((c = getopt(argc, argv, "m:")) != -1) {
    if (c == 'm')
      *shmId = atoi(optarg);
    else
      log_log(LOG_LEVEL_ERR, caller, __LINE__, "Invalid option");
  }
}

void orvDaemon_joinBus(OrvEntityId eid, void **msgHandle, int *busFd, const OrvStartTexts *texts, const char *caller)
{
  if (orvMsg_init(eid, msgHandle) != ORVRET_SUCCESS)
    fail(texts->bus, caller);
  orvLog_init(eid);
  if (orvMsg_getEventHandle(*msgHandle, busFd) != ORVRET_SUCCESS)
    fail(texts->eventHandle, caller);
}

// Returns only on success. It needs the handle from orvDaemon_joinBus, and on failure closes it
// before ending the process.
void orvDaemon_joinDataModel(OrvEntityId eid, void **msgHandle, SINT32 *shmId, const OrvStartTexts *texts,
                             const char *caller)
{
  OrvRet ret = orvMdm_init(eid, *msgHandle, shmId);
  if (ret == ORVRET_SUCCESS)
    return;
  // Said before the log is closed: it still goes where the daemon's lines go.
  log_log(LOG_LEVEL_ERR, caller, __LINE__, "%sorvMdm_init failed, ret=%d", texts->dataModelPrefix, ret);
  orvMsg_cleanup(msgHandle);
  orvLog_cleanup();
  exit(-1);
}

// Leaves a failed bus start to the caller as a return value instead of exiting. The handlers go in
// first, so a stop signal during start-up already reaches onStop.
OrvRet orvDaemon_startStandIn(OrvEntityId eid, const char *name, OrvLogLevel level, void (*onStop)(int),
                              void **msgHandle)
{
  signal(SIGTERM, onStop);
  signal(SIGINT, onStop);
  // Writing to a closed socket then fails with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  orvLog_initWithName(eid, name);
  orvLog_setLevel(level);
  return orvMsg_init(eid, msgHandle);
}

}  // extern "C"
