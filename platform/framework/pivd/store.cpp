// The data model store, its defaults and its flash form.
#include "store.h"

#include "json.h"
#include "orv_log.h"
#include "orv_mem.h"
#include "orv_wire.h"
#include "secret.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace pivd {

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

bool lessIid(const InstanceIdStack &a, const InstanceIdStack &b) { return orvMdm_compareIidStacks(&a, &b) < 0; }

// The stack of the object's parent instance (the multi-instance levels above it).
InstanceIdStack parentStack(MdmObjectId oid, const InstanceIdStack &iid)
{
  const MdmObjectInfo *o = orvMdm_getObjectInfo(oid);
  InstanceIdStack p = iid;
  if (o && o->multi && p.currentDepth)
    p.instance[--p.currentDepth] = 0;
  return p;
}

bool isDescendant(MdmObjectId oid, MdmObjectId ancestor)
{
  for (const MdmObjectInfo *o = orvMdm_getObjectInfo(oid); o; o = o->parent ? orvMdm_getObjectInfo(o->parent) : nullptr)
    if (o->oid == ancestor)
      return true;
  return false;
}

}  // namespace

std::string Store::key(MdmObjectId oid, const InstanceIdStack &parent)
{
  char buf[96];
  char s[64];
  snprintf(buf, sizeof(buf), "%u:%s", oid, orvMdm_dumpIidStack(&parent, s, sizeof(s)));
  return buf;
}

void Store::clear()
{
  for (auto &kv : objs_)
    for (Instance &in : kv.second)
      orvwire::freeRecord(in.rec);
  objs_.clear();
  lastInstance_.clear();
}

size_t Store::instanceCount() const
{
  size_t n = 0;
  for (auto &kv : objs_)
    n += kv.second.size();
  return n;
}

Store::Instance *Store::lookup(MdmObjectId oid, const InstanceIdStack &iid)
{
  auto it = objs_.find(oid);
  if (it == objs_.end())
    return nullptr;
  auto &v = it->second;
  auto pos = std::lower_bound(v.begin(), v.end(), iid, [](const Instance &a, const InstanceIdStack &b) {
    return lessIid(a.iid, b);
  });
  if (pos == v.end() || orvMdm_compareIidStacks(&pos->iid, &iid) != 0)
    return nullptr;
  return &*pos;
}

void Store::fillCounts(void *rec, const InstanceIdStack &iid)
{
  const MdmObjectInfo *info = orvMdm_getObjectInfo(*(MdmObjectId *)rec);
  for (UINT32 i = 0; info && i < info->numFields; i++) {
    const MdmFieldInfo &f = info->fields[i];
    if (!(f.flags & MFF_COUNT))
      continue;
    UINT32 n = 0;
    auto it = objs_.find(f.countOf);
    if (it != objs_.end())
      for (const Instance &c : it->second)
        n += isPrefix(iid, c.iid) ? 1 : 0;
    *(UINT32 *)((char *)rec + f.offset) = n;
  }
}

const void *Store::find(MdmObjectId oid, const InstanceIdStack &iid)
{
  Instance *in = lookup(oid, iid);
  if (in == nullptr)
    return nullptr;
  fillCounts(in->rec, in->iid);
  return in->rec;
}

const void *Store::next(MdmObjectId oid, const InstanceIdStack &parent, InstanceIdStack &iid)
{
  auto it = objs_.find(oid);
  if (it == objs_.end())
    return nullptr;
  auto &v = it->second;
  // A zeroed stack starts the walk; otherwise continue strictly after it.
  auto pos = v.begin();
  if (iid.currentDepth)
    pos = std::upper_bound(v.begin(), v.end(), iid, [](const InstanceIdStack &a, const Instance &b) {
      return lessIid(a, b.iid);
    });
  for (; pos != v.end(); ++pos) {
    if (isPrefix(parent, pos->iid)) {
      iid = pos->iid;
      fillCounts(pos->rec, pos->iid);
      return pos->rec;
    }
  }
  return nullptr;
}

bool Store::insert(MdmObjectId oid, const InstanceIdStack &iid, void *rec)
{
  auto &v = list(oid);
  auto pos = std::lower_bound(v.begin(), v.end(), iid, [](const Instance &a, const InstanceIdStack &b) {
    return lessIid(a.iid, b);
  });
  if (pos != v.end() && orvMdm_compareIidStacks(&pos->iid, &iid) == 0)
    return false;
  v.insert(pos, Instance{iid, rec});
  const MdmObjectInfo *o = orvMdm_getObjectInfo(oid);
  if (o && o->multi && iid.currentDepth) {
    UINT32 &last = lastInstance_[key(oid, parentStack(oid, iid))];
    last = std::max(last, PEEK_INSTANCE_ID(&iid));
  }
  return true;
}

OrvRet Store::set(const void *rec, const InstanceIdStack &iid)
{
  MdmObjectId oid = *(const MdmObjectId *)rec;
  Instance *in = lookup(oid, iid);
  if (in == nullptr)
    return ORVRET_OBJECT_NOT_FOUND;
  void *copy = orvwire::copyRecord(rec);
  if (copy == nullptr)
    return ORVRET_RESOURCE_EXCEEDED;
  orvwire::freeRecord(in->rec);
  in->rec = copy;
  return ORVRET_SUCCESS;
}

void Store::addSingleChildren(MdmObjectId oid, const InstanceIdStack &iid)
{
  UINT32 n;
  const MdmObjectInfo *table = orvMdm_getObjectInfoTable(&n);
  for (UINT32 i = 0; i < n; i++) {
    if (table[i].parent != oid || table[i].multi)
      continue;
    if (lookup(table[i].oid, iid) == nullptr) {
      void *rec = orvwire::newRecord(table[i].oid);
      if (rec && !insert(table[i].oid, iid, rec))
        orvwire::freeRecord(rec);
    }
    addSingleChildren(table[i].oid, iid);
  }
}

OrvRet Store::add(MdmObjectId oid, InstanceIdStack &iid)
{
  const MdmObjectInfo *o = orvMdm_getObjectInfo(oid);
  if (o == nullptr || !o->multi)
    return ORVRET_INVALID_ARGUMENTS;
  // The parent instance must exist: its stack is what the caller passed.
  UINT32 parentDepth = orvMdm_getStackDepth(oid) - 1;
  if (iid.currentDepth != parentDepth || (o->parent && lookup(o->parent, iid) == nullptr))
    return ORVRET_INVALID_ARGUMENTS;
  if (iid.currentDepth >= MAX_MDM_INSTANCE_DEPTH)
    return ORVRET_RESOURCE_EXCEEDED;
  UINT32 &last = lastInstance_[key(oid, iid)];
  if (last == 0xFFFFFFFF)
    return ORVRET_RESOURCE_EXCEEDED;
  InstanceIdStack n = iid;
  PUSH_INSTANCE_ID(&n, last + 1);
  void *rec = orvwire::newRecord(oid);
  if (rec == nullptr)
    return ORVRET_RESOURCE_EXCEEDED;
  if (!insert(oid, n, rec)) {
    orvwire::freeRecord(rec);
    return ORVRET_INTERNAL_ERROR;
  }
  addSingleChildren(oid, n);
  iid = n;
  return ORVRET_SUCCESS;
}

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
    v.erase(std::remove_if(v.begin(), v.end(),
                           [&](Instance &in) {
                             if (!isPrefix(iid, in.iid))
                               return false;
                             orvwire::freeRecord(in.rec);
                             return true;
                           }),
            v.end());
  }
  return ORVRET_SUCCESS;
}

void Store::repair()
{
  // Parents come before children in id order only by chance: walk the tree from the root instead.
  bool removed = true;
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
          orvwire::freeRecord(v[i].rec);
          v.erase(v.begin() + (long)i);
          removed = true;
        } else {
          i++;
        }
      }
    }
  }
}

namespace {

// Applies the JSON values to a record; unknown fields are logged and skipped.
bool applyValues(void *rec, const MdmObjectInfo *info, const JsonValue &values, bool persistentOnly,
                 std::string &err)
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
    if ((f->flags & MFF_COUNT) || (persistentOnly && (f->flags & MFF_RUNTIME)))
      continue;
    char *p = (char *)rec + f->offset;
    const JsonValue &v = kv.second;
    switch (f->type) {
    case MFT_UINT32:
      if (v.type != JsonValue::Number || v.n < 0 || v.n > 0xFFFFFFFFll)
        return err = std::string(info->name) + "." + f->name + ": bad value", false;
      *(UINT32 *)p = (UINT32)v.n;
      break;
    case MFT_SINT32:
      if (v.type != JsonValue::Number || v.n < INT32_MIN || v.n > INT32_MAX)
        return err = std::string(info->name) + "." + f->name + ": bad value", false;
      *(SINT32 *)p = (SINT32)v.n;
      break;
    case MFT_UBOOL8:
      if (v.type == JsonValue::Bool)
        *(UBOOL8 *)p = v.b ? 1 : 0;
      else if (v.type == JsonValue::Number && (v.n == 0 || v.n == 1))
        *(UBOOL8 *)p = (UBOOL8)v.n;
      else
        return err = std::string(info->name) + "." + f->name + ": bad value", false;
      break;
    case MFT_STRING: {
      char **sp = (char **)p;
      if (v.type == JsonValue::Null) {
        orvMem_free(*sp);
        *sp = nullptr;
        break;
      }
      if (v.type != JsonValue::String || v.s.size() > orvwire::kMaxString)
        return err = std::string(info->name) + "." + f->name + ": bad value", false;
      std::string text = v.s;
      if (isSealed(text)) {
        std::string plain;
        if (!openSecret(text, plain)) {
          // The rest of the configuration is still good: keep the field's default.
          orvLog_error("%s.%s cannot be unsealed with this device's key: default kept", info->name, f->name);
          break;
        }
        text = plain;
      }
      orvMem_free(*sp);
      *sp = orvMem_strdup(text.c_str());
      break;
    }
    }
  }
  return true;
}

}  // namespace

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
  auto dropFresh = [&] {
    for (auto &kv : fresh)
      for (Instance &in : kv.second)
        orvwire::freeRecord(in.rec);
  };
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
      dropFresh();
      return false;
    }
    std::vector<Instance> &v = fresh[info->oid];
    UINT32 depth = orvMdm_getStackDepth(info->oid);
    for (const JsonValue &inst : kv.second.a) {
      const JsonValue *iidv = inst.get("iid");
      const JsonValue *values = inst.get("values");
      InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
      bool ok = iidv && iidv->type == JsonValue::Array && iidv->a.size() == depth && depth <= MAX_MDM_INSTANCE_DEPTH;
      for (size_t i = 0; ok && i < iidv->a.size(); i++) {
        const JsonValue &n = iidv->a[i];
        ok = n.type == JsonValue::Number && n.n >= 1 && n.n <= 0xFFFFFFFFll;
        if (ok)
          PUSH_INSTANCE_ID(&iid, n.n);
      }
      for (const Instance &other : v)
        ok = ok && orvMdm_compareIidStacks(&other.iid, &iid) != 0;
      if (!ok) {
        err = kv.first + ": bad or repeated instance stack";
        dropFresh();
        return false;
      }
      // Runtime fields start from what the store (the defaults) has for this instance.
      Instance *cur = persistentOnly ? lookup(info->oid, iid) : nullptr;
      void *rec = cur ? orvwire::copyRecord(cur->rec) : orvwire::newRecord(info->oid);
      if (rec == nullptr) {
        err = "out of memory";
        dropFresh();
        return false;
      }
      if (persistentOnly) {
        // Persistent fields come only from the document.
        for (UINT32 i = 0; i < info->numFields; i++) {
          const MdmFieldInfo &f = info->fields[i];
          if (f.flags & MFF_RUNTIME)
            continue;
          char *p = (char *)rec + f.offset;
          if (f.type == MFT_STRING) {
            orvMem_free(*(char **)p);
            *(char **)p = nullptr;
          } else if (f.type == MFT_UBOOL8) {
            *(UBOOL8 *)p = 0;
          } else {
            memset(p, 0, 4);
          }
        }
      }
      if (values && !applyValues(rec, info, *values, persistentOnly, err)) {
        orvwire::freeRecord(rec);
        dropFresh();
        return false;
      }
      v.push_back(Instance{iid, rec});
    }
    std::sort(v.begin(), v.end(), [](const Instance &a, const Instance &b) { return lessIid(a.iid, b.iid); });
  }
  for (auto &kv : fresh) {
    for (Instance &in : list(kv.first))
      orvwire::freeRecord(in.rec);
    list(kv.first).clear();
    for (Instance &in : kv.second)
      insert(kv.first, in.iid, in.rec);
  }
  return true;
}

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
        const char *p = (const char *)in.rec + f.offset;
        char b[24];
        switch (f.type) {
        case MFT_UINT32: snprintf(b, sizeof(b), "%u", *(const UINT32 *)p); out += b; break;
        case MFT_SINT32: snprintf(b, sizeof(b), "%d", *(const SINT32 *)p); out += b; break;
        case MFT_UBOOL8: out += *(const UBOOL8 *)p ? "true" : "false"; break;
        case MFT_STRING: {
          const char *s = *(char *const *)p;
          if (s == nullptr) {
            out += "null";
          } else if (f.flags & MFF_SECRET) {
            std::string sealed;
            if (!sealSecret(s, sealed)) {
              orvLog_error("cannot seal %s.%s: configuration not saved", info->name, f.name);
              return false;
            }
            appendJsonString(out, sealed);
          } else {
            appendJsonString(out, s);
          }
          break;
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
