// The kernel files' parsers, on the texts the kernel writes.
#include "vitalsd.h"

#include <gtest/gtest.h>

namespace {

TEST(LoadAverage, FifteenMinuteLoadTruncatedAndNeverZero)
{
  struct {
    const char *line;
    UINT32 load;
  } cases[] = {
      {"0.00 0.00 0.00 1/123 4567\n", 1},
      {"0.50 0.40 0.99 2/130 4567\n", 1},
      {"3.10 2.90 2.70 5/140 4567\n", 2},
      {"9.00 9.00 12.99 5/140 4567\n", 12},
      {"0.1 0.2\n", 0},
      {"garbage\n", 0},
      {"1 1 1e30 1/1 1\n", 0},
      {"1 1 nan 1/1 1\n", 0},
      {"", 0},
  };
  for (auto &c : cases)
    EXPECT_EQ(vitalsdLoadFromLine(c.line), c.load) << c.line;
}

TEST(NetDev, WifiLineWithOrWithoutBlankAfterTheColon)
{
  struct {
    const char *line;
    bool wifi;
    UINT32 rxPkt, rxErr, rxDrop, txPkt, txErr, txDrop;
  } cases[] = {
      {"   wl0: 123456  1000    2    3    0     0          0         0   654321   900    4    5    0     0       0    "
       "      0\n",
       true, 1000, 2, 3, 900, 4, 5},
      {"   wl0:123456  1000    2    3    0     0          0         0   654321   900    4    5    0     0       0     "
       "     0\n",
       true, 1000, 2, 3, 900, 4, 5},
      // A virtual interface's line carries "wl0" too, and is taken when it comes first.
      {" wl0.1:7 70 7 7 0 0 0 0 8 80 8 8 0 0 0 0\n", true, 70, 7, 7, 80, 8, 8},
      // Counters past 32 bits wrap.
      {"wl0: 1 4294967297 0 0 0 0 0 0 1 4294967298 0 0 0 0 0 0\n", true, 1, 0, 0, 2, 0, 0},
      {"  eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n", false, 0, 0, 0, 0, 0, 0},
      {"wl0: 5\n", true, 0, 0, 0, 0, 0, 0},
  };
  for (auto &c : cases) {
    VitalsdCounters v = {};
    EXPECT_EQ(vitalsdWifiFromDevLine(c.line, &v), c.wifi) << c.line;
    EXPECT_EQ(v.WifiRxPkt, c.rxPkt) << c.line;
    EXPECT_EQ(v.WifiRxErr, c.rxErr) << c.line;
    EXPECT_EQ(v.WifiRxDrop, c.rxDrop) << c.line;
    EXPECT_EQ(v.WifiTxPkt, c.txPkt) << c.line;
    EXPECT_EQ(v.WifiTxErr, c.txErr) << c.line;
    EXPECT_EQ(v.WifiTxDrop, c.txDrop) << c.line;
  }
}

}  // namespace
