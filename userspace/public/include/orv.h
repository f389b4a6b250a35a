/* The whole framework binding. */
#ifndef ORV_H
#define ORV_H

#include "orv_types.h"
#include "orv_ret.h"
#include "orv_eid.h"
#include "orv_log.h"
#include "orv_mem.h"
#include "orv_msg.h"
#include "orv_mdm.h"
#include "orv_match.h"
#include "orv_tms.h"
#include "orv_tmr.h"
#include "orv_fil.h"
#include "orv_utl.h"
#include "orv_prctl.h"
#include "orv_dal.h"
#include "orv_root.h"

#endif
