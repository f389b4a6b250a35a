// The main loop: bus messages as they come, the two deadlines every pass.
#include "azoselfheal.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 2000;
constexpr useconds_t kPassPauseUs = 100 * 1000;

// Levels come as numbers; anything beyond the most verbose level means that one.
OrvLogLevel levelFromWord(UINT32 word) { return word > LOG_LEVEL_DEBUG ? LOG_LEVEL_DEBUG : (OrvLogLevel)word; }

void handleOneMessage(SelfHealContext *ctx)
{
  OrvMsgOwner msg;
  OrvRet ret = orvMsg_receive(ctx->msgHandle, msg.out());
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("orvMsg_receive failed: %d", ret);
    if (ret == ORVRET_DISCONNECTED) {
      // pivd is gone: no later receive can succeed, and a restarted pivd starts its own copy.
      orvMdm_cleanup();
      orvMsg_cleanup(&ctx->msgHandle);
      orvLog_cleanup();
      exit(1);
    }
    return;
  }
  if (msg->type == ORV_MSG_SET_LOG_LEVEL) {
    orvLog_setLevel(levelFromWord(msg->wordData));
    if (msg->flags.request)
      orvMsg_sendReply(ctx->msgHandle, msg.get(), ORVRET_SUCCESS);
  } else {
    ret = processMessage(ctx, msg->type);
    if (ret != ORVRET_SUCCESS)
      orvLog_error("processMessage failed: %d", ret);
  }
}

}  // namespace

// Turns expired deadlines into the events they stand for. A session time-out wins over a
// link time-out of the same pass: the session failure is the more telling of the two.
OrvRet processStateTimeouts(SelfHealContext *ctx, UINT32 now)
{
  OrvMsgType pending = 0;
  OrvRet ret = ORVRET_SUCCESS;
  if (ctx->wanLinkUpDeadline != 0 && ctx->wanLinkUpDeadline < now) {
    orvLog_notice("WAN Link up timeout. limit: %u, currentTime: %u", ctx->wanLinkUpDeadline, now);
    ctx->wanLinkUpDeadline = 0;
    pending = ORV_MSG_WAN_LINK_DOWN;
  }
  if (ctx->sessionUpDeadline != 0 && ctx->sessionUpDeadline < now) {
    orvLog_notice("Session up timeout. limit: %u, currentTime: %u", ctx->sessionUpDeadline, now);
    ctx->sessionUpDeadline = 0;
    ret = processMessage(ctx, ORV_MSG_WAN_CONNECTION_AUTH_FAIL);
  } else if (pending != 0) {
    ret = processMessage(ctx, pending);
  }
  if (ret != ORVRET_SUCCESS)
    orvLog_error("processMessage failed: %d", ret);
  return ret;
}

void selfHealMessageLoop(SelfHealContext *ctx)
{
  int commFd = -1;
  OrvRet ret = orvMsg_getEventHandle(ctx->msgHandle, &commFd);
  if (ret != ORVRET_SUCCESS) {
    // Without the bus the deadlines still run.
    orvLog_error("orvMsg_getEventHandle failed: %d", ret);
    commFd = -1;
  }
  for (;;) {
    struct pollfd pfd = {commFd, POLLIN, 0};
    int n = poll(&pfd, 1, kWaitMs);
    if (n < 0) {
      sleep(2);
      continue;
    }
    if (n > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
      orvLog_debug("commFd is set");
      handleOneMessage(ctx);
    }
    ret = processStateTimeouts(ctx, selfHealNow());
    if (ret != ORVRET_SUCCESS)
      orvLog_error("processStateTimeouts failed: %d", ret);
    usleep(kPassPauseUs);
  }
}
