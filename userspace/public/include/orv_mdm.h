/* The data model: instance stacks, object ids, object records, the lock and the object calls. */
#ifndef ORV_MDM_H
#define ORV_MDM_H

#include <string.h>

#include "orv_eid.h"
#include "orv_ret.h"
#include "orv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef UINT16 MdmObjectId;

/* The instance numbers of an object and its multi-instance ancestors, outermost first. */
#define MAX_MDM_INSTANCE_DEPTH 6
typedef struct {
  UINT8 currentDepth;
  UINT32 instance[MAX_MDM_INSTANCE_DEPTH];
} InstanceIdStack;

#define EMPTY_INSTANCE_ID_STACK \
  {                             \
    0, { 0, 0, 0, 0, 0, 0 }     \
  }
#define INIT_INSTANCE_ID_STACK(s) memset((s), 0, sizeof(InstanceIdStack))
#define DEPTH_OF_IIDSTACK(s) ((s)->currentDepth)
#define PEEK_INSTANCE_ID(s) ((s)->currentDepth ? (s)->instance[(s)->currentDepth - 1] : 0)
#define PUSH_INSTANCE_ID(s, id)                          \
  do {                                                   \
    if ((s)->currentDepth < MAX_MDM_INSTANCE_DEPTH)      \
      (s)->instance[(s)->currentDepth++] = (UINT32)(id); \
  } while (0)
#define POP_INSTANCE_ID(s) ((s)->currentDepth ? (s)->instance[--(s)->currentDepth] : 0)

/* Field flags of the schema. */
#define MFF_RUNTIME 0x01
#define MFF_SECRET 0x02
#define MFF_COUNT 0x04

/* Object ids. */
enum {
#define ORV_OBJECT(Type, NAME, id, parent, multi, persistent) NAME = id,
#include "orv_objects.def"
  MDMOID_MAX_PLUS_ONE_UNUSED
};

/* Object records: every record starts with its object id. Strings belong to the record
 * (orvMem_strdup / orvMem_free); orvObj_free releases the record and its strings. */
#define ORV_OBJECT(Type, NAME, id, parent, multi, persistent) \
  typedef struct {                                            \
    MdmObjectId _oid;
#define ORV_UINT32(n, f) UINT32 n;
#define ORV_SINT32(n, f) SINT32 n;
#define ORV_UBOOL8(n, f) UBOOL8 n;
#define ORV_STRING(n, f) char *n;
#define ORV_COUNT(n, c) UINT32 n;
#define ORV_END(Type) \
  }                   \
  Type;
#include "orv_objects.def"

/* Values of FactoryObject.factoryPermit: only the first 7 characters count. */
#define FACTORY_PERMIT_MARKER_LEN 7
#define FACTORY_PERMIT_REVOKED "REVOKED"
#define FACTORY_PERMIT_WRITE_PROTECTED "PROTECT"
/* What the factory defaults hold: neither marker. */
#define FACTORY_PERMIT_GRANTED "GRANTED"
/* The factory defaults' placeholders of an unserialised device. */
#define FACTORY_PLACEHOLDER_TEXT "default"
#define FACTORY_PLACEHOLDER_SERIAL "FFFFFFFF"
#define FACTORY_PLACEHOLDER_MAC "000000000000"
#define FACTORY_PLACEHOLDER_WPSPIN "12345670"

/* Flags of orvObj_get and the walks. */
#define OGF_NORMAL_UPDATE 0x0000
#define OGF_DEFAULT_VALUES 0x0001 /* the values of a new instance instead of the current ones */
#define OGF_NO_VALUE_UPDATE 0x0002

/* Schema, as the framework sees it. */
typedef enum { MFT_UINT32 = 1, MFT_SINT32, MFT_UBOOL8, MFT_STRING } MdmFieldType;
typedef struct {
  const char *name;
  UINT8 type;
  UINT8 flags;
  UINT16 offset;
  MdmObjectId countOf; /* MFF_COUNT: the child object counted */
} MdmFieldInfo;
typedef struct {
  MdmObjectId oid;
  const char *name;    /* "FactoryObject" */
  const char *mdmName; /* "MDMOID_FACTORY" */
  MdmObjectId parent;  /* 0 for the root */
  UINT8 multi;
  UINT8 persistent;
  UINT16 size;
  UINT16 numFields;
  const MdmFieldInfo *fields;
} MdmObjectInfo;

const MdmObjectInfo *orvMdm_getObjectInfo(MdmObjectId oid);
const MdmObjectInfo *orvMdm_getObjectInfoByName(const char *name); /* either name form */
/* Every object, in id order; *count is set to their number. */
const MdmObjectInfo *orvMdm_getObjectInfoTable(UINT32 *count);
/* Depth of the instance stack of an object: its own and its ancestors' multi-instance levels. */
UINT32 orvMdm_getStackDepth(MdmObjectId oid);
/* Text form "1.2.3" of an instance stack; buf of at least 64 bytes. */
const char *orvMdm_dumpIidStack(const InstanceIdStack *iidStack, char *buf, UINT32 size);
/* -1, 0, 1 in walk order. */
int orvMdm_compareIidStacks(const InstanceIdStack *a, const InstanceIdStack *b);

/* Data-model session of this process. shmId is accepted for the callers' sake and not used. */
OrvRet orvMdm_init(OrvEntityId eid, void *msgHandle, SINT32 *shmId);
void orvMdm_cleanup(void);

/* The global lock. A thread holds it or not; the holder's name is kept for tracing. */
OrvRet orvLck_acquireLockTraced(const char *callerFuncName);
OrvRet orvLck_acquireLockWithTimeoutTraced(const char *callerFuncName, UINT32 timeoutMs);
OrvRet orvLck_releaseLockTraced(const char *callerFuncName);
#define orvLck_acquireLock() orvLck_acquireLockTraced(__FUNCTION__)
#define orvLck_acquireLockWithTimeout(t) orvLck_acquireLockWithTimeoutTraced(__FUNCTION__, (t))
#define orvLck_releaseLock() orvLck_releaseLockTraced(__FUNCTION__)
/* TRUE when the calling thread holds the lock. */
UBOOL8 orvLck_isHeldByMe(void);
/* Who holds the lock: ORVRET_SUCCESS with the holder's caller name ("prog:function"), pid and
 * held time, or ORVRET_OBJECT_NOT_FOUND when nobody does. */
OrvRet orvLck_getHolderInfo(char *holder, UINT32 size, SINT32 *pid, UINT32 *heldMs);

/* Object calls; each needs the lock. */
OrvRet orvObj_get(MdmObjectId oid, const InstanceIdStack *iidStack, UINT32 getFlags, void **mdmObj);
OrvRet orvObj_getNext(MdmObjectId oid, InstanceIdStack *iidStack, void **mdmObj);
OrvRet orvObj_getNextFlags(MdmObjectId oid, InstanceIdStack *iidStack, UINT32 getFlags, void **mdmObj);
OrvRet orvObj_getNextInSubTree(MdmObjectId oid, const InstanceIdStack *parentIidStack, InstanceIdStack *iidStack,
                               void **mdmObj);
OrvRet orvObj_getNextInSubTreeFlags(MdmObjectId oid, const InstanceIdStack *parentIidStack, InstanceIdStack *iidStack,
                                    UINT32 getFlags, void **mdmObj);
/* The first ancestor instance of type ancestorOid above (oid, iidStack). */
OrvRet orvObj_getAncestor(MdmObjectId ancestorOid, MdmObjectId decendentOid, InstanceIdStack *iidStack, void **mdmObj);
OrvRet orvObj_set(const void *mdmObj, const InstanceIdStack *iidStack);
/* iidStack: the parent's stack on entry, the new instance's on return. */
OrvRet orvObj_addInstance(MdmObjectId oid, InstanceIdStack *iidStack);
OrvRet orvObj_deleteInstance(MdmObjectId oid, const InstanceIdStack *iidStack);
void orvObj_free(void **mdmObj);
/* A field of any object by name, as text (for tools): get into buf, set from text. */
OrvRet orvObj_getFieldText(const void *mdmObj, const char *field, char *buf, UINT32 size);
OrvRet orvObj_setFieldText(void *mdmObj, const char *field, const char *text);

/* Writes the persistent objects to the flash file. */
OrvRet orvMgm_saveConfigToFlash(void);

/* Flash and defaults files, under the root. */
#define ORV_FLASH_FILE "/flash/orv_config.json"
#define ORV_SECRET_KEY_FILE "/flash/orv_secret.key"

#ifdef __cplusplus
}

/* The object id of a record type, from the object description: OrvObjectId<FactoryObject>::value.
 * A type that is not an object of the data model has no id and does not compile. */
template <class T> struct OrvObjectId;
#define ORV_OBJECT(Type, NAME, id, parent, multi, persistent) \
  template <> struct OrvObjectId<Type> {                      \
    static constexpr MdmObjectId value = NAME;                \
  };
#include "orv_objects.def"
template <class T> inline constexpr MdmObjectId orvObjectIdOf = OrvObjectId<T>::value;
#endif
#endif
