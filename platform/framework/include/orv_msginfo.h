// The bus's messages as a table (from orv_messages.def): names for people and logs, and the
// payload each type may carry.
#pragma once

#include "orv_msg.h"

#include <stddef.h>
#include <strings.h>

enum OrvMsgKind : UINT8 { ORV_MSG_KIND_EVENT, ORV_MSG_KIND_REQUEST, ORV_MSG_KIND_NOTICE };

struct OrvMsgInfo {
  OrvMsgType type;
  const char *name;
  OrvMsgKind kind;
  bool described;  // false: the payload is its receiver's to check
  UINT32 minData, maxData;
};

#define ORV_PAYLOAD_NONE true, 0, 0
#define ORV_PAYLOAD_RECORD(T) true, (UINT32)sizeof(T), (UINT32)sizeof(T)
#define ORV_PAYLOAD_UPTO(T) true, 0, (UINT32)sizeof(T)
#define ORV_PAYLOAD_ANY false, 0, ORV_MSG_MAX_DATA

#define ORV_MESSAGE(name, number, kind, payload) static_assert(name == number, #name " differs from its row");
#include "orv_messages.def"
#undef ORV_MESSAGE

inline constexpr OrvMsgInfo kOrvMessages[] = {
#define ORV_MESSAGE(name, number, kind, payload) {number, #name, kind, payload},
#include "orv_messages.def"
#undef ORV_MESSAGE
};

#undef ORV_PAYLOAD_NONE
#undef ORV_PAYLOAD_RECORD
#undef ORV_PAYLOAD_UPTO
#undef ORV_PAYLOAD_ANY

// The row of a type, or nullptr for one the table does not know.
inline const OrvMsgInfo *orvMsgInfo_find(OrvMsgType type)
{
  for (const OrvMsgInfo &m : kOrvMessages)
    if (m.type == type)
      return &m;
  return nullptr;
}

// A type's name, or "unknown".
inline const char *orvMsgInfo_name(OrvMsgType type)
{
  const OrvMsgInfo *m = orvMsgInfo_find(type);
  return m ? m->name : "unknown";
}

// A type named either way: ORV_MSG_WAN_LINK_UP, WAN_LINK_UP (any case). nullptr when none.
inline const OrvMsgInfo *orvMsgInfo_byName(const char *name)
{
  for (const OrvMsgInfo &m : kOrvMessages)
    if (strcasecmp(m.name, name) == 0 || strcasecmp(m.name + sizeof("ORV_MSG_") - 1, name) == 0)
      return &m;
  return nullptr;
}

inline bool orvMsgInfo_payloadFits(const OrvMsgInfo &m, UINT32 len) { return len >= m.minData && len <= m.maxData; }
