// The data model store, its defaults and its flash form.
#include "store.h"

#include "json.h"
#include "orv_fieldcodec.h"
#include "orv_log.h"
#include "orv_mem.h"
#include "orv_wire.h"
#include "secret.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace pivd {

// Compares level by level from the root. A stack is a prefix of itself, and a zero depth stack is
// a prefix of every stack; {1,2} is a prefix of {1,2,5} but not of {1,3}. Subtree walks, counts
// and deletes all rest on this test.
bool isPrefix(const InstanceIdStack &prefix, const InstanceIdStack &s)
{
  if (prefix.currentDepth > s.currentDepth)
    return false;
  for (UINT32 i = 0; i < prefix.currentDepth; i++)
    if (prefix.instance[i] != s.instance[i])
      return false;
  return true;
}

namespace {

// The one order used for the instance lists. Searching with a different order than the one they
// were sorted by would miss instances.
bool lessIid(const InstanceIdStack &a, const InstanceIdStack &b) { return orvMdm_compareIidStacks(&a, &b) < 0; }

// The stack of the object's parent instance (the multi-instance levels above it).
InstanceIdStack parentStack(MdmObjectId oid, const InstanceIdStack &iid)
{
  const MdmObjectInfo *o = orvMdm_getObjectInfo(oid);
  InstanceIdStack p = iid;
  // Only a multi-instance object adds a level of its own: at {1,3} its parent is {1}. A single
  // object shares its parent's stack, so the stack is returned as it is.
  if (o && o->multi && p.currentDepth)
    p.instance[--p.currentDepth] = 0;
  return p;
}

// The walk up starts at oid itself, so an object counts as its own descendant; del relies on that
// to remove the instance along with what lies below it.
bool isDescendant(MdmObjectId oid, MdmObjectId ancestor)
{
  for (const MdmObjectInfo *o = orvMdm_getObjectInfo(oid); o;
       o = o->parent ? orvMdm_getObjectInfo(o->parent) : nullptr)
    if (o->oid == ancestor)
      return true;
  return false;
}

}  // namespace

// The object id is part of the key because different objects can have equal stacks. lastInstance_
// uses it with the parent's stack, fieldKey with the instance's own stack.
std::string Store::key(MdmObjectId oid, const InstanceIdStack &parent)
{
  char buf[96];
  char s[64];
  snprintf(buf, sizeof(buf), "%u:%s", oid, orvMdm_dumpIidStack(&parent, s, sizeof(s)));
  return buf;
}

// set, save and load must all build the key here, or a kept sealed value would not be found again.
std::string Store::fieldKey(MdmObjectId oid, const InstanceIdStack &iid, const char *field)
{
  return key(oid, iid) + ":" + field;
}

void Store::clear()
{
  objs_.clear();
  // Forgetting the highest numbers makes numbering start at 1 again for objects added afterwards.
  lastInstance_.clear();
  keptSealed_.clear();
  index_.clear();
  count_ = 0;
}

// A binary search, so each list must stay sorted by lessIid. The pointer leads into the vector: an
// insert or erase in the same object's list can make it invalid.
Store::Instance *Store::lookup(MdmObjectId oid, const InstanceIdStack &iid)
{
  auto it = objs_.find(oid);
  if (it == objs_.end())
    return nullptr;
  auto &v = it->second;
  auto pos = std::lower_bound(v.begin(), v.end(), iid,
                              [](const Instance &a, const InstanceIdStack &b) { return lessIid(a.iid, b); });
  // lower_bound gives the first instance not less than iid, which may be a greater one, so
  // equality is checked separately.
  if (pos == v.end() || orvMdm_compareIidStacks(&pos->iid, &iid) != 0)
    return nullptr;
  return &*pos;
}

// Counts are worked out when a record is read, so add and del need not update the ancestors. The
// record must begin with its object id, as that is how its field table is found.
void Store::fillCounts(void *rec, const InstanceIdStack &iid)
{
  const MdmObjectInfo *info = orvMdm_getObjectInfo(*(MdmObjectId *)rec);
  for (UINT32 i = 0; info && i < info->numFields; i++) {
    const MdmFieldInfo &f = info->fields[i];
    if (!(f.flags & MFF_COUNT))
      continue;
    // Counts every instance below iid: reading at {1} while the counted object has {1,1}, {1,2}
    // and {2,1} gives 2. An object without a list gives 0.
    UINT32 n = 0;
    auto it = objs_.find(f.countOf);
    if (it != objs_.end())
      for (const Instance &c : it->second)
        n += isPrefix(iid, c.iid) ? 1 : 0;
    *(UINT32 *)((char *)rec + f.offset) = n;
  }
}

// The record stays the store's own. The pointer must not be used after a set, del or load that
// replaces or drops that instance.
const void *Store::find(MdmObjectId oid, const InstanceIdStack &iid)
{
  Instance *in = lookup(oid, iid);
  if (in == nullptr)
    return nullptr;
  fillCounts(in->rec.get(), in->iid);
  return in->rec.get();
}

// iid is both the cursor and the result; it is left alone when null is returned. The position is
// searched anew by value on each call, so a walk goes on correctly even if the instance last
// returned has been deleted meanwhile.
const void *Store::next(MdmObjectId oid, const InstanceIdStack &parent, InstanceIdStack &iid)
{
  auto it = objs_.find(oid);
  if (it == objs_.end())
    return nullptr;
  auto &v = it->second;
  // A zeroed stack starts the walk; otherwise continue strictly after it.
  auto pos = v.begin();
  if (iid.currentDepth)
    pos = std::upper_bound(v.begin(), v.end(), iid,
                           [](const InstanceIdStack &a, const Instance &b) { return lessIid(a, b.iid); });
  for (; pos != v.end(); ++pos) {
    if (isPrefix(parent, pos->iid)) {
      iid = pos->iid;
      fillCounts(pos->rec.get(), pos->iid);
      return pos->rec.get();
    }
  }
  return nullptr;
}

// Every new instance enters a list here, which keeps the order, the index, the count and the
// highest number in step. A duplicate stack returns false before anything is changed.
bool Store::insert(MdmObjectId oid, const InstanceIdStack &iid, orvwire::Record &&rec)
{
  auto &v = list(oid);
  auto pos = std::lower_bound(v.begin(), v.end(), iid,
                              [](const Instance &a, const InstanceIdStack &b) { return lessIid(a.iid, b); });
  if (pos != v.end() && orvMdm_compareIidStacks(&pos->iid, &iid) == 0)
    return false;
  // Must come before the move below, after which rec no longer holds the record.
  index_.added(oid, iid, rec.get());
  v.insert(pos, Instance{iid, std::move(rec)});
  count_++;
  const MdmObjectInfo *o = orvMdm_getObjectInfo(oid);
  if (o && o->multi && iid.currentDepth) {
    UINT32 &last = lastInstance_[key(oid, parentStack(oid, iid))];
    // The maximum matters for loaded instances, which bring their own numbers: after 7 and then 3
    // are inserted under one parent, the next add gives 8. del does not lower it, so a deleted
    // number is not given out again by add.
    last = std::max(last, PEEK_INSTANCE_ID(&iid));
  }
  return true;
}

// Replaces the record of an existing instance and never creates one. The object is taken from the
// id at the start of the record, so only the stack is passed.
OrvRet Store::set(orvwire::Record &&rec, const InstanceIdStack &iid)
{
  if (!rec)
    return ORVRET_INVALID_ARGUMENTS;
  MdmObjectId oid = *(const MdmObjectId *)rec.get();
  Instance *in = lookup(oid, iid);
  if (in == nullptr)
    return ORVRET_OBJECT_NOT_FOUND;
  // A kept sealed value stays while the field is given back what it was loaded with.
  const MdmObjectInfo *info = orvMdm_getObjectInfo(oid);
  // With nothing kept sealed, the usual case, the loop ends at once and no keys are built.
  for (UINT32 i = 0; info && !keptSealed_.empty() && i < info->numFields; i++) {
    const MdmFieldInfo &f = info->fields[i];
    const orvwire::FieldCodec *codec = orvwire::fieldCodec(f);
    if (!(f.flags & MFF_SECRET) || codec == nullptr || !codec->text)
      continue;
    auto k = keptSealed_.find(fieldKey(oid, iid, f.name));
    if (k == keptSealed_.end())
      continue;
    const char *v = *(char *const *)((const char *)rec.get() + f.offset);
    // Null and the empty string are different values here: a field loaded as null and then set to
    // "" counts as changed, and the kept sealed text is given up.
    bool same = v == nullptr ? k->second.loadedNull : (!k->second.loadedNull && k->second.loaded == v);
    if (!same) {
      orvLog_notice("%s.%s given a new value: the sealed one that could not be opened is replaced", info->name,
                    f.name);
      keptSealed_.erase(k);
    }
  }
  // The index needs the old and the new record together, so this comes before the old one is
  // replaced.
  index_.changed(oid, iid, in->rec.get(), rec.get());
  in->rec = std::move(rec);
  return ORVRET_SUCCESS;
}

OrvRet Store::set(const void *rec, const InstanceIdStack &iid)
{
  if (rec == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  // The copy is complete before the stored record is touched, so rec may be the pointer that find
  // or next returned.
  orvwire::Record copy(orvwire::copyRecord(rec));
  if (!copy)
    return ORVRET_RESOURCE_EXCEEDED;
  return set(std::move(copy), iid);
}

// Creates the single objects that belong to a new instance, at the same stack as the instance.
// Multi-instance children are passed over: they start with no instances and come through add.
void Store::addSingleChildren(MdmObjectId oid, const InstanceIdStack &iid)
{
  UINT32 n;
  const MdmObjectInfo *table = orvMdm_getObjectInfoTable(&n);
  for (UINT32 i = 0; i < n; i++) {
    if (table[i].parent != oid || table[i].multi)
      continue;
    if (lookup(table[i].oid, iid) == nullptr) {
      orvwire::Record rec(orvwire::newRecord(table[i].oid));
      if (rec)
        insert(table[i].oid, iid, std::move(rec));
    }
    // Done even when the child was there already, since something below it may still be absent.
    addSingleChildren(table[i].oid, iid);
  }
}

// On entry iid is the parent's stack, on success the new instance's. With {2} passed and 4 the
// highest number given under it, it becomes {2,5}. On failure iid is unchanged.
OrvRet Store::add(MdmObjectId oid, InstanceIdStack &iid)
{
  const MdmObjectInfo *o = orvMdm_getObjectInfo(oid);
  if (o == nullptr || !o->multi)
    return ORVRET_INVALID_ARGUMENTS;
  // The parent instance must exist: its stack is what the caller passed.
  UINT32 parentDepth = orvMdm_getStackDepth(oid) - 1;
  // A multi-instance object lies exactly one level below the stack passed. The parent itself is
  // looked up only when the object has one.
  if (iid.currentDepth != parentDepth || (o->parent && lookup(o->parent, iid) == nullptr))
    return ORVRET_INVALID_ARGUMENTS;
  if (iid.currentDepth >= MAX_MDM_INSTANCE_DEPTH)
    return ORVRET_RESOURCE_EXCEEDED;
  if (count_ >= kMaxInstances) {
    orvLog_error("the data model holds %zu instances already: %s not added", count_, o->name);
    return ORVRET_RESOURCE_EXCEEDED;
  }
  // A parent seen for the first time gets an entry of 0, so its first instance is number 1.
  UINT32 &last = lastInstance_[key(oid, iid)];
  // One more would wrap round to 0, a number load refuses in a stack.
  if (last == 0xFFFFFFFF)
    return ORVRET_RESOURCE_EXCEEDED;
  InstanceIdStack n = iid;
  PUSH_INSTANCE_ID(&n, last + 1);
  orvwire::Record rec(orvwire::newRecord(oid));
  if (!rec)
    return ORVRET_RESOURCE_EXCEEDED;
  // insert raises the highest number itself, so an add that fails before this point uses up no
  // number.
  if (!insert(oid, n, std::move(rec)))
    return ORVRET_INTERNAL_ERROR;
  addSingleChildren(oid, n);
  iid = n;
  return ORVRET_SUCCESS;
}

// Single objects cannot be deleted on their own; they go when a multi-instance object above them
// is deleted.
OrvRet Store::del(MdmObjectId oid, const InstanceIdStack &iid)
{
  const MdmObjectInfo *o = orvMdm_getObjectInfo(oid);
  if (o == nullptr || !o->multi)
    return ORVRET_INVALID_ARGUMENTS;
  if (lookup(oid, iid) == nullptr)
    return ORVRET_OBJECT_NOT_FOUND;
  // The instance and everything below it.
  for (auto &kv : objs_) {
    if (!isDescendant(kv.first, oid))
      continue;
    auto &v = kv.second;
    size_t before = v.size();
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](const Instance &in) {
                             if (!isPrefix(iid, in.iid))
                               return false;
                             // remove_if applies the test once to each element, while its record
                             // is still in place, so the index hears of each removed instance
                             // exactly once.
                             index_.removed(kv.first, in.iid, in.rec.get());
                             return true;
                           }),
            v.end());
    count_ -= before - v.size();
  }
  // Kept sealed values go with their instances; otherwise keptSealed() would go on counting fields
  // that no longer exist.
  for (auto it = keptSealed_.begin(); it != keptSealed_.end();)
    it = isDescendant(it->second.oid, oid) && isPrefix(iid, it->second.iid) ? keptSealed_.erase(it) : std::next(it);
  return ORVRET_SUCCESS;
}

void Store::repair()
{
  // Parents come before children in id order only by chance: walk the tree from the root instead.
  bool removed = true;
  // Passes are repeated until one removes nothing. A child whose list is visited before its
  // parent's still finds that parent; if the parent is then dropped in the same pass, only the
  // next pass sees that the child is orphaned.
  while (removed) {
    removed = false;
    for (auto &kv : objs_) {
      const MdmObjectInfo *o = orvMdm_getObjectInfo(kv.first);
      if (o == nullptr || o->parent == 0)
        continue;
      auto &v = kv.second;
      for (size_t i = 0; i < v.size();) {
        InstanceIdStack p = parentStack(kv.first, v[i].iid);
        if (lookup(o->parent, p) == nullptr) {
          char s[64];
          orvLog_error("dropping %s %s: its parent is missing", o->name, orvMdm_dumpIidStack(&v[i].iid, s, sizeof(s)));
          index_.removed(kv.first, v[i].iid, v[i].rec.get());
          // The erase moves the next instance into place i, so i advances only when an instance is
          // kept.
          v.erase(v.begin() + (long)i);
          count_--;
          removed = true;
        } else {
          i++;
        }
      }
    }
  }
}

// Applies the JSON values to a record; unknown fields are logged and skipped. Sealed values
// that cannot be opened are put in kept, and the field keeps the value the record had.
bool Store::applyValues(void *rec, const MdmObjectInfo *info, const InstanceIdStack &iid, const JsonValue &values,
                        bool persistentOnly, std::map<std::string, Kept> &kept, std::string &err)
{
  if (values.type != JsonValue::Object) {
    err = std::string(info->name) + ": values must be an object";
    return false;
  }
  for (const auto &kv : values.o) {
    const MdmFieldInfo *f = nullptr;
    for (UINT32 i = 0; i < info->numFields; i++)
      if (kv.first == info->fields[i].name)
        f = &info->fields[i];
    if (f == nullptr) {
      orvLog_notice("%s: unknown field %s ignored", info->name, kv.first.c_str());
      continue;
    }
    // Counts are computed on reading, so a value in the document means nothing. In a flash
    // document runtime fields are passed over too.
    if ((f->flags & MFF_COUNT) || (persistentOnly && (f->flags & MFF_RUNTIME)))
      continue;
    char *p = (char *)rec + f->offset;
    const JsonValue &v = kv.second;
    const orvwire::FieldCodec *codec = orvwire::fieldCodec(*f);
    if (codec == nullptr)
      continue;
    if (!codec->text) {
      // Numbers and truth values go through the same parser as orvctl's text.
      char lit[24];
      if (v.type == JsonValue::Number)
        snprintf(lit, sizeof(lit), "%lld", (long long)v.n);
      else if (v.type == JsonValue::Bool)
        snprintf(lit, sizeof(lit), "%s", v.b ? "true" : "false");
      else
        lit[0] = '\0';
      // A string, null, array or object leaves lit empty and is refused here, which makes the
      // whole load fail rather than leave the field at some other value.
      if (lit[0] == '\0' || codec->parse(lit, p) != ORVRET_SUCCESS)
        return err = std::string(info->name) + "." + f->name + ": bad value", false;
      continue;
    }
    {
      char **sp = (char **)p;
      if (v.type == JsonValue::Null) {
        orvMem_free(*sp);
        *sp = nullptr;
        continue;
      }
      // A sealed value is longer than its text; only the opened text must fit.
      bool sealed = (f->flags & MFF_SECRET) && v.type == JsonValue::String && isSealed(v.s);
      // The limit for plain text is checked at once. Sealed text may be up to four times as long,
      // and the opened text is held to the normal limit further down.
      if (v.type != JsonValue::String || (!sealed && v.s.size() > orvwire::kMaxString) ||
          v.s.size() > 4 * orvwire::kMaxString)
        return err = std::string(info->name) + "." + f->name + ": bad value", false;
      std::string text = v.s;
      if (sealed) {
        std::string plain, context = std::string(info->name) + "." + f->name;
        Unseal u = openSecret(text, context, plain);
        if (u == Unseal::NoKey || u == Unseal::Refused || plain.size() > orvwire::kMaxString) {
          // Never lose a secret: keep it sealed as it is, and write it back unchanged.
          if (u == Unseal::NoKey)
            orvLog_error("%s.%s cannot be unsealed without the device key: kept sealed as it is", info->name, f->name);
          else
            orvLog_error("%s.%s is sealed but damaged or sealed under another key: refused, kept as it is", info->name,
                         f->name);
          // Collected in the caller's map, not in keptSealed_, so that a document refused later on
          // leaves no trace. The value the record holds now is noted as well, because set compares
          // against it.
          Kept k;
          k.oid = info->oid;
          k.iid = iid;
          k.sealed = text;
          k.loadedNull = *sp == nullptr;
          k.loaded = *sp ? *sp : "";
          kept[fieldKey(info->oid, iid, f->name)] = k;
          continue;
        }
        if (u == Unseal::OkOld)
          orvLog_notice("%s.%s is sealed the old way: the next save seals it anew", info->name, f->name);
        text = plain;
      }
      orvMem_free(*sp);
      *sp = orvMem_strdup(text.c_str());
    }
  }
  return true;
}

// Works in two stages: the whole document is checked and built into fresh and kept, and only then
// are the lists replaced. Objects the document does not name keep their instances.
bool Store::load(const std::string &text, bool persistentOnly, std::string &err)
{
  JsonValue doc;
  if (!parseJson(text, doc, err))
    return false;
  const JsonValue *ver = doc.get("version");
  const JsonValue *objs = doc.get("objects");
  if (ver == nullptr || ver->type != JsonValue::Number || ver->n != 1) {
    err = "unknown version";
    return false;
  }
  if (objs == nullptr || objs->type != JsonValue::Object) {
    err = "no objects";
    return false;
  }
  // Build the new instance lists aside, so that a damaged document changes nothing.
  std::map<MdmObjectId, std::vector<Instance>> fresh;
  std::map<std::string, Kept> kept;
  size_t total = 0;
  for (const auto &kv : objs->o) {
    const MdmObjectInfo *info = orvMdm_getObjectInfoByName(kv.first.c_str());
    if (info == nullptr) {
      orvLog_notice("unknown object %s ignored", kv.first.c_str());
      continue;
    }
    if (persistentOnly && !info->persistent)
      continue;
    if (kv.second.type != JsonValue::Array) {
      err = kv.first + ": instances must be an array";
      return false;
    }
    // For a multi-instance object an empty array is meaningful: it gets an empty entry in fresh,
    // and its present instances are removed.
    if (kv.second.a.empty() && !info->multi) {
      // An object that must always be there: what the defaults give stays.
      orvLog_notice("%s has no instance in the document: the defaults are kept", info->name);
      continue;
    }
    total += kv.second.a.size();
    if (total > kMaxInstances) {
      err = "more than " + std::to_string(kMaxInstances) + " instances";
      return false;
    }
    std::vector<Instance> &v = fresh[info->oid];
    UINT32 depth = orvMdm_getStackDepth(info->oid);
    for (const JsonValue &inst : kv.second.a) {
      const JsonValue *iidv = inst.get("iid");
      const JsonValue *values = inst.get("values");
      InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
      // The stack must have exactly the object's depth: at depth 2, [1,3] is taken and [1]
      // refused. Checking the depth against the maximum first keeps the pushes below within the
      // stack's array.
      bool ok = iidv && iidv->type == JsonValue::Array && iidv->a.size() == depth && depth <= MAX_MDM_INSTANCE_DEPTH;
      for (size_t i = 0; ok && i < iidv->a.size(); i++) {
        const JsonValue &n = iidv->a[i];
        ok = n.type == JsonValue::Number && n.n >= 1 && n.n <= 0xFFFFFFFFll;
        if (ok)
          PUSH_INSTANCE_ID(&iid, n.n);
      }
      // v is not sorted until all instances are read, so repeats are found by comparing with each
      // earlier one.
      for (const Instance &other : v)
        ok = ok && orvMdm_compareIidStacks(&other.iid, &iid) != 0;
      if (!ok) {
        err = kv.first + ": bad or repeated instance stack";
        return false;
      }
      // Runtime fields start from what the store (the defaults) has for this instance.
      Instance *cur = persistentOnly ? lookup(info->oid, iid) : nullptr;
      orvwire::Record rec(cur ? orvwire::copyRecord(cur->rec.get()) : orvwire::newRecord(info->oid));
      if (!rec) {
        err = "out of memory";
        return false;
      }
      if (persistentOnly) {
        // Persistent fields come only from the document.
        for (UINT32 i = 0; i < info->numFields; i++) {
          const MdmFieldInfo &f = info->fields[i];
          if (f.flags & MFF_RUNTIME)
            continue;
          // Without this a persistent field absent from the document would silently keep the value
          // copied from the store.
          if (const orvwire::FieldCodec *c = orvwire::fieldCodec(f))
            c->clear(orvwire::fieldAt(rec.get(), f));
        }
      }
      if (values && !applyValues(rec.get(), info, iid, *values, persistentOnly, kept, err))
        return false;
      v.push_back(Instance{iid, std::move(rec)});
    }
    // In sorted order each insert below lands at the end of its list, and no instances have to be
    // shifted.
    std::sort(v.begin(), v.end(), [](const Instance &a, const Instance &b) { return lessIid(a.iid, b.iid); });
  }
  // The replaced lists leave no trace in the indexes: they are built again when next asked.
  index_.clear();
  for (auto &kv : fresh) {
    std::vector<Instance> &old = list(kv.first);
    // The old instances are taken off the count before the new ones go in, as insert counts each
    // again: 3 replaced by 5 raises count_ by 2.
    count_ -= old.size();
    old.clear();
    for (Instance &in : kv.second)
      insert(kv.first, in.iid, std::move(in.rec));
  }
  for (auto &kv : kept)
    keptSealed_[kv.first] = kv.second;
  return true;
}

// out is filled as the walk goes on, so after a false return it holds only part of a document and
// must not be written.
bool Store::save(std::string &out)
{
  out = "{\n \"version\": 1,\n \"objects\": {";
  bool firstObj = true;
  UINT32 n;
  const MdmObjectInfo *table = orvMdm_getObjectInfoTable(&n);
  for (UINT32 t = 0; t < n; t++) {
    const MdmObjectInfo *info = &table[t];
    if (!info->persistent)
      continue;
    out += firstObj ? "\n  " : ",\n  ";
    firstObj = false;
    appendJsonString(out, info->name);
    out += ": [";
    bool firstInst = true;
    // An object without instances is written as an empty array. On loading, that empties a
    // multi-instance object but leaves a single one with its defaults.
    for (const Instance &in : list(info->oid)) {
      out += firstInst ? "\n   {\"iid\": [" : ",\n   {\"iid\": [";
      firstInst = false;
      for (UINT32 i = 0; i < in.iid.currentDepth; i++) {
        char b[16];
        snprintf(b, sizeof(b), "%s%u", i ? ", " : "", in.iid.instance[i]);
        out += b;
      }
      out += "], \"values\": {";
      bool firstField = true;
      for (UINT32 i = 0; i < info->numFields; i++) {
        const MdmFieldInfo &f = info->fields[i];
        if (f.flags & MFF_RUNTIME)
          continue;
        out += firstField ? "" : ", ";
        firstField = false;
        appendJsonString(out, f.name);
        out += ": ";
        const char *p = (const char *)in.rec.get() + f.offset;
        const orvwire::FieldCodec *codec = orvwire::fieldCodec(f);
        if (codec && !codec->text) {
          char b[24];
          codec->json(b, sizeof(b), p);
          out += b;
          continue;
        }
        {
          const char *s = *(char *const *)p;
          // The end iterator stands for "nothing kept", both for fields that are not secret and
          // for secrets that were opened normally.
          auto k = (f.flags & MFF_SECRET) ? keptSealed_.find(fieldKey(info->oid, in.iid, f.name)) : keptSealed_.end();
          if (k != keptSealed_.end()) {
            appendJsonString(out, k->second.sealed);  // could not be opened: written back as it came
          } else if (s == nullptr) {
            // Kept apart from "", so that a field that was never set comes back as null; this
            // holds for secret fields too.
            out += "null";
          } else if (f.flags & MFF_SECRET) {
            std::string sealed;
            // The context must be the same "object.field" text that applyValues passes to
            // openSecret.
            if (!sealSecret(s, std::string(info->name) + "." + f.name, sealed)) {
              orvLog_error("cannot seal %s.%s without a usable device key: configuration not saved", info->name,
                           f.name);
              // One secret that cannot be sealed stops the whole save; it is neither written in
              // plain text nor left out.
              return false;
            }
            appendJsonString(out, sealed);
          } else {
            appendJsonString(out, s);
          }
        }
      }
      out += "}}";
    }
    out += firstInst ? "]" : "\n  ]";
  }
  out += "\n }\n}\n";
  return true;
}

}  // namespace pivd
