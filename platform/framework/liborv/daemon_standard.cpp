// The bus messages every daemon answers the same way.
#include "orv_daemon.h"
#include "orv_log.h"
#include "orv_mem.h"

extern "C" {

OrvStandardMsg orvMsg_answerStandard(void *msgHandle, const OrvMsgHeader *msg)
{
  OrvStandardMsg kind = ORV_STANDARD_ANSWERED;
  OrvRet ret = ORVRET_SUCCESS;
  switch (msg->type) {
  case ORV_MSG_TERMINATE: kind = ORV_STANDARD_TERMINATE; break;
  case ORV_MSG_SET_LOG_LEVEL: orvLog_setLevel((OrvLogLevel)msg->wordData); break;
  case ORV_MSG_SET_LOG_DESTINATION:
    // A destination that cannot be had is refused, not reported as set.
    ret = orvLog_setDestination((OrvLogDestination)msg->wordData);
    break;
  default: return ORV_STANDARD_OWN;
  }
  // The reply goes before the daemon ends, so the sender's wait is over at once.
  if (msg->flags.request)
    orvMsg_sendReply(msgHandle, msg, ret);
  return kind;
}

OrvStandardMsg orvMsg_receiveStandard(void *msgHandle, OrvMsgHeader **msg)
{
  *msg = nullptr;
  OrvMsgHeader *m = nullptr;
  OrvRet ret = orvMsg_receiveWithTimeout(msgHandle, &m, 0);
  if (ret == ORVRET_DISCONNECTED)
    return ORV_STANDARD_BUS_LOST;
  if (ret != ORVRET_SUCCESS || m == nullptr)
    return ORV_STANDARD_NOTHING;
  OrvStandardMsg kind = orvMsg_answerStandard(msgHandle, m);
  if (kind == ORV_STANDARD_OWN)
    *msg = m;
  else
    orvMem_free(m);
  return kind;
}

UBOOL8 orvMsg_serveStandardOnly(void *msgHandle, OrvRet others)
{
  OrvMsgHeader *msg = nullptr;
  OrvStandardMsg kind = orvMsg_receiveStandard(msgHandle, &msg);
  if (msg != nullptr && msg->flags.request)
    orvMsg_sendReply(msgHandle, msg, others);
  orvMem_free(msg);
  return kind != ORV_STANDARD_TERMINATE && kind != ORV_STANDARD_BUS_LOST;
}

}  // extern "C"
