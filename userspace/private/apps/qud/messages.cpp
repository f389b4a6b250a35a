// Bus messages: the three events registered at start and the events handled.
#include "qud.h"
#include "orv_daemon.h"

#include <stdlib.h>
#include <unistd.h>

namespace {

const OrvInterest qudEvents[] = {{ORV_MSG_WAN_CONNECTION_UP, ""},
                                 {ORV_MSG_WAN_CONNECTION_DOWN, ""},
                                 {ORV_MSG_SNTP_STATE_CHANGED, ""}};

const char *sntpStateText(UINT32 state)
{
  switch (state) {
  case 0: return "disabled";
  case 1: return "unsynchronized";
  case 2: return "synchronized";
  case 3: return "failed to synchronize";
  case 4: return "in error";
  }
  return "unknown";
}

[[noreturn]] void busLost(OrvRet ret)
{
  // pivd is gone and with it every later receive: end as the other daemons do.
  orvLog_error("orvMsg_receive failed, ret=%d: exiting", ret);
  exit(1);
}

// Blocks (without serving the bus) until the clock has moved on by ms; only pivd's end, which
// the next receive would report, cuts it short.
void blockFor(QudContext *ctx, uint64_t ms)
{
  uint64_t end = qudNowMs() + ms;
  while (qudNowMs() < end) {
    if (orvMsg_isBusLost(ctx->msgHandle))
      busLost(ORVRET_DISCONNECTED);
    usleep(100 * 1000);
  }
}

}  // namespace

OrvRet qudRegisterEvents(QudContext *ctx)
{
  // The results are not looked at: pivd refuses only what it cannot forward anyway.
  orvMsg_registerInterests(ctx->msgHandle, qudEvents, sizeof(qudEvents) / sizeof(qudEvents[0]), FALSE);
  return ORVRET_SUCCESS;
}

void qudProcessMessage(QudContext *ctx, const OrvMsgHeader *msg)
{
  switch (msg->type) {
  case ORV_MSG_SYSTEM_BOOT:
    orvLog_notice("system booted, exiting until WAN UP");
    ctx->currentAction = QUD_ACTION_EXIT;
    break;
  case ORV_MSG_WAN_CONNECTION_UP:
    ctx->wanConnectionEstablished = TRUE;
    orvLog_notice("WAN connection is up. Current mode %d", ctx->currentAction);
    if (ctx->currentAction != QUD_ACTION_SLEEP) {
      // Let the connection settle, and spread the gateways' first requests.
      blockFor(ctx, (uint64_t)(15 + qudRandom() % 10) * 1000);
      ctx->currentAction = QUD_ACTION_ENTRY;
    }
    break;
  case ORV_MSG_WAN_CONNECTION_DOWN:
    ctx->wanConnectionEstablished = FALSE;
    orvLog_notice("WAN connection is down. Mode %d", ctx->currentAction);
    break;
  case ORV_MSG_SNTP_STATE_CHANGED:
    ctx->sntpState = (int)msg->wordData;
    orvLog_notice("SNTP state is now %s.", sntpStateText(msg->wordData));
    break;
  default: orvLog_notice("received unexpected message"); break;
  }
}

OrvMsgType qudServeBus(QudContext *ctx, UINT32 timeoutMs)
{
  OrvMsgOwner msg;
  OrvRet ret = orvMsg_receiveWithTimeout(ctx->msgHandle, msg.out(), timeoutMs);
  if (ret == ORVRET_DISCONNECTED)
    busLost(ret);
  if (ret != ORVRET_SUCCESS || !msg)
    return 0;
  qudProcessMessage(ctx, msg.get());
  return msg->type;
}
