// Decoding data-model requests.
#include "mdmrequest.h"

using namespace orvwire;

namespace pivd {

// Fields are read without a check after each one; the reader's state at the end decides, so q may
// be half filled when this returns false.
bool decodeMdmRequest(const char *data, size_t len, MdmRequest &q)
{
  Reader r(data, len);
  q.op = r.u32();
  switch (q.op) {
  case MDM_HELLO:
    q.magic = r.u32();
    q.eid = r.u32();
    q.pid = r.s32();
    q.tid = r.s32();
    r.strInto(q.prog, sizeof(q.prog));
    break;
  case MDM_LOCK:
    q.timeoutMs = r.u32();
    r.strInto(q.caller, sizeof(q.caller));
    break;
  case MDM_LOCKGET:
    q.timeoutMs = r.u32();
    r.strInto(q.caller, sizeof(q.caller));
    q.oid = r.u16();
    r.stack(&q.iid);
    q.flags = r.u32();
    break;
  case MDM_UNLOCK: r.strInto(q.caller, sizeof(q.caller)); break;
  case MDM_LOCKINFO:
  case MDM_SAVE: break;
  case MDM_GET:
    q.oid = r.u16();
    r.stack(&q.iid);
    q.flags = r.u32();
    break;
  case MDM_GETNEXT:
    q.oid = r.u16();
    r.stack(&q.parent);
    r.stack(&q.iid);
    q.flags = r.u32();
    break;
  case MDM_SET:
    r.stack(&q.iid);
    // The record is decoded only once the stack before it was read whole; a null record refuses
    // the request.
    if (r.ok()) {
      q.rec.reset(decodeRecord(r));
      if (!q.rec)
        return false;
    }
    break;
  case MDM_MATCH:
    if (!decodeMatchRequest(r, q))
      return false;
    break;
  case MDM_ADD:
  case MDM_DEL:
    q.oid = r.u16();
    r.stack(&q.iid);
    break;
  // The body of an unknown op cannot be measured, so trailing bytes are not checked here.
  // MdmService::handle finds no row for such an op and disconnects the client.
  default: return r.ok();
  }
  return r.atEnd();
}

}  // namespace pivd
