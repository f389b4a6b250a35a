// Pacing arithmetic: when packets are due, and how many go per wake-up.
#include "pace.h"

#include <gtest/gtest.h>

using namespace fap;

struct PaceCase {
  uint32_t rateKbps, payload;
  uint64_t intervalNs;  // packet 1 is due this long after packet 0
  uint32_t batch;
};

TEST(Pace, IntervalAndBatchFollowTheWireRate)
{
  const PaceCase cases[] = {
      // 1554 wire bytes at 100 Mbit/s: 124.32 us apart, two per 250 us wake-up
      {100000, 1488, 124320, 2},
      {10000, 1488, 1243200, 1},
      // 1 Gbit/s: 12.432 us (rounded up), 20 fit in 250 us
      {1000000, 1488, 12432, 20},
      {10000000, 1488, 1244, 64},  // capped batch
      {1000, 0, 528000, 1},        // 66 bytes of overhead alone
      {8, 34, 100000000, 1},       // 100 bytes at 1 kbyte/s
  };
  for (const auto &c : cases) {
    Pace p = pace_make(c.rateKbps, c.payload);
    EXPECT_EQ(pace_timeOf(p, 0), 0u) << c.rateKbps;
    EXPECT_EQ(pace_timeOf(p, 1), c.intervalNs) << c.rateKbps;
    EXPECT_EQ(pace_batch(p), c.batch) << c.rateKbps;
  }
}

TEST(Pace, DueCountsThePacketsWhoseTimeHasCome)
{
  Pace p = pace_make(100000, 1488);
  EXPECT_EQ(pace_due(p, 0), 1u);  // the first goes at once
  for (uint64_t i : {1ull, 2ull, 999ull, 80436ull}) {
    uint64_t t = pace_timeOf(p, i);
    EXPECT_EQ(pace_due(p, t), i + 1) << i;
    EXPECT_EQ(pace_due(p, t - 1), i) << i;
  }
}

TEST(Pace, TenSecondsAtTheRateCarryTheTestsPacketCount)
{
  // 10 s at 100000 kbit/s of 1488-byte packets is 80437 packets: the last
  // one leaves just before 10 s, so the flow lasts the test's duration.
  Pace p = pace_make(100000, 1488);
  uint64_t last = pace_timeOf(p, 80436);
  EXPECT_GT(last, 9990000000ull);
  EXPECT_LT(last, 10000000000ull);
}

TEST(Pace, HugeRatesAndTimesDoNotOverflow)
{
  Pace p = pace_make(UINT32_MAX, 65507);
  EXPECT_GT(pace_timeOf(p, UINT32_MAX), 0u);
  EXPECT_GE(pace_due(p, 3600ull * 1000000000ull), 1u);
  Pace zero = pace_make(0, 1488);
  EXPECT_EQ(pace_due(zero, 1000000000ull), 1u);
  EXPECT_EQ(pace_timeOf(zero, 1), UINT64_MAX);
}

TEST(Pace, BacklogIsFiftyMillisecondsOfPacketsAndAtLeastTwoBatches)
{
  EXPECT_EQ(pace_backlog(pace_make(100000, 1488)), 402u);  // 50 ms / 124.32 us
  EXPECT_EQ(pace_backlog(pace_make(1000000, 1488)), 4021u);
  EXPECT_EQ(pace_backlog(pace_make(10000, 1488)), 2u * kMaxBatch);
  EXPECT_EQ(pace_backlog(pace_make(0, 1488)), 2u * kMaxBatch);
}
