/* Look-ups by field value: pivd answers from an index it keeps, in one round trip, where a walk
 * would fetch every instance. */
#ifndef ORV_MATCH_H
#define ORV_MATCH_H

#include "orv_mdm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How a field is compared with the value. */
#define OFM_EXACT 0x0  /* byte for byte, as orvUtl_strcmp */
#define OFM_NOCASE 0x1 /* ignoring ASCII case, as orvUtl_strcasecmp (MAC and IPv6 texts) */

/* One condition: the field (by its name in the object table) shown as text equals value. A null
 * string field equals "". */
typedef struct {
  const char *field;
  const char *value;
  UINT32 mode;
} OrvFieldMatch;

#define ORV_MAX_FIELD_MATCHES 4

/* The next instance of oid after *iidStack (the first from an empty stack), below the parent
 * instance (null or empty: anywhere), whose fields meet every condition. Walks like
 * orvObj_getNextInSubTreeFlags: ORVRET_NO_MORE_INSTANCES when there is none. Needs the lock. */
OrvRet orvObj_getNextMatch(MdmObjectId oid, const InstanceIdStack *parentIidStack, InstanceIdStack *iidStack,
                           const OrvFieldMatch *matches, UINT32 numMatches, UINT32 getFlags, void **mdmObj);

#ifdef __cplusplus
}
#endif

#endif
