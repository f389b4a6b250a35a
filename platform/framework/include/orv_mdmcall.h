// One data-model request and its answer on the calling thread's connection (liborv inside).
#pragma once

#include "orv_wire.h"

#include <string>

// resp receives the answer's payload after op and result.
OrvRet orvMdm_transact(orvwire::MdmOp op, const orvwire::Writer &payload, std::string *resp);
// Decodes the answer of a walk step (the next stack and its record), as every walk reads it.
OrvRet orvMdm_decodeNext(const std::string &resp, InstanceIdStack *iidStack, void **mdmObj);
// A walk step's request: object, parent (none: the whole tree), the stack it goes on from and
// flags. False, and nothing written, when the stack marks a walk that is over already.
bool orvMdm_writeNext(orvwire::Writer &w, MdmObjectId oid, const InstanceIdStack *parent,
                      const InstanceIdStack *iidStack, UINT32 getFlags);
// A get's request, and the record its answer carries.
void orvMdm_writeGet(orvwire::Writer &w, MdmObjectId oid, const InstanceIdStack *iidStack, UINT32 getFlags);
OrvRet orvMdm_readRecord(const std::string &resp, void **mdmObj);
// Takes the lock; with get (a get's payload) also that object, read by pivd only once the
// lock is granted: its answer goes to *getResp and *getRet.
OrvRet orvMdm_acquire(const char *caller, UINT32 timeoutMs, const orvwire::Writer *get, std::string *getResp,
                      OrvRet *getRet);
