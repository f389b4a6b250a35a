// The lock and a get in one request (orv_lockget.h).
#include "orv_lockget.h"
#include "orv_mdmcall.h"
#include "orv_wire.h"

using namespace orvwire;

extern "C" OrvRet orvLck_acquireLockAndGetTraced(const char *callerFuncName, UINT32 timeoutMs, MdmObjectId oid,
                                                 const InstanceIdStack *iidStack, UINT32 getFlags, void **mdmObj,
                                                 OrvRet *getRet)
{
  if (mdmObj == nullptr || getRet == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  *mdmObj = nullptr;
  *getRet = ORVRET_INTERNAL_ERROR;
  Writer get;
  orvMdm_writeGet(get, oid, iidStack, getFlags);
  std::string resp;
  OrvRet r = orvMdm_acquire(callerFuncName, timeoutMs, &get, &resp, getRet);
  if (r == ORVRET_SUCCESS && *getRet == ORVRET_SUCCESS)
    *getRet = orvMdm_readRecord(resp, mdmObj);
  return r;
}
