// The flow-statistics stand-in: queries per host, counters from the flow table or synthetic.
#include "fcctl.h"
#include "process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

using namespace orvtest;

namespace {

FcFlwStatsQuery query(const char *ip)
{
  FcFlwStatsQuery q = {};
  // -1 is not a valid slot, so an index in range can only have come from a successful create.
  q.queryIndex = -1;
  snprintf(q.ipAddr, sizeof(q.ipAddr), "%s", ip);
  return q;
}

TEST(FcCtl, CountersComeFromTheFlowTableOrGrowAsAStream)
{
  TempDir root;
  setenv("ORV_ROOT", root.path().c_str(), 1);
  ASSERT_EQ(sh("mkdir -p " + root.path() + "/var"), 0);
  // The second line has too few fields to parse. The lookup for .41 reads past it to the end of
  // the file and falls back to the synthetic stream.
  ASSERT_TRUE(writeFile(root.path() + FCCTL_FLOW_TABLE_FILE, "192.168.1.40 1000 1358000 20 1800\n"
                                                             "garbage line\n"));
  FcFlwStatsQuery a = query("192.168.1.40"), b = query("192.168.1.41");
  ASSERT_EQ(fcCtlCreateFlwStatsQuery(&a), 0);
  ASSERT_EQ(fcCtlCreateFlwStatsQuery(&b), 0);
  EXPECT_NE(a.queryIndex, b.queryIndex);
  ASSERT_EQ(fcCtlGetFlwStatsQuery(&a), 0);
  EXPECT_EQ(a.txPackets, 1000u);
  EXPECT_EQ(a.txBytes, 1358000u);
  EXPECT_EQ(a.rxPackets, 20u);
  EXPECT_EQ(a.rxBytes, 1800u);
  ASSERT_EQ(fcCtlGetFlwStatsQuery(&b), 0);
  FcFlwStatsQuery b2 = b;
  ASSERT_EQ(fcCtlGetFlwStatsQuery(&b2), 0);
  // Not strictly greater: both gets may fall within the time of one packet, about 1.3 ms at 760
  // per second.
  EXPECT_GE(b2.txPackets, b.txPackets);
  EXPECT_EQ(b2.txBytes, b2.txPackets * 1358);
  EXPECT_EQ(fcCtlDeleteFlwStatsQuery(a.queryIndex), 0);
  EXPECT_EQ(fcCtlDeleteFlwStatsQuery(b.queryIndex), 0);
  // The struct still holds its old index, but the slot behind it has been cleared.
  EXPECT_EQ(fcCtlGetFlwStatsQuery(&a), -1);
  unsetenv("ORV_ROOT");
}

TEST(FcCtl, BadQueriesAndFullTableAreRefused)
{
  // Empty text, three parts, an octet above 255 and a host name: inet_pton accepts none of them.
  const char *bad[] = {"", "192.168.1", "192.168.1.300", "host.example"};
  for (const char *ip : bad) {
    FcFlwStatsQuery q = query(ip);
    EXPECT_EQ(fcCtlCreateFlwStatsQuery(&q), -1) << ip;
  }
  EXPECT_EQ(fcCtlCreateFlwStatsQuery(nullptr), -1);
  EXPECT_EQ(fcCtlDeleteFlwStatsQuery(-1), -1);
  EXPECT_EQ(fcCtlDeleteFlwStatsQuery(FCCTL_MAX_QUERIES), -1);
  FcFlwStatsQuery out = query("10.0.0.1");
  // The first index past the table, which must be turned down before any slot is read.
  out.queryIndex = FCCTL_MAX_QUERIES;
  EXPECT_EQ(fcCtlGetFlwStatsQuery(&out), -1);

  std::vector<int> made;
  // One address fills the whole table, as slots are not shared between queries for a host. This
  // needs every slot free at the start, so other tests in the process must delete what they
  // create.
  for (int i = 0; i < FCCTL_MAX_QUERIES; i++) {
    FcFlwStatsQuery q = query("10.0.0.1");
    ASSERT_EQ(fcCtlCreateFlwStatsQuery(&q), 0);
    made.push_back(q.queryIndex);
  }
  FcFlwStatsQuery extra = query("10.0.0.2");
  EXPECT_EQ(fcCtlCreateFlwStatsQuery(&extra), -1);
  EXPECT_EQ(fcCtlDeleteFlwStatsQuery(made[3]), 0);
  EXPECT_EQ(fcCtlDeleteFlwStatsQuery(made[3]), -1);
  EXPECT_EQ(fcCtlCreateFlwStatsQuery(&extra), 0);
  // With all other slots taken, the freed one is the only one that create can hand out.
  EXPECT_EQ(extra.queryIndex, made[3]);
  made[3] = extra.queryIndex;
  for (int i : made)
    EXPECT_EQ(fcCtlDeleteFlwStatsQuery(i), 0);
}

}  // namespace
