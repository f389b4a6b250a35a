// The bus messages every daemon answers the same way.
#include "orv_daemon.h"
#include "orv_log.h"

extern "C" {

OrvStandardMsg orvMsg_answerStandard(void *msgHandle, const OrvMsgHeader *msg)
{
  OrvStandardMsg kind = ORV_STANDARD_ANSWERED;
  OrvRet ret = ORVRET_SUCCESS;
  switch (msg->type) {
  case ORV_MSG_TERMINATE:
    kind = ORV_STANDARD_TERMINATE;
    break;
  case ORV_MSG_SET_LOG_LEVEL:
    orvLog_setLevel((OrvLogLevel)msg->wordData);
    break;
  case ORV_MSG_SET_LOG_DESTINATION:
    // A destination that cannot be had is refused, not reported as set.
    ret = orvLog_setDestination((OrvLogDestination)msg->wordData);
    break;
  default:
    return ORV_STANDARD_NONE;
  }
  // The reply goes before the daemon ends, so the sender's wait is over at once.
  if (msg->flags.request)
    orvMsg_sendReply(msgHandle, msg, ret);
  return kind;
}

}  // extern "C"
