// Timers on a clock the test moves by hand.
#include "orv_tmr.h"
#include "orv_tms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Timers run here without any sleeping: SetUp installs fakeClock, advance moves g_now, and
// orvTmr_executeExpiredEvents then runs what has fallen due. The handler record appends its
// context's name to the fixture's log, so the order of names shows the order of execution. g_now
// is not reset between tests, so they rely on differences in time only. The last test checks
// timestamp arithmetic alone and uses no clock.
OrvTimestamp g_now = {1000, 0};
void fakeClock(OrvTimestamp *t) { *t = g_now; }
void advance(UINT32 ms) { orvTms_addMilliSeconds(&g_now, ms); }

// An event is identified by its handler together with the address of its Ctx, so a Ctx must stay
// in place while its event is pending. log and tmr are borrowed from the fixture.
struct Ctx {
  std::vector<std::string> *log;
  std::string name;
  void *tmr;
  int rearm = 0;
  Ctx *cancel = nullptr;
};
void record(void *p)
{
  Ctx *c = (Ctx *)p;
  c->log->push_back(c->name);
  if (c->cancel)
    orvTmr_cancel(c->tmr, record, c->cancel);
  // With rearm at 1 the first run sets the event again with no delay; the second sees 0 and stops.
  if (c->rearm-- > 0)
    orvTmr_set(c->tmr, record, c, 0, c->name.c_str());
}

class TimerTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The fake clock goes in before the timer handle exists and comes out after its cleanup, so
    // the handle never sees two different clocks.
    orvTms_setClock(fakeClock);
    ASSERT_EQ(orvTmr_init(&tmr), ORVRET_SUCCESS);
  }
  void TearDown() override
  {
    orvTmr_cleanup(&tmr);
    EXPECT_EQ(tmr, nullptr);
    orvTms_setClock(nullptr);
  }
  // Copies the handle as it is now, so call it only after SetUp; rearm and cancel keep their
  // defaults.
  Ctx ctx(const char *n) { return Ctx{&log, n, tmr}; }
  void *tmr = nullptr;
  std::vector<std::string> log;
};

TEST_F(TimerTest, EmptyListReportsNoEvent)
{
  UINT32 ms = 0;
  orvTmr_getTimeToNextEvent(tmr, &ms);
  // The largest UINT32 stands for "nothing pending", which a caller must not take for a real
  // delay.
  EXPECT_EQ(ms, 0xFFFFFFFFu);
  EXPECT_EQ(orvTmr_getNumberOfEvents(tmr), 0u);
}

TEST_F(TimerTest, RunsInExpiryOrderAndSameExpiryInSettingOrder)
{
  Ctx a = ctx("a"), b = ctx("b"), c = ctx("c"), d = ctx("d");
  orvTmr_set(tmr, record, &a, 300, "a");
  orvTmr_set(tmr, record, &b, 100, "b");
  orvTmr_set(tmr, record, &c, 100, "c");
  orvTmr_set(tmr, record, &d, 200, "d");
  UINT32 ms;
  orvTmr_getTimeToNextEvent(tmr, &ms);
  EXPECT_EQ(ms, 100u);
  advance(99);
  orvTmr_executeExpiredEvents(tmr);
  EXPECT_TRUE(log.empty());
  // 99 + 201 = 300, exactly when a falls due, so all four run in one pass. b precedes c because it
  // was set first.
  advance(201);
  orvTmr_executeExpiredEvents(tmr);
  EXPECT_EQ(log, (std::vector<std::string>{"b", "c", "d", "a"}));
  EXPECT_EQ(orvTmr_getNumberOfEvents(tmr), 0u);
}

TEST_F(TimerTest, SettingAnExistingEventRearmsIt)
{
  Ctx a = ctx("a");
  orvTmr_set(tmr, record, &a, 100, "a");
  orvTmr_set(tmr, record, &a, 500, "a");
  EXPECT_EQ(orvTmr_getNumberOfEvents(tmr), 1u);
  UINT32 left = 0;
  EXPECT_EQ(orvTmr_getTimeRemaining(tmr, record, &a, &left), ORVRET_SUCCESS);
  // The second call moved the one event to 500 ms from now; at 100 ms, the old expiry, nothing may
  // run.
  EXPECT_EQ(left, 500u);
  advance(100);
  orvTmr_executeExpiredEvents(tmr);
  EXPECT_TRUE(log.empty());
}

TEST_F(TimerTest, HandlerMaySetAndCancelAnyEventItselfIncluded)
{
  Ctx a = ctx("a"), b = ctx("b"), c = ctx("c");
  a.cancel = &b;  // a cancels b, which was due in the same pass
  c.rearm = 1;    // c sets itself again for now: runs in the next pass, not this one
  orvTmr_set(tmr, record, &a, 10, "a");
  orvTmr_set(tmr, record, &b, 10, "b");
  orvTmr_set(tmr, record, &c, 10, "c");
  advance(10);
  orvTmr_executeExpiredEvents(tmr);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(orvTmr_isEventPresent(tmr, record, &c));
  EXPECT_FALSE(orvTmr_isEventPresent(tmr, record, &b));
  orvTmr_executeExpiredEvents(tmr);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "c", "c"}));
}

TEST_F(TimerTest, CancelAndCleanupFreeEverything)
{
  Ctx a = ctx("a"), b = ctx("b");
  orvTmr_set(tmr, record, &a, 10, "a");
  // b is left pending, so the cleanup in TearDown has an event to dispose of.
  orvTmr_set(tmr, record, &b, 20, "b");
  orvTmr_cancel(tmr, record, &a);
  orvTmr_cancel(tmr, record, &a);  // twice is harmless
  EXPECT_EQ(orvTmr_getNumberOfEvents(tmr), 1u);
  UINT32 left;
  EXPECT_EQ(orvTmr_getTimeRemaining(tmr, record, &a, &left), ORVRET_OBJECT_NOT_FOUND);
}

TEST(TimeTest, DeltaAndAddCarryNanoseconds)
{
  OrvTimestamp a = {10, 900000000}, b = a, d;
  // 900,000,000 + 250,000,000 = 1,150,000,000 ns, which carries one second and leaves 150,000,000.
  // The delta below has to borrow that second back.
  orvTms_addMilliSeconds(&b, 250);
  EXPECT_EQ(b.sec, 11u);
  EXPECT_EQ(b.nsec, 150000000u);
  orvTms_delta(&b, &a, &d);
  EXPECT_EQ(d.sec, 0u);
  EXPECT_EQ(d.nsec, 250000000u);
  EXPECT_EQ(orvTms_deltaInMilliSeconds(&b, &a), 250u);
  orvTms_delta(&a, &b, &d);  // earlier minus later: zero, never a wrap
  EXPECT_EQ(d.sec, 0u);
  EXPECT_EQ(d.nsec, 0u);
}

}  // namespace
