// The schema: one row per object and one field table per object, both from orv_objects.def.
#include "orv_mdm.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <iterator>

namespace {

// Expands the object list at compile time into constant tables and answers lookups over them. The
// list is read twice: first into one struct per object that holds its field descriptors, then into
// one row per object that points at that array. Lookups return pointers into the row table, so
// they stay valid for the whole run and can be compared for identity. The instance-stack helpers
// are separate from the tables.
#define ORV_OBJECT(Type, NAME, id, parent, multi, persistent) \
  struct Info_##Type {                                        \
    using T = Type;                                           \
    static constexpr MdmFieldInfo fields[] = {
#define ORV_UINT32(n, f) {#n, MFT_UINT32, (f), (UINT16)offsetof(T, n), 0},
#define ORV_SINT32(n, f) {#n, MFT_SINT32, (f), (UINT16)offsetof(T, n), 0},
#define ORV_UBOOL8(n, f) {#n, MFT_UBOOL8, (f), (UINT16)offsetof(T, n), 0},
#define ORV_STRING(n, f) {#n, MFT_STRING, (f), (UINT16)offsetof(T, n), 0},
// A count takes no flags from the list: it is runtime by definition, and c fills the last slot,
// which the other kinds leave 0.
#define ORV_COUNT(n, c) {#n, MFT_UINT32, MFF_COUNT | MFF_RUNTIME, (UINT16)offsetof(T, n), (c)},
#define ORV_END(Type) \
  }                   \
  ;                   \
  }                   \
  ;
#include "orv_objects.def"

#define ORV_OBJECT(Type, NAME, id, parent, multi, persistent) \
  {NAME,                                                      \
   #Type,                                                     \
   #NAME,                                                     \
   parent,                                                    \
   multi,                                                     \
   persistent,                                                \
   sizeof(Type),                                              \
   (UINT16)std::size(Info_##Type::fields),                    \
   Info_##Type::fields},
constexpr MdmObjectInfo g_objects[] = {
#include "orv_objects.def"
};

constexpr UINT32 kNumObjects = (UINT32)std::size(g_objects);

}  // namespace

extern "C" {

const MdmObjectInfo *orvMdm_getObjectInfo(MdmObjectId oid)
{
  // The table is in id order.
  UINT32 lo = 0, hi = kNumObjects;
  // The range still possible is [lo, hi). With ids 1, 3, 7 and a search for 4, mid 1 holds 3, so
  // lo becomes 2; mid 2 holds 7, so hi becomes 2 and the empty range gives null.
  while (lo < hi) {
    UINT32 mid = (lo + hi) / 2;
    if (g_objects[mid].oid == oid)
      return &g_objects[mid];
    if (g_objects[mid].oid < oid)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

const MdmObjectInfo *orvMdm_getObjectInfoByName(const char *name)
{
  if (name == nullptr)
    return nullptr;
  for (const MdmObjectInfo &o : g_objects)
    if (strcmp(o.name, name) == 0 || strcmp(o.mdmName, name) == 0)
      return &o;
  return nullptr;
}

const MdmObjectInfo *orvMdm_getObjectInfoTable(UINT32 *count)
{
  if (count)
    *count = kNumObjects;
  return g_objects;
}

UINT32 orvMdm_getStackDepth(MdmObjectId oid)
{
  UINT32 depth = 0;
  // Walks up the parent ids until one is 0. Only objects with multi set add a level; an unknown id
  // gives 0.
  for (const MdmObjectInfo *o = orvMdm_getObjectInfo(oid); o;
       o = o->parent ? orvMdm_getObjectInfo(o->parent) : nullptr)
    depth += o->multi ? 1 : 0;
  return depth;
}

const char *orvMdm_dumpIidStack(const InstanceIdStack *iidStack, char *buf, UINT32 size)
{
  if (buf == nullptr || size == 0)
    return "";
  buf[0] = '\0';
  if (iidStack == nullptr)
    return buf;
  UINT32 off = 0;
  for (UINT32 i = 0; i < iidStack->currentDepth && i < MAX_MDM_INSTANCE_DEPTH; i++) {
    int n = snprintf(buf + off, size - off, "%s%u", i ? "." : "", iidStack->instance[i]);
    if (n < 0 || (UINT32)n >= size - off)
      break;
    off += (UINT32)n;
  }
  return buf;
}

int orvMdm_compareIidStacks(const InstanceIdStack *a, const InstanceIdStack *b)
{
  UINT32 da = a->currentDepth < MAX_MDM_INSTANCE_DEPTH ? a->currentDepth : MAX_MDM_INSTANCE_DEPTH;
  UINT32 db = b->currentDepth < MAX_MDM_INSTANCE_DEPTH ? b->currentDepth : MAX_MDM_INSTANCE_DEPTH;
  // Ids compare as numbers, so 1.2 sorts before 1.10. If all shared levels are equal the shorter
  // stack comes first, 1 before 1.1.
  for (UINT32 i = 0; i < da && i < db; i++) {
    if (a->instance[i] != b->instance[i])
      return a->instance[i] < b->instance[i] ? -1 : 1;
  }
  return da == db ? 0 : (da < db ? -1 : 1);
}

}  // extern "C"

// The table must stay in id order for the binary search.
static_assert([] {
  // The comparison is >=, so a duplicate id stops the build too.
  for (UINT32 i = 1; i < kNumObjects; i++)
    if (g_objects[i - 1].oid >= g_objects[i].oid)
      return false;
  return true;
}());
