/* What every daemon does the same way: joining the framework at start, registering the events
 * it follows, and answering the bus messages every daemon must answer. */
#ifndef ORV_DAEMON_H
#define ORV_DAEMON_H

#include "orv_eid.h"
#include "orv_log.h"
#include "orv_msg.h"
#include "orv_ret.h"
#include "orv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The log lines these calls write carry the calling function's name, as if it had written
 * them itself; from C++ the name is filled in. */
#ifdef __cplusplus
#define ORV_CALLER = __builtin_FUNCTION()
#else
#define ORV_CALLER
#endif

/* ---- Event interests ---- */

/* One event a daemon follows; the name is only for its log lines. */
typedef struct {
  OrvMsgType type;
  const char *name;
} OrvInterest;

/* One (un)register request (ORV_MSG_REGISTER_EVENT_INTEREST or ORV_MSG_UNREGISTER_EVENT_INTEREST)
 * for one event type, from the handle's entity; the result is pivd's answer. */
OrvRet orvMsg_sendInterest(void *msgHandle, OrvMsgType request, OrvMsgType eventType);

/* Registers the list in order, every entry whatever the answers; returns the first refusal
 * (or success). With `logged`, a debug line names each entry before it is sent and an error
 * line each refusal ("registering interest for %s event msg (id %X)", "could not register for
 * event message %s (id %X), returned: %d"). */
OrvRet orvMsg_registerInterests(void *msgHandle, const OrvInterest *list, UINT32 count, UBOOL8 logged,
                                const char *caller ORV_CALLER);

/* ---- The standard messages ---- */

typedef enum {
  ORV_STANDARD_NOTHING = 0, /* no message there (or none that could be read) */
  ORV_STANDARD_OWN,         /* not one of them: the daemon's own to handle */
  ORV_STANDARD_ANSWERED,    /* handled and, when it was a request, replied to */
  ORV_STANDARD_TERMINATE,   /* replied to when asked: the daemon ends now */
  ORV_STANDARD_BUS_LOST,    /* pivd is gone: the daemon ends now */
} OrvStandardMsg;

/* Terminate, log level and log destination: applied, and a request answered with the result
 * (success, or why the destination could not be had). */
OrvStandardMsg orvMsg_answerStandard(void *msgHandle, const OrvMsgHeader *msg);

/* The next message, without waiting, answered here when it is a standard one; a message of
 * the daemon's own is handed over in *msg (the caller frees it: OrvMsgOwner::out()). */
OrvStandardMsg orvMsg_receiveStandard(void *msgHandle, OrvMsgHeader **msg);

/* For a daemon that has no messages of its own: the next message, without waiting; any other
 * request is answered with `others`, any other event dropped. 0 once the daemon must end
 * (terminate, or pivd gone), 1 while it goes on. */
UBOOL8 orvMsg_serveStandardOnly(void *msgHandle, OrvRet others);

/* ---- Start-up ---- */

/* What a daemon says when a start-up step fails, and how it ends. */
typedef struct {
  const char *text; /* said as it stands (no conversions) */
  UBOOL8 logged;    /* as an error log line; otherwise printed on standard output */
  int status;       /* the exit status */
} OrvStartFailure;

typedef struct {
  OrvStartFailure bus;         /* orvMsg_init */
  OrvStartFailure eventHandle; /* orvMsg_getEventHandle */
  /* orvMdm_init: logged as "<prefix>orvMdm_init failed, ret=%d", then the bus and the log are
   * closed and the process exits with -1. */
  const char *dataModelPrefix;
} OrvStartTexts;

/* The launch table's options: `-m <shmId>` sets *shmId; any other is logged ("Invalid option")
 * and skipped. */
void orvDaemon_readOptions(int argc, char **argv, SINT32 *shmId, const char *caller ORV_CALLER);

/* orvMsg_init, orvLog_init, orvMsg_getEventHandle; a failed step ends the process. */
void orvDaemon_joinBus(OrvEntityId eid, void **msgHandle, int *busFd, const OrvStartTexts *texts,
                       const char *caller ORV_CALLER);

/* orvMdm_init; a failure ends the process. */
void orvDaemon_joinDataModel(OrvEntityId eid, void **msgHandle, SINT32 *shmId, const OrvStartTexts *texts,
                             const char *caller ORV_CALLER);

/* A stand-in's start: SIGTERM and SIGINT to onStop, SIGPIPE ignored (a peer that goes must not
 * end it), its log under its own name and level, then orvMsg_init, whose result is returned. */
OrvRet orvDaemon_startStandIn(OrvEntityId eid, const char *name, OrvLogLevel level, void (*onStop)(int),
                              void **msgHandle);

#ifdef __cplusplus
}
#endif

#endif
