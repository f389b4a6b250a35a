// The events the daemon follows: their names, and the interest registered with pivd.
#include "azoselfheal.h"
#include "orv_daemon.h"

const SelfHealEvent selfHealEvents[SELFHEAL_NUM_EVENTS] = {
    {ORV_MSG_WAN_LINK_UP, "ORV_MSG_WAN_LINK_UP"},
    {ORV_MSG_WAN_LINK_DOWN, "ORV_MSG_WAN_LINK_DOWN"},
    {ORV_MSG_AZO_WAN_TRAINING, "ORV_MSG_AZO_WAN_TRAINING"},
    {ORV_MSG_WAN_CONNECTION_UP, "ORV_MSG_WAN_CONNECTION_UP"},
    {ORV_MSG_WAN_CONNECTION_DOWN, "ORV_MSG_WAN_CONNECTION_DOWN"},
    {ORV_MSG_SYSTEM_BOOT, "ORV_MSG_SYSTEM_BOOT"},
    {ORV_MSG_WAN_CONNECTION_AUTH_FAIL, "ORV_MSG_WAN_CONNECTION_AUTH_FAIL"},
};

const char *selfHealEventName(OrvMsgType type)
{
  for (const SelfHealEvent &e : selfHealEvents)
    if (e.type == type)
      return e.name;
  return "UNKNOWN";
}

// Registers every event in table order; the first refusal ends the walk.
OrvRet registerForEvents(SelfHealContext *ctx)
{
  for (UINT32 i = 0; i < SELFHEAL_NUM_EVENTS; i++) {
    const SelfHealEvent &e = selfHealEvents[i];
    orvLog_notice("registering for event: %s (0x%08x)", e.name, (unsigned)e.type);
    OrvRet ret = orvMsg_sendInterest(ctx->msgHandle, ORV_MSG_REGISTER_EVENT_INTEREST, e.type);
    if (ret != ORVRET_SUCCESS) {
      orvLog_error("orvMsg_sendAndGetReply for message %s (0x%08x) failed: %d", e.name, (unsigned)e.type, ret);
      return ret;
    }
    ctx->registered[i] = TRUE;
  }
  return ORVRET_SUCCESS;
}

// Withdraws what registerForEvents registered; the first failure ends the walk.
void unregisterEvents(SelfHealContext *ctx)
{
  if (ctx->msgHandle == nullptr) {
    // No bus session: pivd dropped its interests when the connection went.
    for (UBOOL8 &r : ctx->registered)
      r = FALSE;
    return;
  }
  for (UINT32 i = 0; i < SELFHEAL_NUM_EVENTS; i++) {
    if (!ctx->registered[i])
      continue;
    const SelfHealEvent &e = selfHealEvents[i];
    orvLog_debug("registering for event: %s (0x%08x)", e.name, (unsigned)e.type);
    OrvRet ret = orvMsg_sendInterest(ctx->msgHandle, ORV_MSG_UNREGISTER_EVENT_INTEREST, e.type);
    ctx->registered[i] = FALSE;
    if (ret != ORVRET_SUCCESS) {
      orvLog_error("orvMsg_sendAndGetReply for message %s (0x%08x) failed: %d", e.name, (unsigned)e.type, ret);
      return;
    }
  }
}
