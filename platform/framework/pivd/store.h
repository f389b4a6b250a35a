// The running data model: object records by object id and instance stack, in walk order.
#pragma once

#include "fieldindex.h"
#include "orv_mdm.h"
#include "orv_wire.h"

#include <map>
#include <string>
#include <vector>

namespace pivd {

class Store {
public:
  Store() = default;
  ~Store() { clear(); }
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  void clear();
  // The record at (oid, iid), or null. Count fields are filled in.
  const void *find(MdmObjectId oid, const InstanceIdStack &iid);
  // The first instance of oid after iid (a zero depth stack: the first), within parent's subtree.
  const void *next(MdmObjectId oid, const InstanceIdStack &parent, InstanceIdStack &iid);
  // Replaces the record at iid with rec, which the store takes.
  OrvRet set(orvwire::Record &&rec, const InstanceIdStack &iid);
  // The same with a copy of a record the caller keeps.
  OrvRet set(const void *rec, const InstanceIdStack &iid);
  OrvRet add(MdmObjectId oid, InstanceIdStack &iid);
  OrvRet del(MdmObjectId oid, const InstanceIdStack &iid);
  // The next instance of oid after iid (a zero depth stack: the first) within parent's subtree
  // whose fields equal the values, from the field index (fieldindex.cpp). Null with ret
  // ORVRET_NO_MORE_INSTANCES when there is none, or the reason the look-up is refused.
  const void *nextMatch(MdmObjectId oid, const InstanceIdStack &parent, InstanceIdStack &iid,
                        const std::vector<FieldMatch> &matches, OrvRet &ret);

  // Loads instances from a defaults or flash document. With persistentOnly, only the persistent
  // objects it lists are replaced, and runtime fields keep what the store had. False (store
  // untouched) when the document is damaged; err says why.
  bool load(const std::string &text, bool persistentOnly, std::string &err);
  // The persistent objects as a flash document; secrets sealed. False when a secret cannot be.
  bool save(std::string &out);
  // Drops the instances whose parent instance is missing.
  void repair();
  size_t instanceCount() const { return count_; }
  // Secret fields loaded sealed under a key this device cannot open: kept sealed as they were.
  size_t keptSealed() const { return keptSealed_.size(); }

  // Instances the store holds at most, so that no client can make pivd grow without end.
  static constexpr size_t kMaxInstances = 20000;

private:
  struct Instance {
    InstanceIdStack iid;
    orvwire::Record rec;
  };
  // A sealed value kept as it was, and the value the field had when it was loaded: while the
  // field keeps that value, a save writes the sealed text back.
  struct Kept {
    MdmObjectId oid = 0;
    InstanceIdStack iid = {};
    std::string sealed;
    std::string loaded;
    bool loadedNull = true;
  };
  std::map<MdmObjectId, std::vector<Instance>> objs_;
  std::map<std::string, UINT32> lastInstance_;  // "oid:parent-stack" -> highest number given
  std::map<std::string, Kept> keptSealed_;      // "oid:stack:field" -> kept value
  size_t count_ = 0;
  FieldIndex index_;

  std::vector<Instance> &list(MdmObjectId oid) { return objs_[oid]; }
  Instance *lookup(MdmObjectId oid, const InstanceIdStack &iid);
  void fillCounts(void *rec, const InstanceIdStack &iid);
  bool insert(MdmObjectId oid, const InstanceIdStack &iid, orvwire::Record &&rec);
  void addSingleChildren(MdmObjectId oid, const InstanceIdStack &iid);
  static std::string key(MdmObjectId oid, const InstanceIdStack &parent);
  static std::string fieldKey(MdmObjectId oid, const InstanceIdStack &iid, const char *field);
  bool applyValues(void *rec, const MdmObjectInfo *info, const InstanceIdStack &iid, const struct JsonValue &values,
                   bool persistentOnly, std::map<std::string, Kept> &kept, std::string &err);
};

bool isPrefix(const InstanceIdStack &prefix, const InstanceIdStack &s);

}  // namespace pivd
