// Encoding shared by the client library and pivd.
#include "orv_wire.h"
#include "orv_fieldcodec.h"

#include "orv_mem.h"

namespace orvwire {

// Turns message headers and data-model records into bytes and back. Records are handled without
// knowing their types: the schema row lists the fields, and each field's codec clears, copies,
// encodes or decodes it in table order, so both ends need the same schema. A record begins with
// its object id, which is how freeing, copying and encoding find the row. Bad input marks the
// Reader failed, and decoding then drops the whole record.
bool Reader::str(char **out)
{
  *out = nullptr;
  UINT32 n = u32();
  if (!ok())
    return false;
  // This length marks a null string, which keeps null apart from empty text. It has to be tested
  // before the size limit, or null would count as an error.
  if (n == 0xFFFFFFFF)
    return true;
  // The length comes from the message, so it is checked against the data at hand before it sizes
  // an allocation.
  if (n > kMaxString || !has(n)) {
    fail();
    return false;
  }
  char *s = (char *)orvMem_alloc(n + 1, 0);
  if (s == nullptr) {
    fail();
    return false;
  }
  get(s, n);
  s[n] = '\0';
  // Text fields never carry NUL bytes: cut there, as a C reader would.
  *out = s;
  return true;
}

bool Reader::strInto(char *buf, size_t size)
{
  char *s = nullptr;
  if (!str(&s))
    return false;
  // Text longer than the buffer is cut, and null becomes empty.
  snprintf(buf, size, "%s", s ? s : "");
  orvMem_free(s);
  return true;
}

void encodeMsgHeader(const OrvMsgHeader *h, UINT8 out[kMsgHeaderSize])
{
  UINT16 flags = h->flags.all;
  // Fixed offsets, 24 bytes in all, in the host's byte order. next is a local pointer and is not
  // sent.
  memcpy(out + 0, &h->type, 4);
  UINT32 src = (UINT32)h->src, dst = (UINT32)h->dst;
  memcpy(out + 4, &src, 4);
  memcpy(out + 8, &dst, 4);
  memcpy(out + 12, &flags, 2);
  memcpy(out + 14, &h->sequenceNumber, 2);
  memcpy(out + 16, &h->wordData, 4);
  memcpy(out + 20, &h->dataLength, 4);
}

void decodeMsgHeader(const UINT8 in[kMsgHeaderSize], OrvMsgHeader *h)
{
  UINT32 src, dst;
  memcpy(&h->type, in + 0, 4);
  memcpy(&src, in + 4, 4);
  memcpy(&dst, in + 8, 4);
  memcpy(&h->flags.all, in + 12, 2);
  memcpy(&h->sequenceNumber, in + 14, 2);
  memcpy(&h->wordData, in + 16, 4);
  memcpy(&h->dataLength, in + 20, 4);
  h->src = (OrvEntityId)src;
  h->dst = (OrvEntityId)dst;
  h->next = nullptr;
}

void *newRecord(MdmObjectId oid)
{
  const MdmObjectInfo *info = orvMdm_getObjectInfo(oid);
  if (info == nullptr)
    return nullptr;
  // Zeroed, so that a record filled only in part can go to freeRecord when a copy or a decode
  // fails.
  void *rec = orvMem_alloc(info->size, ALLOC_ZEROIZE);
  if (rec)
    *(MdmObjectId *)rec = oid;
  return rec;
}

void freeRecord(void *rec)
{
  if (rec == nullptr)
    return;
  const MdmObjectInfo *info = orvMdm_getObjectInfo(*(MdmObjectId *)rec);
  for (UINT32 i = 0; info && i < info->numFields; i++)
    if (const FieldCodec *c = fieldCodec(info->fields[i]))
      c->clear(fieldAt(rec, info->fields[i]));
  orvMem_free(rec);
}

void *copyRecord(const void *rec)
{
  if (rec == nullptr)
    return nullptr;
  MdmObjectId oid = *(const MdmObjectId *)rec;
  const MdmObjectInfo *info = orvMdm_getObjectInfo(oid);
  void *c = info ? newRecord(oid) : nullptr;
  if (c == nullptr)
    return nullptr;
  for (UINT32 i = 0; i < info->numFields; i++) {
    const FieldCodec *fc = fieldCodec(info->fields[i]);
    if (fc && !fc->copy(fieldAt(c, info->fields[i]), fieldAt(rec, info->fields[i]))) {
      freeRecord(c);
      return nullptr;
    }
  }
  return c;
}

void encodeRecord(Writer &w, const void *rec)
{
  MdmObjectId oid = *(const MdmObjectId *)rec;
  const MdmObjectInfo *info = orvMdm_getObjectInfo(oid);
  w.u16(oid);
  for (UINT32 i = 0; info && i < info->numFields; i++)
    if (const FieldCodec *c = fieldCodec(info->fields[i]))
      c->encode(w, fieldAt(rec, info->fields[i]));
}

void *decodeRecord(Reader &r)
{
  MdmObjectId oid = r.u16();
  const MdmObjectInfo *info = r.ok() ? orvMdm_getObjectInfo(oid) : nullptr;
  // An unknown id ends here too, without marking the reader failed, so callers must test the
  // pointer.
  if (info == nullptr)
    return nullptr;
  void *rec = newRecord(oid);
  if (rec == nullptr)
    return nullptr;
  for (UINT32 i = 0; i < info->numFields && r.ok(); i++)
    if (const FieldCodec *c = fieldCodec(info->fields[i]))
      c->decode(r, fieldAt(rec, info->fields[i]));
  if (!r.ok()) {
    freeRecord(rec);
    return nullptr;
  }
  return rec;
}

}  // namespace orvwire
