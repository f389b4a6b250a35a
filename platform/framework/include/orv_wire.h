// What the framework's client library and pivd say to each other. Not part of the binding.
#pragma once

#include "orv_bytes.h"
#include "orv_mdm.h"
#include "orv_msg.h"

#include <string.h>

#include <memory>
#include <string>
#include <string_view>

namespace orvwire {

constexpr UINT32 kBusMagic = 0x4f525642;  // "ORVB"
constexpr UINT32 kMdmMagic = 0x4f52564d;  // "ORVM"
// A message on the wire: this header, then dataLength bytes.
constexpr UINT32 kMsgHeaderSize = 24;
constexpr UINT32 kMaxDatagram = kMsgHeaderSize + ORV_MSG_MAX_DATA;
constexpr UINT32 kMaxString = 16384;
constexpr UINT32 kLockForever = 0xFFFFFFFF;

// Direct pairs. A request to pivd (data: the peer's entity id) answered with one end of a
// datagram socket pair (SCM_RIGHTS, data: the peer's id again); the peer is handed the other
// end in an offer (wordData: the opener's id). Only pivd can send descriptors on the bus.
constexpr OrvMsgType kMsgOpenDirect = 0x1000FD01;
constexpr OrvMsgType kMsgDirectOffer = 0x1000FD02;
constexpr size_t kMaxDirectPairs = 16;  // per bus handle; offers beyond are refused

// First datagram of a bus connection.
struct BusHello {
  UINT32 magic;
  UINT32 eid;
  SINT32 pid;
  UINT32 flags;
  char name[32];
};
struct HelloReply {
  UINT32 magic;
  UINT32 result;
};

enum MdmOp : UINT32 {
  MDM_HELLO = 1,
  MDM_LOCK,
  MDM_UNLOCK,
  MDM_GET,
  MDM_GETNEXT,
  MDM_SET,
  MDM_ADD,
  MDM_DEL,
  MDM_SAVE,
  MDM_LOCKINFO,
  MDM_MATCH = 32,  // the next instance whose fields equal values (index look-up)
  MDM_LOCKGET,     // the lock and, once granted, a get: one answer; refused or timed out as MDM_LOCK
};

// Appends values to a byte string.
class Writer {
public:
  void u8(UINT8 v) { s_.push_back((char)v); }
  void u16(UINT16 v) { raw(&v, 2); }
  void u32(UINT32 v) { raw(&v, 4); }
  void s32(SINT32 v) { raw(&v, 4); }
  void str(const char *p)
  {
    if (p == nullptr) {
      u32(0xFFFFFFFF);
      return;
    }
    size_t n = strnlen(p, kMaxString);
    u32((UINT32)n);
    raw(p, n);
  }
  void stack(const InstanceIdStack *s)
  {
    UINT8 d = s ? (s->currentDepth > MAX_MDM_INSTANCE_DEPTH ? MAX_MDM_INSTANCE_DEPTH : s->currentDepth) : 0;
    u8(d);
    for (UINT8 i = 0; i < d; i++)
      u32(s->instance[i]);
  }
  void raw(const void *p, size_t n) { s_.append((const char *)p, n); }
  std::string &data() { return s_; }
  void clear() { s_.clear(); }

private:
  std::string s_;
};

// Reads values back in this host's order over the bounded byte reader: once a read
// fails, all later ones fail.
class Reader : public OrvBytes {
public:
  Reader(const void *p, size_t n) : OrvBytes(p, n) {}
  UINT16 u16() { return ne16(); }
  UINT32 u32() { return ne32(); }
  SINT32 s32() { return (SINT32)ne32(); }
  // A string as a new orvMem allocation (null stays null); false on a damaged one.
  bool str(char **out);
  // A string into a fixed buffer, truncated.
  bool strInto(char *buf, size_t size);
  bool stack(InstanceIdStack *s)
  {
    memset(s, 0, sizeof(*s));
    UINT8 d = u8();
    if (d > MAX_MDM_INSTANCE_DEPTH)
      fail();
    for (UINT8 i = 0; ok() && i < d; i++)
      s->instance[i] = u32();
    if (ok())
      s->currentDepth = d;
    return ok();
  }
  bool get(void *out, size_t n) { return copy(out, n); }
};

// Bus message header on the wire.
void encodeMsgHeader(const OrvMsgHeader *h, UINT8 out[kMsgHeaderSize]);
void decodeMsgHeader(const UINT8 in[kMsgHeaderSize], OrvMsgHeader *h);

// Object records: a new zeroed record of the object, its encoding, and back.
void *newRecord(MdmObjectId oid);
void freeRecord(void *rec);
void *copyRecord(const void *rec);
void encodeRecord(Writer &w, const void *rec);
// Reads a record of the object named in the data; null when damaged or unknown.
void *decodeRecord(Reader &r);

// An owned record: freed with its strings.
struct RecordFree {
  void operator()(void *rec) const { freeRecord(rec); }
};
using Record = std::unique_ptr<void, RecordFree>;

}  // namespace orvwire
