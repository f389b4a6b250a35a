// The owners of the binding: lock guard, object records, received messages, instance walks.
#include "orv_owners.h"
#include "testbed.h"

#include <gtest/gtest.h>

#include <thread>

using namespace orvtest;

namespace {

static_assert(OrvObject<FactoryObject>::oid == MDMOID_FACTORY);
static_assert(orvObjectIdOf<LanHostEntryObject> == MDMOID_LAN_HOST_ENTRY);

TEST(OwnersTest, EveryRecordTypeCarriesTheIdOfItsOwnDescription)
{
  struct Row {
    MdmObjectId traitId;
    const char *typeName;
  };
  const Row rows[] = {
#define ORV_OBJECT(Type, NAME, id, parent, multi, persistent) {orvObjectIdOf<Type>, #Type},
#include "orv_objects.def"
  };
  UINT32 count = 0;
  orvMdm_getObjectInfoTable(&count);
  EXPECT_EQ(count, sizeof(rows) / sizeof(rows[0]));
  for (const Row &r : rows) {
    const MdmObjectInfo *info = orvMdm_getObjectInfo(r.traitId);
    ASSERT_NE(info, nullptr) << r.typeName;
    EXPECT_STREQ(info->name, r.typeName);
  }
}

TEST(OwnersTest, VerbosityToLevel)
{
  const struct {
    int v;
    OrvLogLevel level;
  } cases[] = {{0, LOG_LEVEL_ERR},
               {1, LOG_LEVEL_NOTICE},
               {2, LOG_LEVEL_DEBUG},
               {7, LOG_LEVEL_DEBUG},
               {-1, LOG_LEVEL_DEBUG}};
  for (auto &c : cases)
    EXPECT_EQ(orvLog_levelFromVerbosity(c.v), c.level) << c.v;
}

class OwnersBedTest : public BedTest {};

std::string holderName()
{
  char holder[96] = "";
  return orvLck_getHolderInfo(holder, sizeof(holder), nullptr, nullptr) == ORVRET_SUCCESS ? holder : "";
}

TEST_F(OwnersBedTest, LockGuardIsTracedTimesOutAndReleasesAtScopeEnd)
{
  {
    OrvLockGuard lock(1000);
    ASSERT_TRUE(lock) << lock.ret();
    EXPECT_TRUE(orvLck_isHeldByMe());
    // The caller's own function, not the guard's.
    std::string h = holderName();
    EXPECT_EQ(h.substr(h.find(':') + 1), "TestBody") << h;

    // Another thread waits out its time-out and releases nothing at its end.
    OrvRet other = ORVRET_SUCCESS;
    std::thread t([&] {
      {
        OrvLockGuard waiter(150);
        other = waiter.ret();
        EXPECT_FALSE(waiter.owns());
      }
      orvMdm_cleanup();
    });
    t.join();
    EXPECT_EQ(other, ORVRET_TIMED_OUT);
    EXPECT_TRUE(orvLck_isHeldByMe());

    // A helper joining the held lock leaves it held; a plain second guard is refused.
    {
      OrvLockGuard nested(OrvLockGuard::ReuseHeld{}, 100);
      EXPECT_TRUE(nested);
      EXPECT_FALSE(nested.owns());
      OrvLockGuard again(100);
      EXPECT_EQ(again.ret(), ORVRET_REQUEST_DENIED);
    }
    EXPECT_TRUE(orvLck_isHeldByMe());
  }
  EXPECT_FALSE(orvLck_isHeldByMe());
  EXPECT_EQ(holderName(), "");

  OrvLockGuard lock(1000);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock.release(), ORVRET_SUCCESS);
  EXPECT_FALSE(lock);
  EXPECT_FALSE(orvLck_isHeldByMe());
  EXPECT_EQ(lock.release(), ORVRET_SUCCESS);  // nothing more to give back
  EXPECT_EQ(lock.acquire(1000), ORVRET_SUCCESS);
  EXPECT_TRUE(orvLck_isHeldByMe());
}

TEST_F(OwnersBedTest, ObjectGetSetAndRelease)
{
  InstanceIdStack top = EMPTY_INSTANCE_ID_STACK;
  {
    OrvLockGuard lock(1000);
    ASSERT_TRUE(lock);
    OrvObject<FactoryObject> f;
    ASSERT_EQ(f.get(top), ORVRET_SUCCESS);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->_oid, MDMOID_FACTORY);
    ORVMEM_REPLACE_STRING(f->model, "M-42");
    EXPECT_EQ(f.set(top), ORVRET_SUCCESS);
    // A second get into the same owner frees the first record.
    ASSERT_EQ(f.get(top), ORVRET_SUCCESS);
    EXPECT_STREQ(f->model, "M-42");
    FactoryObject *kept = f.release();
    EXPECT_FALSE(f);
    EXPECT_EQ(f.set(top), ORVRET_INVALID_ARGUMENTS);
    OrvObject<FactoryObject> adopted(kept);
    EXPECT_STREQ(adopted->model, "M-42");
  }
  EXPECT_EQ(bed.getField(MDMOID_FACTORY, top, "model"), "M-42");

  // Without the lock the owner stays empty and says why.
  OrvObject<FactoryObject> f;
  testing::internal::CaptureStderr();
  EXPECT_EQ(f.get(top), ORVRET_LOCK_REQUIRED);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(f);
}

TEST_F(OwnersBedTest, InstanceWalkVisitsEachInstanceInOrder)
{
  OrvLockGuard lock(1000);
  ASSERT_TRUE(lock);
  std::vector<std::string> all, firstTwo;
  OrvInstanceWalk<LanEthIntfObject> walk;
  for (auto &eth : walk) {
    EXPECT_EQ(eth->_oid, MDMOID_LAN_ETH_INTF);
    all.push_back(iidText(eth.iidStack));
  }
  EXPECT_EQ(walk.ret(), ORVRET_SUCCESS);
  EXPECT_EQ(all, (std::vector<std::string>{"1.1", "1.2", "1.3", "1.4"}));
  // Leaving early frees the record in hand (the sanitizer build sees a leak otherwise), and a
  // walk can be started again.
  for (auto &eth : walk) {
    firstTwo.push_back(iidText(eth.iidStack));
    if (firstTwo.size() == 2)
      break;
  }
  EXPECT_EQ(firstTwo, (std::vector<std::string>{"1.1", "1.2"}));

  // Under a parent: none under a LAN device that does not exist.
  int n = 0;
  for (auto &eth : OrvInstanceWalk<LanEthIntfObject>(iid({1}))) {
    (void)eth;
    n++;
  }
  EXPECT_EQ(n, 4);
  OrvInstanceWalk<LanEthIntfObject> none(iid({9}));
  EXPECT_EQ(none.begin(), none.end());

  // A record taken from the walk outlives it.
  OrvObject<LanEthIntfObject> kept;
  for (auto &eth : OrvInstanceWalk<LanEthIntfObject>()) {
    kept = std::move(eth.obj);
    break;
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->_oid, MDMOID_LAN_ETH_INTF);

  // What stops a walk is told.
  lock.release();
  testing::internal::CaptureStderr();
  OrvInstanceWalk<LanEthIntfObject> unlocked;
  EXPECT_EQ(unlocked.begin(), unlocked.end());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(unlocked.ret(), ORVRET_LOCK_REQUIRED);
}

TEST_F(OwnersBedTest, MessageOwnerHoldsWhatWasReceived)
{
  auto sender = bed.entity(EID_TOOL_FIRST + 5);
  auto receiver = bed.entity(EID_TOOL_FIRST + 6);
  ASSERT_TRUE(sender && receiver);
  RegisterDelayedMsgBody body = {1234};
  ASSERT_EQ(sender->sendEvent(0x20009999, 7, &body, sizeof(body), receiver->eid()), ORVRET_SUCCESS);
  OrvMsgOwner msg;
  ASSERT_EQ(orvMsg_receiveWithTimeout(receiver->handle(), msg.out(), 5000), ORVRET_SUCCESS);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->type, 0x20009999u);
  EXPECT_EQ(msg->wordData, 7u);
  ASSERT_NE(msg.dataAs<RegisterDelayedMsgBody>(), nullptr);
  EXPECT_EQ(msg.dataAs<RegisterDelayedMsgBody>()->delayMs, 1234u);
  EXPECT_EQ(msg.dataAs<OrvStartAppMsgBody>(), nullptr);  // more than the message carries
  EXPECT_EQ(msg.data(), ORV_MSG_DATA(msg.get()));

  // out() frees what it held before the next receive.
  ASSERT_EQ(sender->sendEvent(0x20009998, 0, nullptr, 0, receiver->eid()), ORVRET_SUCCESS);
  ASSERT_EQ(orvMsg_receiveWithTimeout(receiver->handle(), msg.out(), 5000), ORVRET_SUCCESS);
  EXPECT_EQ(msg->type, 0x20009998u);
  EXPECT_EQ(msg.dataAs<RegisterDelayedMsgBody>(), nullptr);
}

}  // namespace

// The DAL's helpers take the lock themselves, or use the caller's when it holds it.
TEST_F(OwnersBedTest, DalHelpersWithAndWithoutTheCallersLock)
{
  EXPECT_EQ(getWANmode(), 3);
  EXPECT_EQ(azo_updatePrefixValidity(3600), ORVRET_SUCCESS);
  UINT32 validity = 0;
  EXPECT_EQ(azo_getPrefixValidity(&validity), ORVRET_SUCCESS);
  EXPECT_EQ(validity, 3600u);
  EXPECT_EQ(azo_rutIpt_enableDisableHijack(TRUE, AZO_HIJACK_UPGRADE), ORVRET_SUCCESS);
  EXPECT_FALSE(orvLck_isHeldByMe());
  EXPECT_EQ(bed.getField(MDMOID_AZO_HIJACK, iid(), "kind2"), "1");

  OrvLockGuard lock(1000);
  ASSERT_TRUE(lock);
  EXPECT_EQ(getWANmode(), 3);
  EXPECT_EQ(azo_rutIpt_enableDisableHijack(FALSE, AZO_HIJACK_UPGRADE), ORVRET_SUCCESS);
  EXPECT_TRUE(orvLck_isHeldByMe());  // the caller's lock is still the caller's

  const struct {
    const char *name;
    bool found;
    const char *iid;
  } lan[] = {{"br0", true, "1"}, {"br1", false, ""}, {"", false, ""}};
  for (auto &c : lan) {
    InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
    LanDevObject *dev = nullptr;
    OrvRet r = dalLan_getLanDevByBridgeIfName(c.name, &s, &dev);
    EXPECT_EQ(r, c.found ? ORVRET_SUCCESS : ORVRET_OBJECT_NOT_FOUND) << c.name;
    EXPECT_EQ(dev != nullptr, c.found) << c.name;
    if (dev) {
      EXPECT_STREQ(dev->X_QUORIN_IfName, c.name);
      EXPECT_EQ(iidText(s), c.iid);
      orvObj_free((void **)&dev);
    }
  }
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  WanEthIntfObject *eth = nullptr;
  ASSERT_TRUE(dalEth_getEthIntfByIfName("eth0", &s, &eth));
  EXPECT_EQ(iidText(s), "2");
  ASSERT_NE(eth, nullptr);
  EXPECT_STREQ(eth->X_QUORIN_IfName, "eth0");
  orvObj_free((void **)&eth);
  s = EMPTY_INSTANCE_ID_STACK;
  EXPECT_TRUE(dalEth_getEthIntfByIfName("eth0", &s, nullptr));
  EXPECT_FALSE(dalEth_getEthIntfByIfName("eth9", &s, nullptr));
}
