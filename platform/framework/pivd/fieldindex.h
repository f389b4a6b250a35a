// Indexes of the store by field value, so that "the next instance whose field equals V" is a
// hash look-up and not a walk. Built on the first look-up of a (object, field, comparison) and
// kept on every set, add and delete after that.
#pragma once

#include "orv_mdm.h"

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace pivd {

// One condition of a look-up, as it came on the wire.
struct FieldMatch {
  std::string field;
  UINT32 mode = 0;  // OFM_*
  std::string value;
};

struct IidLess {
  bool operator()(const InstanceIdStack &a, const InstanceIdStack &b) const
  {
    return orvMdm_compareIidStacks(&a, &b) < 0;
  }
};

class FieldIndex {
public:
  using Iids = std::set<InstanceIdStack, IidLess>;

  // The text a field is compared by: a null string is "", OFM_NOCASE folds ASCII case.
  static std::string keyOf(const void *rec, const MdmFieldInfo &f, UINT32 mode);
  static std::string keyOfValue(const std::string &value, UINT32 mode);

  bool has(MdmObjectId oid, UINT32 field, UINT32 mode) const { return find(oid, field, mode) != nullptr; }
  // Starts an empty index; the store then adds every instance it holds.
  void create(MdmObjectId oid, UINT32 field, UINT32 mode);
  // The instances whose field has key, or null when none has.
  const Iids *lookup(MdmObjectId oid, UINT32 field, UINT32 mode, const std::string &key) const;

  void added(MdmObjectId oid, const InstanceIdStack &iid, const void *rec);
  void removed(MdmObjectId oid, const InstanceIdStack &iid, const void *rec);
  void changed(MdmObjectId oid, const InstanceIdStack &iid, const void *before, const void *after);
  // Forgets every index (a load replaces the store's lists); they are built again when asked.
  void clear() { idx_.clear(); }

private:
  struct One {
    UINT32 field = 0;
    UINT32 mode = 0;
    std::unordered_map<std::string, Iids> byValue;
  };
  std::map<MdmObjectId, std::vector<One>> idx_;
  const One *find(MdmObjectId oid, UINT32 field, UINT32 mode) const;
};

}  // namespace pivd
