// The registry's traffic figures, refreshed through the flow-statistics calls, on a real pivd.
// The calls are the test's own, with the counters it sets: the kernel's are fcctl_test's.
#include "fcctl.h"
#include "testbed.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace orvtest;

namespace {

struct Counters {
  uint64_t txp, txb, rxp, rxb;
};
// Keyed by host address; the two arrays below are indexed by queryIndex.
std::map<std::string, Counters> g_flows;
bool g_used[FCCTL_MAX_QUERIES];
std::string g_ips[FCCTL_MAX_QUERIES];

// Hands out the lowest free slot and keeps its own copy of the address, so a query stays tied to
// the host it was created for. Returns -1 when all slots are taken.
int fakeCreate(void *query)
{
  auto *q = static_cast<FcFlwStatsQuery *>(query);
  for (int i = 0; i < FCCTL_MAX_QUERIES; i++) {
    if (!g_used[i]) {
      g_used[i] = true;
      g_ips[i] = q->ipAddr;
      q->queryIndex = i;
      return 0;
    }
  }
  return -1;
}

int fakeGet(void *query)
{
  auto *q = static_cast<FcFlwStatsQuery *>(query);
  if (q->queryIndex < 0 || q->queryIndex >= FCCTL_MAX_QUERIES || !g_used[q->queryIndex])
    return -1;
  // An address the test has not set reads as all zeros, since the map creates the missing entry.
  Counters c = g_flows[g_ips[q->queryIndex]];
  // The figures are passed on as set, not counted from the query's creation.
  q->txPackets = c.txp;
  q->txBytes = c.txb;
  q->rxPackets = c.rxp;
  q->rxBytes = c.rxb;
  return 0;
}

int fakeDelete(int i)
{
  if (i < 0 || i >= FCCTL_MAX_QUERIES || !g_used[i])
    return -1;
  // The address stays in g_ips, but g_used keeps it from being read until the slot is filled
  // again.
  g_used[i] = false;
  return 0;
}

class ZintuStatsTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(bed.start()) << bed.pivdLog();
    g_flows.clear();
  }
  // Takes the fakes out again, because a test may expect to start with no flow calls installed.
  void TearDown() override { orvDal_initialiseFlowStatsFunctions(nullptr, nullptr, nullptr); }
  // Reads the first registry entry only, which is enough while a test registers a single box;
  // empty when there is none.
  std::string field(const char *name)
  {
    auto all = bed.instances(MDMOID_AZO_ZINTU_DEVICE);
    return all.empty() ? "" : bed.getField(MDMOID_AZO_ZINTU_DEVICE, all[0], name);
  }
  TestBed bed;
};

TEST_F(ZintuStatsTest, CountersOfEachBoxLandInItsRegistryEntry)
{
  // No calls are installed yet, so nothing is refreshed.
  EXPECT_EQ(orvDal_updateZintuStats(), 0);
  orvDal_initialiseFlowStatsFunctions(fakeCreate, fakeGet, fakeDelete);
  EXPECT_EQ(orvDal_updateZintuStats(), 0) << "no box, nothing to poll";
  g_flows["192.168.1.40"] = {5000, 6790000, 80, 7200};
  ASSERT_EQ(orvDal_updateAzoZintu("192.168.1.40", "UPNP", 1, "00:1a:2b:3c:4d:5e", 1), ORVRET_SUCCESS);
  EXPECT_EQ(orvDal_updateZintuStats(), 1);
  EXPECT_EQ(field("txPackets"), "5000");
  EXPECT_EQ(field("txBytes"), "6790000");
  EXPECT_EQ(field("rxPackets"), "80");
  EXPECT_EQ(field("rxBytes"), "7200");

  // Counters wider than the registry's 32 bits wrap as interface counters do.
  g_flows["192.168.1.40"] = {5001, 4294967396ull, 81, 7290};
  EXPECT_EQ(orvDal_updateZintuStats(), 1);
  // 4294967396 - 4294967296 (2^32) = 100.
  EXPECT_EQ(field("txBytes"), "100");

  // A box that moves to another address is counted under the new one.
  ASSERT_EQ(orvDal_updateAzoZintu("192.168.1.77", "DHCP", 1, "00:1a:2b:3c:4d:5e", 0), ORVRET_SUCCESS);
  // Differs from every figure of the old address, whose entry remains in g_flows, so a query still
  // tied to that address would show.
  g_flows["192.168.1.77"] = {9, 9, 9, 9};
  EXPECT_EQ(orvDal_updateZintuStats(), 1);
  EXPECT_EQ(field("rxBytes"), "9");
  EXPECT_EQ(orvDal_zintuDevicesConnected(), ORVRET_SUCCESS);

  // The box was announced under both UPNP and DHCP, so both are withdrawn before it is expected to
  // be gone.
  ASSERT_EQ(orvDal_updateAzoZintu("", "UPNP", 0, "00:1a:2b:3c:4d:5e", 0), ORVRET_SUCCESS);
  ASSERT_EQ(orvDal_updateAzoZintu("", "DHCP", 0, "00:1a:2b:3c:4d:5e", 0), ORVRET_SUCCESS);
  EXPECT_EQ(orvDal_updateZintuStats(), 0);
  EXPECT_EQ(orvDal_zintuDevicesConnected(), ORVRET_OBJECT_NOT_FOUND);
}

TEST_F(ZintuStatsTest, EveryQueryOfAGoneBoxIsGivenBack)
{
  orvDal_initialiseFlowStatsFunctions(fakeCreate, fakeGet, fakeDelete);
  // Far more registrations than the library has queries: leaked queries would run it dry.
  for (int round = 0; round < 3 * FCCTL_MAX_QUERIES; round++) {
    char ip[16];
    // The 192 rounds run from .10 to .201, a new address each time. With one slot lost per round,
    // fakeCreate would have none left in round 65.
    snprintf(ip, sizeof(ip), "192.168.1.%d", 10 + round % 200);
    ASSERT_EQ(orvDal_updateAzoZintu(ip, "UPNP", 1, "00:1a:2b:3c:4d:5e", 1), ORVRET_SUCCESS);
    ASSERT_EQ(orvDal_updateZintuStats(), 1);
    ASSERT_EQ(orvDal_updateAzoZintu(ip, "UPNP", 0, "00:1a:2b:3c:4d:5e", 0), ORVRET_SUCCESS);
    ASSERT_EQ(orvDal_updateZintuStats(), 0);
  }
  // Checks the last round as well, whose leak alone would not have exhausted the slots.
  for (bool used : g_used)
    EXPECT_FALSE(used);
}

}  // namespace
