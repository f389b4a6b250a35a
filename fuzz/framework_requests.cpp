// What clients send pivd: data-model requests (decoded, then applied to a store) and bus
// messages (through the router, with destinations in every state).
//   first byte even: the rest is a data-model request; odd: a bus datagram.
#include "mdmrequest.h"
#include "orv_log.h"
#include "router.h"
#include "store.h"

#include <stdint.h>
#include <stdlib.h>

#include <string>

namespace {

// The tree every run starts from: an iid lists the instance numbers down from the root, so host
// entry [1, 1] lies under LAN device [1].
const char kDoc[] = R"({"version": 1, "objects": {
  "IGDObject": [{"iid": []}],
  "FactoryObject": [{"iid": [], "values": {"model": "m"}}],
  "LanDevObject": [{"iid": [1], "values": {"X_QUORIN_IfName": "br0"}}],
  "LanHostEntryObject": [{"iid": [1, 1]}],
  "WanDevObject": [{"iid": [1]}],
  "WanConnDeviceObject": [{"iid": [1, 1]}],
  "WanIpConnObject": [{"iid": [1, 1, 1]}]
}})";

struct Port : pivd::RouterPort {
  unsigned states = 0;
  size_t queued = 0;
  // Eight two-bit states are packed into states, picked by the low three bits of eid: 6001 & 7 is
  // 1, so it reads bits 2 and 3, and a first byte of 0x0c gives it state 3.
  pivd::DestState destState(UINT32 eid) override { return (pivd::DestState)((states >> ((eid & 7) * 2)) & 3); }
  bool enqueue(UINT32, std::string &&d) override
  {
    if (d.size() < orvwire::kMsgHeaderSize)
      abort();
    // Each fifth message is refused, so the router also meets a destination that takes no more.
    return ++queued % 5 != 0;
  }
  bool launch(UINT32 eid) override { return eid & 1; }
  void ownRequest(UINT32, const OrvMsgHeader &h, const std::string &d) override
  {
    if (d.size() != orvwire::kMsgHeaderSize + h.dataLength)
      abort();
  }
};

void mdm(const char *p, size_t n)
{
  // The store outlives the input, so what one request adds, sets or deletes is there for the next,
  // and a result can depend on earlier inputs.
  static pivd::Store *st = nullptr;
  if (st == nullptr) {
    st = new pivd::Store;
    std::string err;
    if (!st->load(kDoc, false, err))
      abort();
  }
  pivd::MdmRequest q;
  if (!pivd::decodeMdmRequest(p, n, q))
    return;
  switch (q.op) {
  case orvwire::MDM_GET:
  case orvwire::MDM_LOCKGET: st->find(q.oid, q.iid); break;
  case orvwire::MDM_GETNEXT: st->next(q.oid, q.parent, q.iid); break;
  case orvwire::MDM_SET: st->set(std::move(q.rec), q.iid); break;
  case orvwire::MDM_ADD:
    // Without this cap the lasting store would grow with each add.
    if (st->instanceCount() < 200)
      st->add(q.oid, q.iid);
    break;
  case orvwire::MDM_DEL: st->del(q.oid, q.iid); break;
  case orvwire::MDM_MATCH: {
    OrvRet r;
    st->nextMatch(q.oid, q.parent, q.iid, q.matches, r);
    break;
  }
  default: break;
  }
}

void bus(const char *p, size_t n)
{
  // Two state bytes and a whole header must be there before the header is decoded.
  if (n < orvwire::kMsgHeaderSize + 2)
    return;
  Port port;
  // The UINT8 casts keep a byte above 0x7f from being sign-extended over the other states.
  port.states = (UINT8)p[0] | ((unsigned)(UINT8)p[1] << 8);
  p += 2;
  n -= 2;
  OrvMsgHeader h;
  orvwire::decodeMsgHeader((const UINT8 *)p, &h);
  if (h.dataLength != n - orvwire::kMsgHeaderSize)
    return;  // pivd disconnects such a sender before routing
  pivd::RouterLimits lim;
  lim.holdMs = 1;
  pivd::Router router(port, lim);
  // Both interests use the message's own type, so any type the input carries has subscribers.
  router.addInterest(6001, h.type);
  router.addInterest(6002, h.type);
  router.route(6003, h, std::string(p, n), 1);
  router.route(6004, h, std::string(p, n), 1);
  router.joined((UINT32)h.dst);
  router.expire(10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool quiet = false;
  if (!quiet) {
    orvLog_setLevel(LOG_LEVEL_ERR);
    quiet = true;
  }
  if (size == 0)
    return 0;
  if (data[0] % 2 == 0)
    mdm((const char *)data + 1, size - 1);
  else
    bus((const char *)data + 1, size - 1);
  return 0;
}
