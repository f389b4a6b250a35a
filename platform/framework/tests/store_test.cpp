// The data model store on its own: walk order, subtrees, add and delete, counts, loading.
#include "store.h"

#include "orv_mem.h"
#include "orv_mdm.h"

#include <gtest/gtest.h>

namespace {

// Each test loads kDoc into a new pivd::Store, changes it with add, set, del or a second load, and
// reads the result back with find or walk. S builds the instance stacks that serve as keys, from
// the outermost number inwards: S({1, 3}) is entry 3 under device 1, and S({}) is the empty stack
// for top-level parents and single-instance objects. walk turns a traversal into strings such as
// "1.3", so one comparison covers both order and content. The tests share nothing but the constant
// document.
InstanceIdStack S(std::initializer_list<UINT32> n)
{
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  for (UINT32 v : n)
    PUSH_INSTANCE_ID(&s, v);
  return s;
}

// Device 2 stands before device 1, and host entries 1.3 and 2.1 before 1.1, so a store that merely
// kept document order would fail the walk tests.
const char kDoc[] = R"({"version": 1, "objects": {
  "IGDObject": [{"iid": []}],
  "LanDevObject": [{"iid": [2], "values": {"X_QUORIN_IfName": "br1"}}, {"iid": [1], "values": {"X_QUORIN_IfName": "br0"}}],
  "LanHostEntryObject": [{"iid": [1, 3]}, {"iid": [2, 1]}, {"iid": [1, 1]}],
  "WanDevObject": [{"iid": [1]}],
  "WanConnDeviceObject": [{"iid": [1, 1]}],
  "WanIpConnObject": [{"iid": [1, 1, 1], "values": {"connectionStatus": "Connected", "X_QUORIN_IfName": "eth0"}}]
}})";

// next moves s forward in place and returns false at the end, so s must start empty and stay
// untouched between calls. An empty parent covers all instances, while S({1}) limits the walk to
// those below device 1.
std::vector<std::string> walk(pivd::Store &st, MdmObjectId oid, InstanceIdStack parent = S({}))
{
  std::vector<std::string> out;
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  char buf[64];
  while (st.next(oid, parent, s))
    out.push_back(orvMdm_dumpIidStack(&s, buf, sizeof(buf)));
  return out;
}

TEST(StoreTest, WalksInInstanceOrderWithinSubtrees)
{
  pivd::Store st;
  std::string err;
  ASSERT_TRUE(st.load(kDoc, false, err)) << err;
  EXPECT_EQ(walk(st, MDMOID_LAN_HOST_ENTRY), (std::vector<std::string>{"1.1", "1.3", "2.1"}));
  EXPECT_EQ(walk(st, MDMOID_LAN_HOST_ENTRY, S({1})), (std::vector<std::string>{"1.1", "1.3"}));
  EXPECT_EQ(walk(st, MDMOID_LAN_HOST_ENTRY, S({2})), (std::vector<std::string>{"2.1"}));
  EXPECT_TRUE(walk(st, MDMOID_LAN_HOST_ENTRY, S({3})).empty());
  const LanDevObject *dev = (const LanDevObject *)st.find(MDMOID_LAN_DEV, S({1}));
  ASSERT_NE(dev, nullptr);
  EXPECT_STREQ(dev->X_QUORIN_IfName, "br0");
  // kDoc gives no such value: the store counts the children itself, here 1.1 and 1.3.
  EXPECT_EQ(dev->hostNumberOfEntries, 2u);
}

TEST(StoreTest, AddNumbersAfterTheHighestAndNeverReuses)
{
  pivd::Store st;
  std::string err;
  ASSERT_TRUE(st.load(kDoc, false, err)) << err;
  InstanceIdStack s = S({1});
  ASSERT_EQ(st.add(MDMOID_LAN_HOST_ENTRY, s), ORVRET_SUCCESS);
  // Device 1 holds entries 1 and 3, so the new one is 4; the gap at 2 is not filled. add has
  // pushed the new number onto s.
  EXPECT_EQ(orvMdm_compareIidStacks(&s, &(const InstanceIdStack &)S({1, 4})), 0);
  ASSERT_EQ(st.del(MDMOID_LAN_HOST_ENTRY, s), ORVRET_SUCCESS);
  // s has to go back to the parent alone, because add takes the parent's stack and rejects a
  // deeper one, as the last case below shows.
  s = S({1});
  ASSERT_EQ(st.add(MDMOID_LAN_HOST_ENTRY, s), ORVRET_SUCCESS);
  // With 4 deleted the highest living entry is 3 again, yet the answer is 5: the store remembers
  // numbers it has given out.
  EXPECT_EQ(PEEK_INSTANCE_ID(&s), 5u);
  // A parent that does not exist, a single-instance object, the wrong depth.
  s = S({7});
  EXPECT_EQ(st.add(MDMOID_LAN_HOST_ENTRY, s), ORVRET_INVALID_ARGUMENTS);
  s = S({});
  EXPECT_EQ(st.add(MDMOID_FACTORY, s), ORVRET_INVALID_ARGUMENTS);
  s = S({1, 1});
  EXPECT_EQ(st.add(MDMOID_LAN_HOST_ENTRY, s), ORVRET_INVALID_ARGUMENTS);
}

TEST(StoreTest, AddCreatesSingleChildrenAndDeleteRemovesTheSubtree)
{
  pivd::Store st;
  std::string err;
  ASSERT_TRUE(st.load(kDoc, false, err)) << err;
  InstanceIdStack s = S({});
  ASSERT_EQ(st.add(MDMOID_WAN_DEV, s), ORVRET_SUCCESS);
  // s now holds {2}, as filled in by add. Single children have no number of their own and are
  // found under their parent's stack.
  EXPECT_NE(st.find(MDMOID_WAN_DSL_INTF_CFG, s), nullptr);
  EXPECT_NE(st.find(MDMOID_WAN_ETH_INTF, s), nullptr);
  // Connection device 1.1 and IP connection 1.1.1 lie below this instance and must go with it.
  ASSERT_EQ(st.del(MDMOID_WAN_DEV, S({1})), ORVRET_SUCCESS);
  EXPECT_TRUE(walk(st, MDMOID_WAN_IP_CONN).empty());
  EXPECT_TRUE(walk(st, MDMOID_WAN_CONN_DEVICE).empty());
  EXPECT_EQ(walk(st, MDMOID_WAN_DEV), (std::vector<std::string>{"2"}));
  EXPECT_EQ(st.del(MDMOID_WAN_DEV, S({1})), ORVRET_OBJECT_NOT_FOUND);
}

TEST(StoreTest, SetReplacesTheRecord)
{
  pivd::Store st;
  std::string err;
  ASSERT_TRUE(st.load(kDoc, false, err)) << err;
  LanDevObject rec = {};
  // set gets no separate object id, so the record itself has to carry its type.
  rec._oid = MDMOID_LAN_DEV;
  rec.X_QUORIN_IfName = (char *)"brX";
  ASSERT_EQ(st.set(&rec, S({2})), ORVRET_SUCCESS);
  EXPECT_STREQ(((const LanDevObject *)st.find(MDMOID_LAN_DEV, S({2})))->X_QUORIN_IfName, "brX");
  // set never creates: an instance that is not there is an error.
  EXPECT_EQ(st.set(&rec, S({9})), ORVRET_OBJECT_NOT_FOUND);
}

TEST(StoreTest, DamagedDocumentsChangeNothing)
{
  // One broken rule per document: wrong version, no objects, too many instance numbers, a
  // duplicate instance, instance number 0, two field values out of range, and an object where a
  // list belongs.
  const char *bad[] = {
      R"({"version": 2, "objects": {}})",
      R"({"version": 1})",
      R"({"version": 1, "objects": {"LanDevObject": [{"iid": [1, 2]}]}})",
      R"({"version": 1, "objects": {"LanDevObject": [{"iid": [1]}, {"iid": [1]}]}})",
      R"({"version": 1, "objects": {"LanDevObject": [{"iid": [0]}]}})",
      R"({"version": 1, "objects": {"AzoSelfHealObject": [{"iid": [], "values": {"currentState": -1}}]}})",
      R"({"version": 1, "objects": {"AzoSelfHealObject": [{"iid": [], "values": {"userRequestedReset": 2}}]}})",
      R"({"version": 1, "objects": {"LanDevObject": {}}})",
  };
  for (const char *doc : bad) {
    pivd::Store st;
    std::string err;
    ASSERT_TRUE(st.load(kDoc, false, err));
    EXPECT_FALSE(st.load(doc, true, err)) << doc;
    // The duplicate case starts with a valid device 1. Had load applied entries as it read them,
    // device 2 or the old state would be lost by the time the error showed.
    EXPECT_EQ(walk(st, MDMOID_LAN_DEV), (std::vector<std::string>{"1", "2"})) << doc;
  }
}

TEST(StoreTest, FlashFormKeepsPersistentFieldsOnly)
{
  pivd::Store st;
  std::string err;
  ASSERT_TRUE(st.load(kDoc, false, err)) << err;
  std::string flash;
  ASSERT_TRUE(st.save(flash));
  EXPECT_EQ(flash.find("LanHostEntryObject"), std::string::npos);  // runtime object
  EXPECT_EQ(flash.find("Connected"), std::string::npos);           // runtime field
  EXPECT_NE(flash.find("br1"), std::string::npos);
  // Loading it over fresh defaults restores the persistent state and keeps the runtime one.
  pivd::Store back;
  ASSERT_TRUE(back.load(kDoc, false, err));
  InstanceIdStack s = S({});
  // This becomes device 3, which the flash text does not know. Its absence from the walk below
  // proves that the load replaces the persistent instances instead of merging them.
  ASSERT_EQ(back.add(MDMOID_LAN_DEV, s), ORVRET_SUCCESS);
  ASSERT_TRUE(back.load(flash, true, err)) << err;
  back.repair();
  EXPECT_EQ(walk(back, MDMOID_LAN_DEV), (std::vector<std::string>{"1", "2"}));
  // Neither the host entries nor "Connected" are in the flash text, so they can only have survived
  // from the first load.
  EXPECT_EQ(walk(back, MDMOID_LAN_HOST_ENTRY), (std::vector<std::string>{"1.1", "1.3", "2.1"}));
  EXPECT_STREQ(((const WanIpConnObject *)back.find(MDMOID_WAN_IP_CONN, S({1, 1, 1})))->connectionStatus, "Connected");
}

}  // namespace
