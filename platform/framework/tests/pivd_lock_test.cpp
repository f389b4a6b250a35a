// The data-model lock on its own: one holder, waiters in order, time-outs, holders that go away.
#include "lock.h"

#include <gtest/gtest.h>

namespace {

using pivd::Lock;

TEST(PivdLockTest, OneHolderAndWaitersServedInOrder)
{
  Lock l;
  EXPECT_EQ(l.acquire(1, "a", Lock::kForever, 100), Lock::Ask::Granted);
  EXPECT_EQ(l.acquire(2, "b", Lock::kForever, 110), Lock::Ask::Queued);
  EXPECT_EQ(l.acquire(3, "c", 500, 120), Lock::Ask::Queued);
  EXPECT_EQ(l.holder(), 1);
  EXPECT_EQ(l.holderCaller(), "a");
  EXPECT_EQ(l.heldForMs(150), 50u);
  EXPECT_FALSE(l.release(2, 200));  // not the holder
  EXPECT_EQ(l.holder(), 1);
  EXPECT_TRUE(l.release(1, 200));
  EXPECT_EQ(l.takeGranted(), std::vector<int>{2});
  EXPECT_EQ(l.holderCaller(), "b");
  EXPECT_EQ(l.heldForMs(250), 50u);  // counted from the grant
  EXPECT_TRUE(l.release(2, 300));
  EXPECT_EQ(l.takeGranted(), std::vector<int>{3});
  EXPECT_TRUE(l.release(3, 300));
  EXPECT_FALSE(l.held());
  EXPECT_TRUE(l.takeGranted().empty());
}

TEST(PivdLockTest, RefusalsAndZeroWaits)
{
  struct Row {
    const char *what;
    bool holderIsAsker;
    bool askerWaits;
    bool zeroWait;
    Lock::Ask want;
    bool again;
  };
  const Row rows[] = {
      {"holder asks again", true, false, false, Lock::Ask::Refused, false},
      {"waiter asks again", false, true, false, Lock::Ask::Refused, true},
      {"no wait while held", false, false, true, Lock::Ask::Busy, false},
      {"wait while held", false, false, false, Lock::Ask::Queued, false},
  };
  for (const Row &r : rows) {
    Lock l;
    ASSERT_EQ(l.acquire(r.holderIsAsker ? 7 : 1, "h", Lock::kForever, 10), Lock::Ask::Granted);
    if (r.askerWaits) {
      ASSERT_EQ(l.acquire(7, "w", Lock::kForever, 10), Lock::Ask::Queued);
    }
    bool again = false;
    EXPECT_EQ(l.acquire(7, "x", Lock::kForever, 20, r.zeroWait, &again), r.want) << r.what;
    EXPECT_EQ(again, r.again) << r.what;
  }
  Lock free;
  EXPECT_EQ(free.acquire(1, "z", 0, 5, true), Lock::Ask::Granted);  // a zero wait on a free lock takes it
}

TEST(PivdLockTest, TimeOutsAndDepartures)
{
  Lock l;
  ASSERT_EQ(l.acquire(1, "a", Lock::kForever, 0), Lock::Ask::Granted);
  l.acquire(2, "b", 300, 0);
  l.acquire(3, "c", Lock::kForever, 0);
  l.acquire(4, "d", 200, 0);
  EXPECT_EQ(l.nextDeadline(), 200u);
  EXPECT_TRUE(l.expire(199).empty());
  EXPECT_EQ(l.expire(200), std::vector<int>{4});
  EXPECT_EQ(l.nextDeadline(), 300u);
  // The holder goes away: the next waiter has it at once; a waiter that goes away is forgotten.
  EXPECT_FALSE(l.drop(2, 250));
  EXPECT_EQ(l.nextDeadline(), 0u);
  EXPECT_TRUE(l.drop(1, 260));
  EXPECT_EQ(l.takeGranted(), std::vector<int>{3});
  EXPECT_EQ(l.holder(), 3);
  EXPECT_TRUE(l.expire(100000).empty());  // waits for ever never run out
  // A grant that was not sent yet to one who left is not sent at all.
  l.acquire(5, "e", Lock::kForever, 300);
  l.release(3, 310);
  l.drop(5, 311);
  EXPECT_TRUE(l.takeGranted().empty());
  EXPECT_FALSE(l.held());
}

}  // namespace
