// Look-ups by field value: one request that pivd answers from its index.
#include "orv_log.h"
#include "orv_match.h"
#include "orv_mdmcall.h"
#include "orv_wire.h"

#include <unistd.h>

using namespace orvwire;

extern "C" OrvRet orvObj_getNextMatch(MdmObjectId oid, const InstanceIdStack *parentIidStack,
                                      InstanceIdStack *iidStack, const OrvFieldMatch *matches, UINT32 numMatches,
                                      UINT32 getFlags, void **mdmObj)
{
  if (iidStack == nullptr || mdmObj == nullptr || matches == nullptr || numMatches == 0 ||
      numMatches > ORV_MAX_FIELD_MATCHES)
    return ORVRET_INVALID_ARGUMENTS;
  *mdmObj = nullptr;
  for (UINT32 i = 0; i < numMatches; i++)
    if (matches[i].field == nullptr || matches[i].value == nullptr || (matches[i].mode & ~OFM_NOCASE))
      return ORVRET_INVALID_ARGUMENTS;
  if (!orvLck_isHeldByMe()) {
    orvLog_error("%s refused: this thread does not hold the data-model lock", __FUNCTION__);
    return ORVRET_LOCK_REQUIRED;
  }
  Writer w;
  if (!orvMdm_writeNext(w, oid, parentIidStack, iidStack, getFlags))
    return ORVRET_NO_MORE_INSTANCES;
  w.u8((UINT8)numMatches);
  for (UINT32 i = 0; i < numMatches; i++) {
    w.str(matches[i].field);
    w.u8((UINT8)matches[i].mode);
    w.str(matches[i].value);
  }
  if (w.data().size() > kMaxDatagram)
    return ORVRET_RESOURCE_EXCEEDED;
  std::string resp;
  OrvRet r = orvMdm_transact(MDM_MATCH, w, &resp);
  if (r != ORVRET_SUCCESS)
    return r;
  return orvMdm_decodeNext(resp, iidStack, mdmObj);
}
