// The transitions of the self-heal record, with the deadlines and the redirection they switch.
// Each is called holding the lock, with the record that processMessage stores afterwards.
#include "azoselfheal.h"

namespace {

// now + seconds, held at the largest time rather than wrapping into the past.
UINT32 deadlineAfter(UINT32 now, UINT32 seconds) { return seconds > 0xFFFFFFFFu - now ? 0xFFFFFFFFu : now + seconds; }

void armWanLinkUpDeadline(SelfHealContext *ctx, const AzoSelfHealObject *selfHeal)
{
  // Zero means not armed. A deadline already running is kept, so repeated boot or training events
  // cannot keep pushing it back.
  if (ctx->wanLinkUpDeadline != 0)
    return;
  ctx->wanLinkUpDeadline = deadlineAfter(selfHealNow(), selfHeal->wanLinkUpTimeout);
  orvLog_notice("setting wan link up timeout to: %u", ctx->wanLinkUpDeadline);
}

void disarmDeadlines(SelfHealContext *ctx)
{
  ctx->wanLinkUpDeadline = 0;
  ctx->sessionUpDeadline = 0;
}

// While the WAN is not usable: kind 1, and kind 8 until the first connection is through.
OrvRet enableRedirection(const AzoSelfHealObject *selfHeal)
{
  OrvRet ret = azo_rutIpt_enableDisableHijack(TRUE, AZO_HIJACK_WAN_DOWN);
  if (selfHeal->firstConnection == SELFHEAL_FIRST_CONNECTION_ENABLED) {
    OrvRet r = azo_rutIpt_enableDisableHijack(TRUE, AZO_HIJACK_FIRST_CONNECTION);
    // The second switch is tried even if the first failed, and the earliest error is the one
    // returned.
    if (ret == ORVRET_SUCCESS)
      ret = r;
  }
  return ret;
}

void clearUserRequestedReset(SelfHealContext *ctx, AzoSelfHealObject *selfHeal)
{
  // A flash save is requested only when the flag really changes, so repeated events cause no
  // needless writes.
  if (selfHeal->userRequestedReset) {
    selfHeal->userRequestedReset = FALSE;
    ctx->saveToFlash = TRUE;
  }
}

}  // namespace

// Whole seconds from orvTms_get. Deadlines are computed from this clock, so they must be compared
// with it too.
UINT32 selfHealNow(void)
{
  OrvTimestamp ts;
  orvTms_get(&ts);
  return ts.sec;
}

// Leaves currentState as it was; only previousState may change. A failed redirection does not stop
// the deadline from being armed, and its error is returned at the end.
OrvRet stateChangeBoot(SelfHealContext *ctx, AzoSelfHealObject *selfHeal)
{
  orvLog_notice("booting, current state %d", (int)selfHeal->currentState);
  // After a reset the user asked for, previousState is kept. Otherwise it is cleared, and saved
  // only if it was not NONE already.
  if (!selfHeal->userRequestedReset && selfHeal->previousState != SELFHEAL_STATE_NONE) {
    selfHeal->previousState = SELFHEAL_STATE_NONE;
    ctx->saveToFlash = TRUE;
  }
  OrvRet ret = enableRedirection(selfHeal);
  armWanLinkUpDeadline(ctx, selfHeal);
  orvLog_notice("booting, new state %d", (int)selfHeal->currentState);
  return ret;
}

OrvRet stateChangeStarting(SelfHealContext *ctx, AzoSelfHealObject *selfHeal)
{
  orvLog_notice("starting, current state %d", (int)selfHeal->currentState);
  selfHeal->currentState = SELFHEAL_STATE_STARTING;
  armWanLinkUpDeadline(ctx, selfHeal);
  orvLog_notice("starting, new state %d", (int)selfHeal->currentState);
  return ORVRET_SUCCESS;
}

// Stores the same STARTING state as stateChangeStarting; the difference lies in the deadlines. The
// link-up deadline is dropped and the session deadline takes over, keeping its first value if this
// is called again.
OrvRet stateChangeConnecting(SelfHealContext *ctx, AzoSelfHealObject *selfHeal)
{
  orvLog_notice("connecting, current state %d", (int)selfHeal->currentState);
  selfHeal->currentState = SELFHEAL_STATE_STARTING;
  ctx->wanLinkUpDeadline = 0;
  if (ctx->sessionUpDeadline == 0) {
    ctx->sessionUpDeadline = deadlineAfter(selfHealNow(), selfHeal->sessionUpTimeout);
    orvLog_notice("setting session timeout to: %u", ctx->sessionUpDeadline);
  }
  orvLog_notice("connecting, new state %d", (int)selfHeal->currentState);
  return ORVRET_SUCCESS;
}

OrvRet stateChangeConnected(SelfHealContext *ctx, AzoSelfHealObject *selfHeal)
{
  orvLog_notice("connected, current state %d", (int)selfHeal->currentState);
  clearUserRequestedReset(ctx, selfHeal);
  selfHeal->currentState = SELFHEAL_STATE_CONNECTED;
  disarmDeadlines(ctx);
  // Only kind 1 goes off here; kind 8 is left as it is. State and deadlines have changed by now,
  // so an error from this call is returned with the record already set to CONNECTED.
  OrvRet ret = azo_rutIpt_enableDisableHijack(FALSE, AZO_HIJACK_WAN_DOWN);
  orvLog_notice("connected, new state %d", (int)selfHeal->currentState);
  return ret;
}

OrvRet stateChangeDisconnected(SelfHealContext *ctx, AzoSelfHealObject *selfHeal)
{
  orvLog_notice("disconnected, current state %d", (int)selfHeal->currentState);
  // Clearing both deadlines also lets the next boot, starting or connecting transition arm a fresh
  // one, since arming is skipped while a value is set.
  disarmDeadlines(ctx);
  selfHeal->currentState = SELFHEAL_STATE_DISCONNECTED;
  clearUserRequestedReset(ctx, selfHeal);
  OrvRet ret = enableRedirection(selfHeal);
  orvLog_notice("disconnected, new state %d", (int)selfHeal->currentState);
  return ret;
}

// Takes the same steps as stateChangeDisconnected and differs only in the state stored, which
// keeps a refused session distinguishable from a lost link.
OrvRet stateChangeSessionFail(SelfHealContext *ctx, AzoSelfHealObject *selfHeal)
{
  orvLog_notice("session fail, current state %d", (int)selfHeal->currentState);
  disarmDeadlines(ctx);
  selfHeal->currentState = SELFHEAL_STATE_SESSION_FAILED;
  clearUserRequestedReset(ctx, selfHeal);
  OrvRet ret = enableRedirection(selfHeal);
  orvLog_notice("session fail, new state %d", (int)selfHeal->currentState);
  return ret;
}
