// One event: detect the connection, pick the transition, store the record.
#include "azoselfheal.h"

namespace {

// The name is used only when a failed transition is logged. reportFailure governs that log line
// alone: the failure code goes back to the caller of processMessage either way.
struct TransitionInfo {
  SelfHealTransition fn;
  const char *name;
  bool reportFailure;  // only these two leave the redirection in doubt when they fail
};

const TransitionInfo kBoot = {stateChangeBoot, "stateChangeBoot", false};
const TransitionInfo kStarting = {stateChangeStarting, "stateChangeStarting", false};
const TransitionInfo kConnecting = {stateChangeConnecting, "stateChangeConnecting", false};
const TransitionInfo kConnected = {stateChangeConnected, "stateChangeConnected", false};
const TransitionInfo kDisconnected = {stateChangeDisconnected, "stateChangeDisconnected", true};
const TransitionInfo kSessionFail = {stateChangeSessionFail, "stateChangeSessionFail", true};

enum DispatchCondition {
  WHEN_ALWAYS,
  WHEN_NOT_CONNECTED,  // detected state is not 2
  WHEN_CONNECTING,     // detected state is 1
};

struct DispatchRow {
  OrvMsgType type;
  DispatchCondition when;
  const TransitionInfo *transition;
};

// Rows are tried in order; an event with no matching row follows the detection.
const DispatchRow kDispatchTable[] = {
    {ORV_MSG_SYSTEM_BOOT, WHEN_ALWAYS, &kBoot},
    {ORV_MSG_WAN_LINK_DOWN, WHEN_NOT_CONNECTED, &kDisconnected},
    {ORV_MSG_AZO_WAN_TRAINING, WHEN_NOT_CONNECTED, &kStarting},
    {ORV_MSG_WAN_CONNECTION_DOWN, WHEN_CONNECTING, &kSessionFail},
    {ORV_MSG_WAN_CONNECTION_AUTH_FAIL, WHEN_NOT_CONNECTED, &kSessionFail},
};

// Judged on the state that checkConnectionState has just stored, not on the state before the
// event.
bool conditionHolds(DispatchCondition when, UINT32 state)
{
  switch (when) {
  case WHEN_ALWAYS: return true;
  case WHEN_NOT_CONNECTED: return state != SELFHEAL_CONN_STATE_CONNECTED;
  case WHEN_CONNECTING: return state == SELFHEAL_CONN_STATE_CONNECTING;
  }
  return false;
}

// The transition of a detected state, when the detection moved.
const TransitionInfo *followDetection(const SelfHealContext *ctx, UINT32 prevType, UINT32 prevState)
{
  // The type counts as well as the state: connected over DSL and then over Ethernet WAN goes from
  // 1/2 to 2/2 and runs the connected transition again. A fresh process starts at 0/0, so finding
  // nothing at first is no move.
  if (ctx->connectionType == prevType && ctx->connectionState == prevState)
    return nullptr;
  switch (ctx->connectionState) {
  case SELFHEAL_CONN_STATE_CONNECTING: return &kConnecting;
  case SELFHEAL_CONN_STATE_CONNECTED: return &kConnected;
  default: return &kDisconnected;
  }
}

// A row whose condition fails does not swallow the event. A link-down while the detection still
// says connected skips its row and ends in followDetection, which runs kConnected if that
// detection is new and nothing otherwise.
const TransitionInfo *dispatch(const SelfHealContext *ctx, OrvMsgType msgType, UINT32 prevType, UINT32 prevState)
{
  for (const DispatchRow &row : kDispatchTable)
    if (row.type == msgType && conditionHolds(row.when, ctx->connectionState))
      return row.transition;
  return followDetection(ctx, prevType, prevState);
}

}  // namespace

OrvRet processMessage(SelfHealContext *ctx, OrvMsgType msgType)
{
  OrvLockGuard lock(SELFHEAL_LOCK_TIMEOUT_MS);
  OrvRet ret = lock.ret();
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("orvLck_acquireLockWithTimeout failed: %d", ret);
    return ret;
  }
  InstanceIdStack iidStack = EMPTY_INSTANCE_ID_STACK;
  OrvObject<AzoSelfHealObject> selfHeal;
  OrvObject<AzoWanStatusObject> wanStatus;
  ret = getSelfHealWith(iidStack, selfHeal, wanStatus);
  if (ret != ORVRET_SUCCESS)
    return ret;

  UINT32 prevType = ctx->connectionType;
  UINT32 prevState = ctx->connectionState;
  ret = checkConnectionState(ctx, selfHeal.get());
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("checkConnectionState failed: %d", ret);
    return ret;
  }
  orvLog_debug("msg type: %s (0x%08X)", selfHealEventName(msgType), (unsigned)msgType);

  OrvRet transitionRet = ORVRET_SUCCESS;
  if (const TransitionInfo *t = dispatch(ctx, msgType, prevType, prevState)) {
    transitionRet = t->fn(ctx, selfHeal.get());
    if (transitionRet != ORVRET_SUCCESS && t->reportFailure)
      orvLog_error("%s failed: %d", t->name, transitionRet);
  }

  ret = selfHeal.set(iidStack);
  if (ret != ORVRET_SUCCESS) {
    // The mark stays: the next event that stores the record saves it.
    orvLog_error("orvObj_set failed: %d", ret);
    return ret;
  }
  if (ctx->saveToFlash) {
    ctx->saveToFlash = FALSE;
    ret = orvMgm_saveConfigToFlash();
    if (ret != ORVRET_SUCCESS) {
      orvLog_error("orvMgm_saveConfigToFlash failed: %d", ret);
      return ret;
    }
  }
  return transitionRet;
}
