// DAL and runtime helpers built on the data model and the bus.
#include "orv_dal.h"
#include "orv_log.h"
#include "orv_mem.h"
#include "orv_utl.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

// The bus handle given to orvMdm_init, for the helpers that talk to pivd.
extern std::atomic<void *> g_orvDefaultMsgHandle;

namespace {

// Runs fn with the lock, taking it only when the calling thread does not already hold it.
template <class F> OrvRet withLock(const char *caller, F fn)
{
  bool mine = !orvLck_isHeldByMe();
  if (mine) {
    OrvRet r = orvLck_acquireLockWithTimeoutTraced(caller, 5000);
    if (r != ORVRET_SUCCESS)
      return r;
  }
  OrvRet r = fn();
  if (mine)
    orvLck_releaseLockTraced(caller);
  return r;
}

}  // namespace

extern "C" {

int getWANmode_withoutOrvLock(void)
{
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  AzoWanModeObject *obj = nullptr;
  if (orvObj_get(MDMOID_AZO_WAN_MODE, &iid, 0, (void **)&obj) != ORVRET_SUCCESS)
    return 0;
  int mode = (int)obj->wanMode;
  orvObj_free((void **)&obj);
  return mode;
}

int getWANmode(void)
{
  int mode = 0;
  withLock(__FUNCTION__, [&] {
    mode = getWANmode_withoutOrvLock();
    return ORVRET_SUCCESS;
  });
  return mode;
}

OrvRet dalLan_getLanDevByBridgeIfName(const char *ifName, InstanceIdStack *iidStack, LanDevObject **lanDevObj)
{
  if (ifName == nullptr || iidStack == nullptr || lanDevObj == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  *lanDevObj = nullptr;
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  LanDevObject *obj = nullptr;
  OrvRet r;
  while ((r = orvObj_getNext(MDMOID_LAN_DEV, &s, (void **)&obj)) == ORVRET_SUCCESS) {
    if (orvUtl_strcmp(obj->X_QUORIN_IfName, ifName) == 0) {
      *iidStack = s;
      *lanDevObj = obj;
      return ORVRET_SUCCESS;
    }
    orvObj_free((void **)&obj);
  }
  return r == ORVRET_NO_MORE_INSTANCES ? ORVRET_OBJECT_NOT_FOUND : r;
}

UBOOL8 dalEth_getEthIntfByIfName(const char *ifName, InstanceIdStack *iidStack, WanEthIntfObject **ethIntfCfg)
{
  if (ifName == nullptr || iidStack == nullptr)
    return FALSE;
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  WanEthIntfObject *obj = nullptr;
  while (orvObj_getNext(MDMOID_WAN_ETH_INTF, &s, (void **)&obj) == ORVRET_SUCCESS) {
    if (orvUtl_strcmp(obj->X_QUORIN_IfName, ifName) == 0) {
      *iidStack = s;
      if (ethIntfCfg)
        *ethIntfCfg = obj;
      else
        orvObj_free((void **)&obj);
      return TRUE;
    }
    orvObj_free((void **)&obj);
  }
  return FALSE;
}

UINT32 rutWan_restartDhcp6c(const char *ifName, UBOOL8 dhcp6cForAddress, UBOOL8 dhcp6cForPrefixDelegation,
                            UBOOL8 isDynamicTunnel)
{
  void *h = g_orvDefaultMsgHandle.load();
  if (h == nullptr || ifName == nullptr || *ifName == '\0' || strchr(ifName, ' ')) {
    orvLog_error("cannot start the DHCPv6 client for %s", ifName ? ifName : "(none)");
    return 0;
  }
  struct {
    OrvMsgHeader hdr;
    OrvStartAppMsgBody body;
  } m = {};
  m.hdr.type = ORV_MSG_START_APP;
  m.hdr.src = orvMsg_getHandleEid(h);
  m.hdr.dst = EID_PIVD;
  m.hdr.flags.request = 1;
  m.hdr.wordData = EID_DHCP6C;
  m.hdr.dataLength = sizeof(m.body);
  snprintf(m.body.args, sizeof(m.body.args), "-i %s%s%s%s", ifName, dhcp6cForAddress ? " -N" : "",
           dhcp6cForPrefixDelegation ? " -P" : "", isDynamicTunnel ? " -T" : "");
  OrvRet r = orvMsg_sendAndGetReply(h, &m.hdr);
  return r == ORVRET_DISCONNECTED ? 0 : (UINT32)r;
}

OrvRet azo_rutIpt_enableDisableHijack(UBOOL8 enable, UINT32 kind)
{
  if (kind != AZO_HIJACK_WAN_DOWN && kind != AZO_HIJACK_UPGRADE && kind != AZO_HIJACK_FIRST_CONNECTION)
    return ORVRET_INVALID_ARGUMENTS;
  return withLock(__FUNCTION__, [&] {
    InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
    AzoHijackObject *obj = nullptr;
    OrvRet r = orvObj_get(MDMOID_AZO_HIJACK, &iid, 0, (void **)&obj);
    if (r != ORVRET_SUCCESS)
      return r;
    UBOOL8 *state = kind == AZO_HIJACK_WAN_DOWN ? &obj->kind1 : kind == AZO_HIJACK_UPGRADE ? &obj->kind2 : &obj->kind8;
    UBOOL8 want = enable ? 1 : 0;
    if (*state != want) {
      *state = want;
      r = orvObj_set(obj, &iid);
      if (r == ORVRET_SUCCESS)
        orvLog_notice("redirection kind %u %s", kind, want ? "on" : "off");
    }
    orvObj_free((void **)&obj);
    return r;
  });
}

OrvRet azo_getPrefixValidity(UINT32 *validityTime)
{
  if (validityTime == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  return withLock(__FUNCTION__, [&] {
    InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
    AzoPrefixValidityObject *obj = nullptr;
    OrvRet r = orvObj_get(MDMOID_AZO_PREFIX_VALIDITY, &iid, 0, (void **)&obj);
    if (r == ORVRET_SUCCESS) {
      *validityTime = obj->validityTime;
      orvObj_free((void **)&obj);
    }
    return r;
  });
}

OrvRet azo_updatePrefixValidity(UINT32 validityTime)
{
  return withLock(__FUNCTION__, [&] {
    InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
    AzoPrefixValidityObject *obj = nullptr;
    OrvRet r = orvObj_get(MDMOID_AZO_PREFIX_VALIDITY, &iid, 0, (void **)&obj);
    if (r != ORVRET_SUCCESS)
      return r;
    obj->validityTime = validityTime;
    r = orvObj_set(obj, &iid);
    orvObj_free((void **)&obj);
    // The time must survive a restart, or clients wait for a clock that never comes.
    return r == ORVRET_SUCCESS ? orvMgm_saveConfigToFlash() : r;
  });
}

}  // extern "C"
