// The field indexes and the store's look-up through them.
#include "fieldindex.h"

#include "orv_fieldcodec.h"
#include "orv_match.h"
#include "store.h"

namespace pivd {

namespace {

// Changes only the bytes A to Z, whatever the locale; the bytes of a UTF-8 multibyte character
// stay as they are.
void foldCase(std::string &s)
{
  for (char &c : s)
    if (c >= 'A' && c <= 'Z')
      c = (char)(c - 'A' + 'a');
}

// Checks neither argument: nextMatch has verified the object and the field number before it
// creates an index.
const MdmFieldInfo &fieldOf(MdmObjectId oid, UINT32 field) { return orvMdm_getObjectInfo(oid)->fields[field]; }

}  // namespace

// A text field is read through the char pointer stored in the record; other fields are formatted
// by their codec, so numbers compare by their printed form. A field without a codec gives "".
std::string FieldIndex::keyOf(const void *rec, const MdmFieldInfo &f, UINT32 mode)
{
  const orvwire::FieldCodec *codec = orvwire::fieldCodec(f);
  std::string k;
  if (codec && codec->text) {
    const char *s = *(char *const *)orvwire::fieldAt(rec, f);
    k = s ? s : "";
  } else if (codec) {
    char buf[64];
    codec->format(buf, sizeof(buf), orvwire::fieldAt(rec, f));
    k = buf;
  }
  if (mode & OFM_NOCASE)
    foldCase(k);
  return k;
}

// Must fold exactly as keyOf does, or a wanted value would never equal an indexed key.
std::string FieldIndex::keyOfValue(const std::string &value, UINT32 mode)
{
  std::string k = value;
  if (mode & OFM_NOCASE)
    foldCase(k);
  return k;
}

const FieldIndex::One *FieldIndex::find(MdmObjectId oid, UINT32 field, UINT32 mode) const
{
  auto it = idx_.find(oid);
  if (it == idx_.end())
    return nullptr;
  for (const One &o : it->second)
    if (o.field == field && o.mode == mode)
      return &o;
  return nullptr;
}

void FieldIndex::create(MdmObjectId oid, UINT32 field, UINT32 mode)
{
  if (has(oid, field, mode))
    return;
  One o;
  o.field = field;
  o.mode = mode;
  idx_[oid].push_back(std::move(o));
}

const FieldIndex::Iids *FieldIndex::lookup(MdmObjectId oid, UINT32 field, UINT32 mode, const std::string &key) const
{
  const One *o = find(oid, field, mode);
  if (o == nullptr)
    return nullptr;
  auto it = o->byValue.find(key);
  return it == o->byValue.end() ? nullptr : &it->second;
}

void FieldIndex::added(MdmObjectId oid, const InstanceIdStack &iid, const void *rec)
{
  auto it = idx_.find(oid);
  if (it == idx_.end())
    return;
  // Goes to every index of the object. Inserting an iid that is already there changes nothing,
  // which nextMatch relies on when it fills a new index beside older ones.
  for (One &o : it->second)
    o.byValue[keyOf(rec, fieldOf(oid, o.field), o.mode)].insert(iid);
}

// rec must still hold the values it was indexed under: the key is computed from it again, and a
// different key would leave a stale iid behind.
void FieldIndex::removed(MdmObjectId oid, const InstanceIdStack &iid, const void *rec)
{
  auto it = idx_.find(oid);
  if (it == idx_.end())
    return;
  for (One &o : it->second) {
    auto v = o.byValue.find(keyOf(rec, fieldOf(oid, o.field), o.mode));
    if (v == o.byValue.end())
      continue;
    v->second.erase(iid);
    // Empty sets are dropped, so lookup returns null once no instance has the value.
    if (v->second.empty())
      o.byValue.erase(v);
  }
}

void FieldIndex::changed(MdmObjectId oid, const InstanceIdStack &iid, const void *before, const void *after)
{
  auto it = idx_.find(oid);
  if (it == idx_.end())
    return;
  for (One &o : it->second) {
    const MdmFieldInfo &f = fieldOf(oid, o.field);
    std::string was = keyOf(before, f, o.mode), now = keyOf(after, f, o.mode);
    // Compares the folded keys: under OFM_NOCASE a change from "Abc" to "ABC" gives "abc" twice
    // and moves nothing.
    if (was == now)
      continue;
    auto v = o.byValue.find(was);
    if (v != o.byValue.end()) {
      v->second.erase(iid);
      if (v->second.empty())
        o.byValue.erase(v);
    }
    o.byValue[now].insert(iid);
  }
}

const void *Store::nextMatch(MdmObjectId oid, const InstanceIdStack &parent, InstanceIdStack &iid,
                             const std::vector<FieldMatch> &matches, OrvRet &ret)
{
  const MdmObjectInfo *info = orvMdm_getObjectInfo(oid);
  if (info == nullptr || matches.empty()) {
    ret = ORVRET_INVALID_ARGUMENTS;
    return nullptr;
  }
  // Each condition by field number and the text it must equal.
  struct Cond {
    UINT32 field;
    UINT32 mode;
    std::string key;
  };
  std::vector<Cond> conds;
  for (const FieldMatch &m : matches) {
    // numFields is one past the last valid index and so stands for "not found".
    UINT32 f = info->numFields;
    for (UINT32 i = 0; i < info->numFields; i++)
      if (m.field == info->fields[i].name)
        f = i;
    if (f == info->numFields) {
      ret = ORVRET_INVALID_PARAM_NAME;
      return nullptr;
    }
    // Counts are filled in on each read, not stored: no index can follow them.
    if ((info->fields[f].flags & MFF_COUNT) || orvwire::fieldCodec(info->fields[f]) == nullptr) {
      ret = ORVRET_INVALID_PARAM_TYPE;
      return nullptr;
    }
    conds.push_back(Cond{f, m.mode, FieldIndex::keyOfValue(m.value, m.mode)});
  }
  // The first condition picks the candidates from its index; the others are checked on each.
  const Cond &lead = conds.front();
  if (!index_.has(oid, lead.field, lead.mode)) {
    index_.create(oid, lead.field, lead.mode);
    for (const Instance &in : list(oid))
      index_.added(oid, in.iid, in.rec.get());
  }
  ret = ORVRET_NO_MORE_INSTANCES;
  const FieldIndex::Iids *cands = index_.lookup(oid, lead.field, lead.mode, lead.key);
  if (cands == nullptr)
    return nullptr;
  // Depth 0 starts from the first candidate; otherwise the search resumes strictly after iid,
  // which need not be in the set any more. With candidates 2, 5 and 9, iid 5 continues at 9 even
  // if 5 was deleted.
  auto pos = iid.currentDepth ? cands->upper_bound(iid) : cands->begin();
  for (; pos != cands->end(); ++pos) {
    // The index covers the whole object, so candidates under other parents are passed over.
    if (!isPrefix(parent, *pos))
      continue;
    Instance *in = lookup(oid, *pos);
    if (in == nullptr)
      continue;
    bool all = true;
    // Starts at 1 because the index already guarantees condition 0.
    for (size_t i = 1; all && i < conds.size(); i++)
      all = FieldIndex::keyOf(in->rec.get(), info->fields[conds[i].field], conds[i].mode) == conds[i].key;
    if (!all)
      continue;
    // iid moves only on a match, so the caller can pass it back to get the next one. The pointer
    // returned is the store's own record, not a copy.
    iid = in->iid;
    fillCounts(in->rec.get(), in->iid);
    ret = ORVRET_SUCCESS;
    return in->rec.get();
  }
  return nullptr;
}

}  // namespace pivd
