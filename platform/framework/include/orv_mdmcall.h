// One data-model request and its answer on the calling thread's connection (liborv inside).
#pragma once

#include "orv_wire.h"

#include <string>

// resp receives the answer's payload after op and result.
OrvRet orvMdm_transact(orvwire::MdmOp op, const orvwire::Writer &payload, std::string *resp);
// Decodes the answer of a walk step (the next stack and its record), as every walk reads it.
OrvRet orvMdm_decodeNext(const std::string &resp, InstanceIdStack *iidStack, void **mdmObj);
