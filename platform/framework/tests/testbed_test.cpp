// The test bed itself: beds side by side, waiting for an entity to settle, the log cursor,
// typed reads.
#include "testbed.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

using namespace orvtest;

namespace {

// Checks the test bed through its own interface. Three of the tests start beds, each with its own
// pivd, and then set and read fields, exchange messages between entities, or run orv_testpeer as a
// separate process; the log cursor test needs only a string. A bed must be started before anything
// else is asked of it, and pivd's log is printed if that fails. The two ids are offsets within the
// tool range and can be used in several beds at once, since each bed has its own bus.
constexpr UINT32 kPeer = EID_TOOL_FIRST + 40, kOther = EID_TOOL_FIRST + 41;
constexpr OrvMsgType kEvt = 0x20007001;

TEST(TestBedTest, TwoBedsInOneProcessEachReachTheirOwnGateway)
{
  TestBed a, b;
  ASSERT_TRUE(a.start()) << a.pivdLog();
  ASSERT_TRUE(b.start()) << b.pivdLog();
  ASSERT_EQ(a.setField(MDMOID_FACTORY, iid(), "model", "gateway-a"), ORVRET_SUCCESS);
  ASSERT_EQ(b.setField(MDMOID_FACTORY, iid(), "model", "gateway-b"), ORVRET_SUCCESS);
  EXPECT_EQ(a.get(&FactoryObject::model), "gateway-a");
  EXPECT_EQ(b.get(&FactoryObject::model), "gateway-b");

  // kPeer is registered in both beds at the same time, so a message crossing over would find a
  // receiver in b.
  auto fromA = a.entity(kOther), toA = a.entity(kPeer), toB = b.entity(kPeer);
  ASSERT_TRUE(fromA && toA && toB);
  ASSERT_EQ(fromA->sendEvent(kEvt, 1, nullptr, 0, kPeer), ORVRET_SUCCESS);
  OrvMsgOwner got(toA->receive(3000));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->wordData, 1u);
  // Absence can only be shown by waiting, hence the short 100 ms limit against 3000 ms for the
  // expected message.
  OrvMsgOwner none(toB->receive(100));
  EXPECT_FALSE(none);

  // One bed going away leaves the other one's session working.
  a.stop();
  EXPECT_EQ(b.get(&FactoryObject::model), "gateway-b");
  ASSERT_EQ(b.setField(MDMOID_FACTORY, iid(), "model", "still-b"), ORVRET_SUCCESS);
  EXPECT_EQ(b.getString(MDMOID_FACTORY, iid(), "model"), "still-b");
}

TEST(TestBedTest, SettleWaitsUntilTheEntityHandledEverything)
{
  TestBed bed;
  ASSERT_TRUE(bed.start()) << bed.pivdLog();
  auto peer = bed.run("orv_testpeer", {"record", std::to_string(kPeer)});
  ASSERT_TRUE(peer);
  auto me = bed.entity(kOther);
  ASSERT_TRUE(me);
  // Up once pivd lists it.
  ASSERT_TRUE(eventually([&] { return me->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, kPeer) == ORVRET_SUCCESS; }));
  for (UINT32 i = 1; i <= 5; i++)
    ASSERT_EQ(me->sendEvent(kEvt, i, nullptr, 0, kPeer), ORVRET_SUCCESS);
  // The peer sleeps 20 ms before it writes each event, so five take at least 100 ms. Without this
  // wait the read below could still find an earlier event's text.
  ASSERT_TRUE(bed.settle(kPeer));
  EXPECT_EQ(bed.get(&FactoryObject::model), "event 5");
  ASSERT_TRUE(bed.settle(*peer));
}

// Idle is read from the system call each thread sleeps in, which holds on any kernel: every way
// a daemon waits for input counts as idle, a sleep, a tool's output or an unread byte does not.
TEST(TestBedTest, SettleTellsWaitingForInputFromWork)
{
  const struct {
    const char *kind;
    bool settles;
  } cases[] = {{"none", true}, {"sleep", false}, {"child", false}, {"unread", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    Process peer;
    ASSERT_TRUE(peer.start({binPath("orv_testpeer"), "waits", c.kind}));
    ASSERT_TRUE(peer.waitForOutput("waiting\n", 10000)) << peer.err();
    // Work never ends here, so a short look is enough to see it go on.
    EXPECT_EQ(settlePid(peer.pid(), -1, c.settles ? 20000 : 300), c.settles);
    EXPECT_TRUE(peer.running()) << peer.err();
  }
}

TEST(TestBedTest, LogCursorFindsEachLineOnce)
{
  std::string log;
  // The cursor fetches the text through the callback, so lines appended to log later are visible
  // to it.
  LogCursor c([&] { return log; });
  log = "a: one\nb: two\n";
  EXPECT_TRUE(c.waitFor("one", 10));
  EXPECT_FALSE(c.waitFor("one", 10));  // already passed
  // seen only looks ahead and does not move the cursor: rest still starts right behind "one".
  EXPECT_TRUE(c.seen("two"));
  EXPECT_EQ(c.rest(), "\nb: two\n");
  log += "a: one\n";
  EXPECT_TRUE(c.waitFor("one", 10));
  c.skipToEnd();
  EXPECT_EQ(c.rest(), "");
  EXPECT_FALSE(c.seen("two"));
}

TEST(TestBedTest, TypedReadsFailTheTestInsteadOfReturningAMarker)
{
  TestBed bed;
  ASSERT_TRUE(bed.start()) << bed.pivdLog();
  EXPECT_EQ(bed.getUint32(MDMOID_AZO_WAN_MODE, iid(), "wanMode"), 3u);
  EXPECT_EQ(bed.get(&AzoWanModeObject::wanMode), 3u);
  const struct {
    const char *what;
    std::function<void()> read;
  } cases[] = {
      {"missing instance",
       [&] {
         bed.getUint32(MDMOID_LAN_ETH_INTF, iid({1, 9}), "enable");
       }},
      {"missing field", [&] { bed.getString(MDMOID_FACTORY, iid(), "noSuchField"); }},
      {"text as a number", [&] { bed.getUint32(MDMOID_FACTORY, iid(), "model"); }},
      {"record that is not there",
       [&] {
         bed.get(&LanEthIntfObject::enable, iid({1, 9}));
       }},
  };
  for (auto &c : cases) {
    testing::TestPartResultArray failures;
    {
      testing::ScopedFakeTestPartResultReporter reporter(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      c.read();
    }
    EXPECT_EQ(failures.size(), 1) << c.what;
  }
}

}  // namespace
