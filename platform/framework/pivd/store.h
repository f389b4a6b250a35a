// The running data model: object records by object id and instance stack, in walk order.
#pragma once

#include "orv_mdm.h"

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
  OrvRet set(const void *rec, const InstanceIdStack &iid);
  OrvRet add(MdmObjectId oid, InstanceIdStack &iid);
  OrvRet del(MdmObjectId oid, const InstanceIdStack &iid);

  // Loads instances from a defaults or flash document. With persistentOnly, only the persistent
  // objects it lists are replaced, and runtime fields keep what the store had. False (store
  // untouched) when the document is damaged; err says why.
  bool load(const std::string &text, bool persistentOnly, std::string &err);
  // The persistent objects as a flash document; secrets sealed. False when a secret cannot be.
  bool save(std::string &out);
  // Drops the instances whose parent instance is missing.
  void repair();
  size_t instanceCount() const;

private:
  struct Instance {
    InstanceIdStack iid;
    void *rec;
  };
  std::map<MdmObjectId, std::vector<Instance>> objs_;
  std::map<std::string, UINT32> lastInstance_;  // "oid:parent-stack" -> highest number given

  std::vector<Instance> &list(MdmObjectId oid) { return objs_[oid]; }
  Instance *lookup(MdmObjectId oid, const InstanceIdStack &iid);
  void fillCounts(void *rec, const InstanceIdStack &iid);
  bool insert(MdmObjectId oid, const InstanceIdStack &iid, void *rec);
  void addSingleChildren(MdmObjectId oid, const InstanceIdStack &iid);
  static std::string key(MdmObjectId oid, const InstanceIdStack &parent);
};

bool isPrefix(const InstanceIdStack &prefix, const InstanceIdStack &s);

}  // namespace pivd
