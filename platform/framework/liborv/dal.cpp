// DAL and runtime helpers built on the data model and the bus.
#include "orv_dal.h"
#include "orv_log.h"
#include "orv_mem.h"
#include "orv_owners.h"
#include "orv_utl.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

// The bus handle given to orvMdm_init, for the helpers that talk to pivd.
extern std::atomic<void *> g_orvDefaultMsgHandle;

// The helpers are called both with and without the lock held.
constexpr UINT32 kDalLockTimeoutMs = 5000;

// Hands the one instance of T to use, under the lock (taken here unless the caller holds it).
template <class T, class Use> static OrvRet withSingle(Use use)
{
  OrvLockGuard lock(OrvLockGuard::ReuseHeld{}, kDalLockTimeoutMs);
  if (!lock)
    return lock.ret();
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  OrvObject<T> obj;
  OrvRet r = obj.get(iid);
  return r == ORVRET_SUCCESS ? use(obj, iid) : r;
}

extern "C" {

// For callers that hold the lock already. A failed read gives 0, which the caller cannot tell from
// a stored mode of 0.
int getWANmode_withoutOrvLock(void)
{
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  OrvObject<AzoWanModeObject> obj;
  if (obj.get(iid) != ORVRET_SUCCESS)
    return 0;
  return (int)obj->wanMode;
}

int getWANmode(void)
{
  // The guard lives until the return, so the read happens under the lock. A lock not obtained in
  // time gives 0 as well.
  OrvLockGuard lock(OrvLockGuard::ReuseHeld{}, kDalLockTimeoutMs);
  return lock ? getWANmode_withoutOrvLock() : 0;
}

// On a hit the caller owns the record in lanDevObj and must free it. Otherwise lanDevObj is null
// and iidStack keeps its old value. Takes no lock itself.
OrvRet dalLan_getLanDevByBridgeIfName(const char *ifName, InstanceIdStack *iidStack, LanDevObject **lanDevObj)
{
  if (ifName == nullptr || iidStack == nullptr || lanDevObj == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  *lanDevObj = nullptr;
  // A named walk, so that its result can be asked for after the loop: a walk that ran to its end
  // means not found, one that broke off returns its own error.
  OrvInstanceWalk<LanDevObject> walk;
  for (auto &dev : walk) {
    if (orvUtl_strcmp(dev->X_QUORIN_IfName, ifName) == 0) {
      *iidStack = dev.iidStack;
      *lanDevObj = dev.obj.release();
      return ORVRET_SUCCESS;
    }
  }
  return walk.ret() == ORVRET_SUCCESS ? ORVRET_OBJECT_NOT_FOUND : walk.ret();
}

// Unlike the LAN lookup, the record is optional: with a null ethIntfCfg only the stack is filled
// in. When FALSE comes back neither output has been written.
UBOOL8 dalEth_getEthIntfByIfName(const char *ifName, InstanceIdStack *iidStack, WanEthIntfObject **ethIntfCfg)
{
  if (ifName == nullptr || iidStack == nullptr)
    return FALSE;
  for (auto &eth : OrvInstanceWalk<WanEthIntfObject>()) {
    if (orvUtl_strcmp(eth->X_QUORIN_IfName, ifName) == 0) {
      *iidStack = eth.iidStack;
      // Releasing the record hands it to the caller; without that the walk would free it.
      if (ethIntfCfg)
        *ethIntfCfg = eth.obj.release();
      return TRUE;
    }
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
  // pivd's reply carries the pid (0 when it could not start it). A failure on this side
  // (9002, 9809...) is no reply at all and must never pass for a pid.
  OrvMsgHeader *reply = nullptr;
  OrvRet r = orvMsg_sendAndGetReplyBuf(h, &m.hdr, &reply);
  if (reply == nullptr)
    return 0;
  orvMem_free(reply);
  return (UINT32)r;
}

OrvRet azo_rutIpt_enableDisableHijack(UBOOL8 enable, UINT32 kind)
{
  if (kind != AZO_HIJACK_WAN_DOWN && kind != AZO_HIJACK_UPGRADE && kind != AZO_HIJACK_FIRST_CONNECTION)
    return ORVRET_INVALID_ARGUMENTS;
  return withSingle<AzoHijackObject>([&](OrvObject<AzoHijackObject> &obj, const InstanceIdStack &iid) {
    UBOOL8 *state = kind == AZO_HIJACK_WAN_DOWN ? &obj->kind1 : kind == AZO_HIJACK_UPGRADE ? &obj->kind2 : &obj->kind8;
    UBOOL8 want = enable ? 1 : 0;
    OrvRet r = ORVRET_SUCCESS;
    if (*state != want) {
      *state = want;
      r = obj.set(iid);
      if (r == ORVRET_SUCCESS)
        orvLog_notice("redirection kind %u %s", kind, want ? "on" : "off");
    }
    if (r == ORVRET_SUCCESS)
      r = orvHijack_applyRules(obj->kind1, obj->kind2, obj->kind8);
    return r;
  });
}

OrvRet azo_getPrefixValidity(UINT32 *validityTime)
{
  if (validityTime == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  return withSingle<AzoPrefixValidityObject>([&](OrvObject<AzoPrefixValidityObject> &obj, const InstanceIdStack &) {
    *validityTime = obj->validityTime;
    return ORVRET_SUCCESS;
  });
}

OrvRet azo_updatePrefixValidity(UINT32 validityTime)
{
  return withSingle<AzoPrefixValidityObject>([&](OrvObject<AzoPrefixValidityObject> &obj, const InstanceIdStack &iid) {
    obj->validityTime = validityTime;
    OrvRet r = obj.set(iid);
    // The time must survive a restart, or clients wait for a clock that never comes.
    return r == ORVRET_SUCCESS ? orvMgm_saveConfigToFlash() : r;
  });
}

}  // extern "C"
