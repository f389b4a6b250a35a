// Which kind of WAN connection is in use, and how far it got: from the WAN connection
// objects first, and from the DSL line when no connection has started.
#include "azoselfheal.h"

#include <string.h>

namespace {

const char *textOf(const char *s) { return s ? s : ""; }

// One WAN connection. Ethernet WAN wins over DSL when both are connected.
void noteConnection(const char *ifName, const char *status, UINT32 *type, UINT32 *state)
{
  orvLog_notice("connection found. ifname: %s, status: %s", ifName, status);
  if (strcmp(status, "Connected") == 0) {
    *state = SELFHEAL_CONN_STATE_CONNECTED;
    if (strncmp(ifName, "eth", 3) == 0) {
      orvLog_debug("WANoE connection detected on port: %s", ifName);
      *type = SELFHEAL_CONNECTION_TYPE_WANOE;
    } else if (*type != SELFHEAL_CONNECTION_TYPE_WANOE) {
      orvLog_debug("ADSL connection detected on port: %s", ifName);
      *type = SELFHEAL_CONNECTION_TYPE_ADSL;
    }
  } else if (strcmp(status, "Connecting") == 0) {
    if (*state != SELFHEAL_CONN_STATE_CONNECTED)
      *state = SELFHEAL_CONN_STATE_CONNECTING;
  }
}

// Walks every instance of a WAN connection object (IP or PPP: both name the same fields).
template <class Conn> OrvRet walkConnections(UINT32 *type, UINT32 *state)
{
  OrvInstanceWalk<Conn> walk;
  for (auto &conn : walk)
    noteConnection(textOf(conn->X_QUORIN_IfName), textOf(conn->connectionStatus), type, state);
  return walk.ret();
}

// A trained DSL line counts as a DSL connection on its way up.
OrvRet walkDslInterfaces(UINT32 *type, UINT32 *state)
{
  OrvInstanceWalk<WanDslIntfCfgObject> walk;
  for (auto &dsl : walk) {
    orvLog_notice("dsl interface found. enable: %d, status: %s", (int)dsl->enable, textOf(dsl->status));
    if (dsl->enable && strcmp(textOf(dsl->status), "Up") == 0) {
      *type = SELFHEAL_CONNECTION_TYPE_ADSL;
      *state = SELFHEAL_CONN_STATE_CONNECTING;
    }
  }
  return walk.ret();
}

}  // namespace

// Detects the connection, stores it as the process's latest, and keeps the last known kind
// in the record. Called holding the lock.
OrvRet checkConnectionState(SelfHealContext *ctx, AzoSelfHealObject *selfHeal)
{
  orvLog_debug("detecting connection type");
  UINT32 type = SELFHEAL_CONNECTION_TYPE_UNKNOWN;
  UINT32 state = SELFHEAL_CONN_STATE_NONE;
  OrvRet ret = walkConnections<WanIpConnObject>(&type, &state);
  if (ret == ORVRET_SUCCESS)
    ret = walkConnections<WanPppConnObject>(&type, &state);
  if (ret == ORVRET_SUCCESS && state == SELFHEAL_CONN_STATE_NONE)
    ret = walkDslInterfaces(&type, &state);
  if (ret != ORVRET_SUCCESS)
    return ret;
  ctx->connectionType = type;
  ctx->connectionState = state;
  orvLog_debug("connection type: %u, connection state: %u", type, state);
  orvLog_debug("connection type old: %u, new: %u", selfHeal->connectionType, type);
  if (type != SELFHEAL_CONNECTION_TYPE_UNKNOWN && type != selfHeal->connectionType) {
    orvLog_notice("Changing last known connection type from %u to %u", selfHeal->connectionType, type);
    selfHeal->connectionType = type;
    ctx->saveToFlash = TRUE;
  }
  return ORVRET_SUCCESS;
}
