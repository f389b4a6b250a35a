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
  get.u16(oid);
  InstanceIdStack none = EMPTY_INSTANCE_ID_STACK;
  get.stack(iidStack ? iidStack : &none);
  get.u32(getFlags);
  std::string resp;
  OrvRet r = orvMdm_acquire(callerFuncName, timeoutMs, &get, &resp, getRet);
  if (r != ORVRET_SUCCESS || *getRet != ORVRET_SUCCESS)
    return r;
  Reader rd(resp.data(), resp.size());
  *mdmObj = decodeRecord(rd);
  if (*mdmObj == nullptr)
    *getRet = ORVRET_INTERNAL_ERROR;
  return r;
}
