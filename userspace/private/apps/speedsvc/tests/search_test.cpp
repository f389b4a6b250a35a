// Test arithmetic and the two search rules.
#include "search.h"

#include <gtest/gtest.h>

#include <vector>

using namespace speedsvc;

TEST(Arithmetic, PacketCountAndExpectedTime)
{
  struct Row {
    uint32_t duration, rate, length;
    uint32_t packets;
    uint64_t seconds;  // expected sending time; the wait while traffic runs is 5 more
  } rows[] = {
      // 10 x 100000 x 125 / 1554 = 80437; b = 11904: 11904 x 437 / 1e8 = 0, 80 x 11904 / 1e5 = 9
      {10, 100000, 1488, 80437, 10},
      {1, 1000, 1488, 80, 1},
      {10, 1000000, 1488, 804375, 10},
      {2, 50000, 1000, 11726, 2},
      {1, 1000, 100, 753, 1},
      {1, 1000, 0, 1893, 1},  // overhead only, nothing to time
      // 40 s at 1 Gbit/s: 3217503 packets (32-bit products would wrap to 453688)
      {40, 1000000, 1488, 3217503, 39},
      {60, 10000000, 1488, 48262548, 58},
      {100, UINT32_MAX, 1488, UINT32_MAX, 12},  // held to what the message can carry
  };
  for (const auto &r : rows) {
    uint32_t n = search_packetCount(r.duration, r.rate, r.length);
    EXPECT_EQ(n, r.packets) << r.duration << " s at " << r.rate;
    EXPECT_EQ(search_expectedTime(n, r.length, r.rate), r.seconds) << r.duration << " s at " << r.rate;
  }
}

TEST(Arithmetic, ZeroRateNeitherDividesByZeroNorSendsAnything)
{
  EXPECT_EQ(search_packetCount(10, 0, 1488), 0u);
  EXPECT_EQ(search_expectedTime(0, 1488, 0), 1u);
  EXPECT_EQ(search_expectedTime(1000, 1488, 0), 1u);  // a peer may ask for this
  // rate x 1000 must not wrap to zero either (2^29 kbit/s)
  EXPECT_EQ(search_expectedTime(1000, 1488, 536870912u), 1u);
}

TEST(Arithmetic, LossAndAllowedLoss)
{
  EXPECT_EQ(search_loss(100, 90), 10);
  EXPECT_EQ(search_loss(100, 100), 0);
  EXPECT_EQ(search_loss(100, 101), 0);  // more arrived than expected
  struct Row {
    uint32_t packets, percentage, allowed;
  } rows[] = {
      {80437, 0, 80},                 // one per mille
      {1000, 0, 1},     {999, 0, 0},  // fewer than 1000 packets allow none
      {80437, 5, 4021}, {753, 10, 75}, {100, 100, 100}, {UINT32_MAX, 100, UINT32_MAX},
  };
  for (const auto &r : rows)
    EXPECT_EQ(search_allowedLoss(r.packets, r.percentage), r.allowed) << r.packets << " " << r.percentage;
  EXPECT_TRUE(search_passed(80, 80));
  EXPECT_FALSE(search_passed(81, 80));
  EXPECT_EQ(search_average(1000, 3), 333u);
  EXPECT_EQ(search_average(1000, 0), 0u);
}

// Runs a search over scripted outcomes; returns the rates tested.
static std::vector<uint32_t> runSearch(Algorithm algo, uint32_t maxKbps, uint32_t maxSteps,
                                       const std::vector<double> &delivered, Search *end)
{
  Search s = search_begin(maxKbps);
  uint32_t rate = maxKbps;
  std::vector<uint32_t> rates;
  for (size_t i = 0; i < delivered.size(); i++) {
    rates.push_back(rate);
    uint32_t count = search_packetCount(1, rate, 59);  // 59 bytes: 1000 packets at 1000 kbit/s
    uint32_t rx = (uint32_t)(count * delivered[i]);
    int32_t loss = search_loss(count, rx);
    bool passed = search_passed(loss, search_allowedLoss(count, 0));
    search_record(s, rate, loss, passed, 100 + (uint32_t)i);
    rate = search_move(s, algo, rate, count, loss, passed);
    s.step++;
    if (search_finished(s, maxSteps))
      break;
  }
  *end = s;
  return rates;
}

TEST(Search, BinHalvesBetweenTheBounds)
{
  Search s;
  // A first test that fails, then passing ones: 1000, 500, 750, 875, ...
  auto rates = runSearch(Algorithm::Bin, 1000, 5, {0.5, 1, 1, 1, 1, 1}, &s);
  EXPECT_EQ(rates, (std::vector<uint32_t>{1000, 500, 750, 875, 937}));
  EXPECT_EQ(s.best, 937u);
  EXPECT_EQ(s.bestLoss, 0);
  EXPECT_EQ(s.bestLatency, 104u);
  // A first test that passes ends the search at once: both bounds are 1000.
  rates = runSearch(Algorithm::Bin, 1000, 0, {1, 1, 1}, &s);
  EXPECT_EQ(rates, (std::vector<uint32_t>{1000}));
  EXPECT_EQ(s.lower, 1000u);
  EXPECT_EQ(s.upper, 1000u);
}

TEST(Search, FastScalesByTheDeliveredShare)
{
  Search s;
  // 90 % delivered: the next rate is 900 per mille of this one; then a pass
  // goes half way back up.
  auto rates = runSearch(Algorithm::Fast, 1000, 3, {0.9, 1, 1}, &s);
  EXPECT_EQ(rates, (std::vector<uint32_t>{1000, 900, 950}));
  EXPECT_EQ(s.best, 950u);
  EXPECT_EQ(s.upper, 1000u);

  // Above 4.29 Gbit/s, rate x per mille no longer fits 32 bits.
  Search big = search_begin(10000000);
  uint32_t count = search_packetCount(1, 10000000, 1488);
  int32_t loss = (int32_t)(count / 2);
  EXPECT_EQ(search_move(big, Algorithm::Fast, 10000000, count, loss, false), 5000000u);
}

TEST(Search, NoPassingTestLeavesTheInitialResult)
{
  Search s;
  runSearch(Algorithm::Fast, 1000, 3, {0.5, 0.5, 0.5}, &s);
  EXPECT_EQ(s.best, 0u);
  EXPECT_EQ(s.bestLoss, -1);
  EXPECT_EQ(s.bestLatency, 0u);
}

TEST(Search, BestOnlyMovesUpAndAlgorithmsAreNamed)
{
  Search s = search_begin(1000);
  search_record(s, 800, 2, true, 50);
  search_record(s, 600, 0, true, 40);    // lower rate: not the best
  search_record(s, 900, 10, false, 30);  // failed: not the best
  EXPECT_EQ(s.best, 800u);
  EXPECT_EQ(s.bestLoss, 2);
  search_record(s, 800, 1, true, 45);  // same rate again: taken
  EXPECT_EQ(s.bestLoss, 1);
  EXPECT_EQ(search_algorithm("fast"), Algorithm::Fast);
  EXPECT_EQ(search_algorithm("bin"), Algorithm::Bin);
  EXPECT_EQ(search_algorithm("Fast"), Algorithm::Invalid);
  EXPECT_EQ(search_algorithm(""), Algorithm::Invalid);
  Search t = search_begin(1000);
  t.step = 4;
  EXPECT_TRUE(search_finished(t, 4));
  EXPECT_FALSE(search_finished(t, 0));  // 0: only when the bounds meet
  t.lower = 1000;
  EXPECT_TRUE(search_finished(t, 0));
}
