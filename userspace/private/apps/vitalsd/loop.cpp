// The main loop: the bus, and one collection an hour.
#include "vitalsd.h"

#include <errno.h>
#include <signal.h>
#include <sys/select.h>

// Waits in select for a bus message or for what is left of the hour, whichever comes first, then
// collects a snapshot if an hour has passed. The length of the wait and the check after it both
// use lastCollection, so it must be set before the loop is entered. A signal handler ends the loop
// through this flag, and a lost bus connection ends it as well.
volatile sig_atomic_t g_vitalsdTerminate = 0;

UINT32 vitalsdNow(void)
{
  OrvTimestamp t;
  orvTms_get(&t);
  return t.sec;
}

UINT32 vitalsdSecondsToNextCollection(VitalsdState *s, UINT32 now)
{
  if (now < s->lastCollection) {
    // The clock went back: count the hour from now rather than wait for the old time, or
    // spin on a wait that has turned negative.
    orvLog_notice("clock went back by %u s, the next collection is an hour from now", s->lastCollection - now);
    s->lastCollection = now;
  }
  UINT32 elapsed = now - s->lastCollection;
  // With an interval of 3600, 3599 s elapsed gives 1 and 10000 s gives 0; comparing first keeps
  // the unsigned subtraction from wrapping.
  return elapsed >= VITALSD_COLLECT_INTERVAL_SECS ? 0 : VITALSD_COLLECT_INTERVAL_SECS - elapsed;
}

namespace {

void replyOrLog(VitalsdState *s, const OrvMsgHeader *msg, OrvRet result = ORVRET_SUCCESS)
{
  OrvRet ret = orvMsg_sendReply(s->msgHandle, msg, result);
  if (ret != ORVRET_SUCCESS)
    orvLog_error("send response for msg 0x%x failed, ret=%d", msg->type, ret);
}

}  // namespace

bool vitalsdHandleOneMessage(VitalsdState *s)
{
  OrvMsgOwner msg;
  OrvRet ret = orvMsg_receive(s->msgHandle, msg.out());
  if (ret == ORVRET_DISCONNECTED)
    return false;
  if (ret != ORVRET_SUCCESS)
    return true;
  orvLog_debug(" Message Received = 0x%X", msg->type);
  switch (msg->type) {
  case ORV_MSG_SET_LOG_LEVEL:
    orvLog_notice("got set log level  to %d", (int)msg->wordData);
    orvLog_setLevel((OrvLogLevel)msg->wordData);
    replyOrLog(s, msg.get());
    break;
  case ORV_MSG_SET_LOG_DESTINATION:
    orvLog_notice("got set log destination to %d", (int)msg->wordData);
    // a destination that cannot be taken is answered as refused, not as done
    replyOrLog(s, msg.get(), orvLog_setDestination((OrvLogDestination)msg->wordData));
    break;
  case ORV_MSG_VITALSD_CONFIG_CHANGED:
    orvLog_notice("ORV_MSG_VITALSD_CONFIG_CHANGED received\n");
    updateConfigChange(s);
    break;
  default: break;
  }
  return true;
}

int vitalsdMainLoop(VitalsdState *s, int commFd)
{
  while (!g_vitalsdTerminate) {
    orvLog_debug(" Going For Select \n");
    fd_set readFds;
    FD_ZERO(&readFds);
    FD_SET(commFd, &readFds);
    struct timeval tv = {(time_t)vitalsdSecondsToNextCollection(s, vitalsdNow()), 0};
    int n = select(commFd + 1, &readFds, nullptr, nullptr, &tv);
    // A signal interrupts the wait, so the flag is read again here and shutdown does not first run
    // a collection.
    if (g_vitalsdTerminate)
      break;
    if (n > 0 && FD_ISSET(commFd, &readFds)) {
      if (!vitalsdHandleOneMessage(s))
        return 0;
    }
    UINT32 now = vitalsdNow();
    // If the clock is behind lastCollection, the unsigned difference would be huge and collect at
    // once; the next pass moves lastCollection back instead.
    if (now >= s->lastCollection && now - s->lastCollection >= VITALSD_COLLECT_INTERVAL_SECS) {
      orvLog_debug(" Collect Hourly Counters ");
      azoVitalsdCollectCounters(s);
      s->lastCollection = now;
    }
  }
  return 0;
}
