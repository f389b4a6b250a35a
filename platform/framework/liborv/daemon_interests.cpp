// The events a daemon follows, registered with pivd one request at a time, in list order.
#include "orv_daemon.h"
#include "orv_log.h"

extern "C" {

// Waits for pivd's answer and returns the outcome. The event type travels in wordData, so the
// message has no payload; the caller picks the request type.
OrvRet orvMsg_sendInterest(void *msgHandle, OrvMsgType request, OrvMsgType eventType)
{
  OrvMsgHeader msg = EMPTY_MSG_HEADER;
  msg.type = request;
  msg.src = orvMsg_getHandleEid(msgHandle);
  msg.dst = EID_PIVD;
  msg.flags.request = 1;
  msg.wordData = eventType;
  msg.dataLength = 0;
  return orvMsg_sendAndGetReply(msgHandle, &msg);
}

// A refused entry does not stop the rest: if the second of three fails, the third is still
// requested. An empty list is a success.
OrvRet orvMsg_registerInterests(void *msgHandle, const OrvInterest *list, UINT32 count, UBOOL8 logged,
                                const char *caller)
{
  OrvRet first = ORVRET_SUCCESS;
  for (UINT32 i = 0; i < count; i++) {
    const OrvInterest &e = list[i];
    if (logged)
      log_log(LOG_LEVEL_DEBUG, caller, __LINE__, "registering interest for %s event msg (id %X)", e.name, e.type);
    OrvRet ret = orvMsg_sendInterest(msgHandle, ORV_MSG_REGISTER_EVENT_INTEREST, e.type);
    if (ret == ORVRET_SUCCESS)
      continue;
    // Keeps the earliest error; later ones appear only in the log, and only when logged is set.
    if (first == ORVRET_SUCCESS)
      first = ret;
    if (logged)
      log_log(LOG_LEVEL_ERR, caller, __LINE__, "could not register for event message %s (id %X), returned: %d", e.name,
              e.type, ret);
  }
  return first;
}

}  // extern "C"
