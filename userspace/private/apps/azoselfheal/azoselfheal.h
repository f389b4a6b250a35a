// azoselfheal: follows the WAN connection from boot to connected, keeps the outcome in the
// self-heal record and switches the browser redirection while the WAN is not usable.
#pragma once

#include "azo/azo_selfheal.h"
#include "orv.h"
#include "orv_owners.h"

// Connection state found by a detection.
#define SELFHEAL_CONN_STATE_NONE 0
#define SELFHEAL_CONN_STATE_CONNECTING 1
#define SELFHEAL_CONN_STATE_CONNECTED 2

// How long an event waits for the data-model lock.
#define SELFHEAL_LOCK_TIMEOUT_MS 5000

// The events the daemon follows, in the order they are registered.
#define SELFHEAL_NUM_EVENTS 7
struct SelfHealEvent {
  OrvMsgType type;
  const char *name;
};
extern const SelfHealEvent selfHealEvents[SELFHEAL_NUM_EVENTS];

// Process state; nothing of it survives the process.
struct SelfHealContext {
  void *msgHandle = nullptr;
  UBOOL8 registered[SELFHEAL_NUM_EVENTS] = {};
  // What the last detection found.
  UINT32 connectionType = SELFHEAL_CONNECTION_TYPE_UNKNOWN;
  UINT32 connectionState = SELFHEAL_CONN_STATE_NONE;
  // Deadlines in monotonic seconds; 0 is not armed.
  UINT32 wanLinkUpDeadline = 0;
  UINT32 sessionUpDeadline = 0;
  // A persistent field other than currentState changed: the record goes to flash.
  UBOOL8 saveToFlash = FALSE;
};

// events.cpp
const char *selfHealEventName(OrvMsgType type);
OrvRet registerForEvents(SelfHealContext *ctx);
void unregisterEvents(SelfHealContext *ctx);

// firstconnection.cpp
OrvRet setFirstConnection(void);

// messageloop.cpp
[[noreturn]] void selfHealMessageLoop(SelfHealContext *ctx);
OrvRet processStateTimeouts(SelfHealContext *ctx, UINT32 now);

// connection.cpp
OrvRet checkConnectionState(SelfHealContext *ctx, AzoSelfHealObject *selfHeal);

// processmessage.cpp
OrvRet processMessage(SelfHealContext *ctx, OrvMsgType msgType);

// transitions.cpp
typedef OrvRet (*SelfHealTransition)(SelfHealContext *ctx, AzoSelfHealObject *selfHeal);
OrvRet stateChangeBoot(SelfHealContext *ctx, AzoSelfHealObject *selfHeal);
OrvRet stateChangeStarting(SelfHealContext *ctx, AzoSelfHealObject *selfHeal);
OrvRet stateChangeConnecting(SelfHealContext *ctx, AzoSelfHealObject *selfHeal);
OrvRet stateChangeConnected(SelfHealContext *ctx, AzoSelfHealObject *selfHeal);
OrvRet stateChangeDisconnected(SelfHealContext *ctx, AzoSelfHealObject *selfHeal);
OrvRet stateChangeSessionFail(SelfHealContext *ctx, AzoSelfHealObject *selfHeal);
// Monotonic seconds, the clock of the deadlines.
UINT32 selfHealNow(void);

// The self-heal record and a second one beside it, both at iid: the failure of either is logged
// and returned.
template <typename T>
OrvRet getSelfHealWith(const InstanceIdStack &iid, OrvObject<AzoSelfHealObject> &selfHeal, OrvObject<T> &other)
{
  OrvRet ret = selfHeal.get(iid);
  if (ret == ORVRET_SUCCESS)
    ret = other.get(iid);
  if (ret != ORVRET_SUCCESS)
    orvLog_error("orvObj_get failed: %d", ret);
  return ret;
}
