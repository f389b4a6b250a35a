// pivd's timer registry: due order, ties, cancelling, and owners that move or end their timer.
#include "timers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace pivd;

namespace {

TEST(Timers, RunInDueOrderTiesInTheOrderSet)
{
  Timers t;
  std::string ran;
  auto mark = [&](char c) { return [&ran, c](unsigned long long) { ran += c; }; };
  EXPECT_EQ(t.timeout(100), -1);
  t.add(300, mark('c'));
  t.add(200, mark('a'));
  t.add(200, mark('b'));
  Timers::Id gone = t.add(250, mark('x'));
  t.add(900, mark('z'));
  t.cancel(gone);
  t.cancel(gone);  // twice is harmless
  EXPECT_EQ(t.timeout(150), 50);
  t.run(199);
  EXPECT_EQ(ran, "");
  t.run(300);
  EXPECT_EQ(ran, "abc");
  EXPECT_EQ(t.timeout(1000), 0);  // overdue
  EXPECT_EQ(t.size(), 1u);
}

TEST(Timers, WhatACallbackSetsDueNowRunsInTheSameRun)
{
  Timers t;
  int runs = 0;
  t.add(10, [&](unsigned long long now) {
    runs++;
    t.add(now, [&](unsigned long long) { runs++; });
    t.add(now + 1, [&](unsigned long long) { runs += 100; });
  });
  t.run(10);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(t.timeout(10), 1);
}

TEST(Timers, AnOwnersTimerMovesAndEndsWithIt)
{
  Timers t;
  int fired = 0;
  auto owner = std::make_unique<Timer>(t, [&](unsigned long long) { fired++; });
  owner->at(100);
  owner->at(50);  // moved: one timer, at the new time
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.timeout(0), 50);
  t.run(60);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(owner->due(), 0u);
  owner->at(200);
  owner.reset();  // ended before it was due
  t.run(1000);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(t.timeout(0), -1);

  // An owner that its own timer ends (a connection dropped by its time-out).
  std::unique_ptr<Timer> self;
  self = std::make_unique<Timer>(t, [&](unsigned long long) {
    fired++;
    self.reset();
  });
  self->at(5);
  t.run(5);
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(self, nullptr);
}

// A timer moved over and over is still one timer, due at its last time.
TEST(Timers, ATimerMovedOverAndOverIsStillOne)
{
  Timers t;
  Timer keep(t, [](unsigned long long) {});
  for (unsigned long long i = 1; i <= 100000; i++)
    keep.at(1000 + i);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.timeout(0), 1000 + 100000);
}

}  // namespace
