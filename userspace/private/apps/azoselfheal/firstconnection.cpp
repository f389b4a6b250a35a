// First connection after a factory reset: decided once, from whether the boot follows an upgrade.
#include "azoselfheal.h"

OrvRet setFirstConnection(void)
{
  OrvLockGuard lock(OrvLockGuard::kForever);
  OrvRet ret = lock.ret();
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("orvLck_acquireLock failed: %d", ret);
    return ORVRET_INTERNAL_ERROR;
  }
  InstanceIdStack iidStack = EMPTY_INSTANCE_ID_STACK;
  OrvObject<AzoSelfHealObject> selfHeal;
  OrvObject<QudObject> qud;
  ret = getSelfHealWith(iidStack, selfHeal, qud);
  if (ret != ORVRET_SUCCESS)
    return ret;
  orvLog_notice("firstConnection: %d, upgradePerformed: %d", (int)selfHeal->firstConnection,
                (int)qud->upgradePerformed);
  if (selfHeal->firstConnection != SELFHEAL_FIRST_CONNECTION_NOT_SET)
    return ORVRET_SUCCESS;
  // After an upgrade the user has been through the first connection already.
  selfHeal->firstConnection = qud->upgradePerformed == 1 ? SELFHEAL_FIRST_CONNECTION_DISABLED
                                                         : SELFHEAL_FIRST_CONNECTION_ENABLED;
  orvLog_notice("setting firstConnection to: %d", (int)selfHeal->firstConnection);
  ret = selfHeal.set(iidStack);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("orvObj_set failed: %d", ret);
    return ret;
  }
  ret = orvMgm_saveConfigToFlash();
  if (ret != ORVRET_SUCCESS)
    orvLog_error("orvMgm_saveConfigToFlash failed: %d", ret);
  return ret;
}
