// One data-model request and its answer on the calling thread's connection (liborv inside).
#pragma once

#include "orv_wire.h"

#include <string>

// resp receives the answer's payload after op and result.
OrvRet orvMdm_transact(orvwire::MdmOp op, const orvwire::Writer &payload, std::string *resp);
