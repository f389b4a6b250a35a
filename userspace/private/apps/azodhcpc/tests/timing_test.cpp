// The client's and the discovery's schedules, with the random draws given.
#include "azodhcpc.h"

#include <gtest/gtest.h>

namespace {

constexpr long long kSec = 1000000;

TEST(DiscoverSchedule, FirstWaitIsTwoSecondsWithJitter)
{
  DiscoverSchedule s;
  EXPECT_EQ(discoverStart(&s, -20), 1600000);
  EXPECT_EQ(discoverStart(&s, 19), 2380000);
  EXPECT_EQ(discoverStart(&s, 0), 2 * kSec);
}

TEST(DiscoverSchedule, DoublesThenStaysAt900SecondsWithJitter)
{
  DiscoverSchedule s;
  discoverStart(&s, 0);
  long long want = 4 * kSec;
  for (int i = 0; i < 8; i++, want *= 2)
    EXPECT_EQ(discoverRetry(&s, 0), want);  // 4 ... 512 s
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(discoverRetry(&s, 0), 900 * kSec);
  // At the cap the jitter starts afresh each time: 720 s to 1071 s.
  for (int r : {-20, 19, -20, -20, 19}) {
    long long t = discoverRetry(&s, r);
    EXPECT_EQ(t, 900 * kSec + r * 9 * kSec);
    EXPECT_GE(t, 720 * kSec);
    EXPECT_LE(t, 1071 * kSec);
  }
}

TEST(DiscoverSchedule, JitterAccumulatesBeforeTheCap)
{
  DiscoverSchedule s;
  discoverStart(&s, 19);                                         // +0.38 s
  EXPECT_EQ(discoverRetry(&s, 19), 4 * kSec + 380000 + 760000);  // +19 % of 4 s on top
  EXPECT_EQ(discoverRetry(&s, -20), 8 * kSec + 380000 + 760000 - 1600000);
}

TEST(DiscoverSchedule, LongTotalsAreReplaced)
{
  EXPECT_EQ(discoverLongRetry(1080 * kSec, 39), 1080 * kSec);
  EXPECT_EQ(discoverLongRetry(1080 * kSec + 1, 0), 720 * kSec);
  EXPECT_EQ(discoverLongRetry(1200 * kSec, 39), 720 * kSec + 39 * 9 * kSec);
}

TEST(DiscoverSchedule, GivesUpOnlyOnADiscoveredEthernetPortInModeThree)
{
  struct Case {
    const char *ifName;
    int wanDiscover;
    long long total;
    int mode;
    bool giveUp;
  } cases[] = {
      {"eth2", 1, 300 * kSec + 1, 3, true}, {"ETH2", 1, 301 * kSec, 3, true},  {"eth2", 1, 300 * kSec, 3, false},
      {"eth2", 0, 400 * kSec, 3, false},    {"eth0", 1, 400 * kSec, 2, false}, {"ptm0", 1, 400 * kSec, 3, false},
      {"atm0", 0, 900 * kSec, 1, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(discoverGivesUp(c.ifName, c.wanDiscover, c.total, c.mode), c.giveUp)
        << c.ifName << " " << c.total << " mode " << c.mode;
  // Walking the schedule: the first retry above 300 s is the one that gives up.
  for (int r : {-20, 0, 19}) {
    DiscoverSchedule s;
    discoverStart(&s, r);
    long long t = 0;
    int retries = 0;
    while (!discoverGivesUp("eth1", 1, t = discoverRetry(&s, r), 3))
      retries++;
    EXPECT_GT(t, 300 * kSec);
    EXPECT_LE(retries, 8) << r;  // by the 512 s step at the latest
  }
}

TEST(LeaseSchedule, HalfSleepAndTheSixtySecondLimit)
{
  // A 3600 s lease: the first renew after 1440 to 2142 s (integer division toward zero).
  EXPECT_EQ(leaseHalfSleep(3600, -20), 1440);
  EXPECT_EQ(leaseHalfSleep(3600, 19), 2142);
  EXPECT_EQ(leaseHalfSleep(3600, 0), 1800);
  EXPECT_EQ(leaseHalfSleep(1, 19), 0);
  EXPECT_EQ(leaseHalfSleep(7, -20), 3 + (3 * -20) / 100);  // rounds toward zero
  // A lease of 100 s or less never has more than 60 s left after the first sleep: no renew.
  for (int lease : {100, 99, 61, 30}) {
    for (int rr = -20; rr < 20; rr++) {
      int left = lease - leaseHalfSleep(lease, rr);
      EXPECT_LE(left, DHCP_RENEW_LIMIT_SEC) << lease << " " << rr;
    }
  }
  // 140 s: renewed only when the draw sleeps short enough.
  EXPECT_GT(140 - leaseHalfSleep(140, -20), DHCP_RENEW_LIMIT_SEC);
  EXPECT_LE(140 - leaseHalfSleep(140, 19), DHCP_RENEW_LIMIT_SEC + 10);
}

TEST(DiscoverySchedule, AttemptDeadlinesFromTheStartThenFromNow)
{
  const long long at[] = {2, 6, 14, 30, 62, 126, 254, 510, 1022, 2046};
  for (int n = 1; n <= 10; n++) {
    EXPECT_EQ(cummulativeTime(n), at[n - 1]);
    EXPECT_EQ(discoveryAttemptWait(n, 0), at[n - 1] * kSec);
    long long lo = discoveryAttemptWait(n, -20), hi = discoveryAttemptWait(n, 19);
    EXPECT_EQ(lo, at[n - 1] * kSec * 80 / 100);
    EXPECT_EQ(hi, at[n - 1] * kSec * 119 / 100);
    // Every attempt ends later than the one before, whatever the draws.
    if (n > 1) {
      EXPECT_GT(lo, discoveryAttemptWait(n - 1, 19));
    }
  }
  EXPECT_EQ(discoveryAttemptWait(1, -20), 1600000);
  EXPECT_EQ(discoveryAttemptWait(1, 19), 2380000);
  EXPECT_EQ(discoveryAttemptWait(11, -20), 720 * kSec);
  EXPECT_EQ(discoveryAttemptWait(40, 19), 1071 * kSec);
}

TEST(Deadlines, MicrosecondsCarryIntoSecondsAndCompareBoth)
{
  OrvTimestamp t = {10, 999999000};
  addMicroseconds(&t, 1500000);
  EXPECT_EQ(t.sec, 12u);
  EXPECT_EQ(t.nsec, 499999000u);
  OrvTimestamp a = {12, 499999000}, b = {12, 499998999}, c = {11, 999999999};
  EXPECT_TRUE(timeHasPassed(&a, &t));
  EXPECT_FALSE(timeHasPassed(&b, &t));
  EXPECT_FALSE(timeHasPassed(&c, &t));
  OrvTimestamp d = {13, 0};
  EXPECT_TRUE(timeHasPassed(&d, &t));
}

}  // namespace
