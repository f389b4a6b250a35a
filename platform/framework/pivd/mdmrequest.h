// A data-model request as it arrives on the wire, decoded and checked before any handler runs.
#pragma once

#include "fieldindex.h"
#include "orv_wire.h"

#include <string>

namespace pivd {

struct MdmRequest {
  UINT32 op = 0;
  MdmObjectId oid = 0;
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  InstanceIdStack parent = EMPTY_INSTANCE_ID_STACK;
  UINT32 flags = 0;
  UINT32 timeoutMs = 0;             // lock
  char caller[64] = "";             // lock, unlock
  orvwire::Record rec;              // set
  std::vector<FieldMatch> matches;  // match
  // Introduction.
  UINT32 magic = 0, eid = 0;
  SINT32 pid = 0, tid = 0;
  char prog[64] = "";
};

// Decodes one request; false when it is malformed (short, too long, an unknown object in a
// record, trailing bytes). An unknown op decodes (the caller refuses it).
bool decodeMdmRequest(const char *data, size_t len, MdmRequest &req);
// The body of a look-up by field value (mdmmatch.cpp).
bool decodeMatchRequest(orvwire::Reader &r, MdmRequest &req);

}  // namespace pivd
