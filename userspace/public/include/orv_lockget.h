/* The data-model lock and a first object in one exchange with the framework: for the common
 * "take the lock, read one object" opening, at the cost of one round trip instead of two.
 * The object is read only once the lock is granted, and the call returns only then, so
 * nothing of the caller runs unprotected. */
#ifndef ORV_LOCKGET_H
#define ORV_LOCKGET_H

#include "orv_mdm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Takes the lock as orvLck_acquireLockWithTimeoutTraced does (0xFFFFFFFF: as long as it takes),
 * then gets the object as orvObj_get does. Returns the lock's result; only when it is
 * ORVRET_SUCCESS is the lock held, *getRet the get's result and *mdmObj its record (or null). */
OrvRet orvLck_acquireLockAndGetTraced(const char *callerFuncName, UINT32 timeoutMs, MdmObjectId oid,
                                      const InstanceIdStack *iidStack, UINT32 getFlags, void **mdmObj, OrvRet *getRet);
#define orvLck_acquireLockAndGet(t, oid, iid, flags, obj, getRet) \
  orvLck_acquireLockAndGetTraced(__FUNCTION__, (t), (oid), (iid), (flags), (obj), (getRet))

#ifdef __cplusplus
}
#endif

#endif
