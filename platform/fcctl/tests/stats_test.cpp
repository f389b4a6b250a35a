// The registry's traffic figures, refreshed through the flow-statistics calls, on a real pivd.
#include "fcctl.h"
#include "testbed.h"

#include <gtest/gtest.h>

using namespace orvtest;

namespace {

class ZintuStatsTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(bed.start()) << bed.pivdLog();
    // The flow table lies in /var under the test root, and the directory has to exist before
    // writeFile can put it there.
    ASSERT_EQ(sh("mkdir -p " + bed.path("/var")), 0);
  }
  // Unregisters the library's calls, so that the next test starts without them unless it registers
  // its own.
  void TearDown() override { orvDal_initialiseFlowStatsFunctions(nullptr, nullptr, nullptr); }
  std::string field(const char *name)
  {
    // Reads the first instance only, which is enough because these tests register a single box;
    // with no instance the field reads as empty.
    auto all = bed.instances(MDMOID_AZO_ZINTU_DEVICE);
    return all.empty() ? "" : bed.getField(MDMOID_AZO_ZINTU_DEVICE, all[0], name);
  }
  TestBed bed;
};

TEST_F(ZintuStatsTest, CountersOfEachBoxLandInItsRegistryEntry)
{
  // Polled before any flow-statistics calls are registered: this must report nothing updated
  // rather than fail.
  EXPECT_EQ(orvDal_updateZintuStats(), 0);
  orvDal_initialiseFlowStatsFunctions(fcCtlCreateFlwStatsQuery, fcCtlGetFlwStatsQuery, fcCtlDeleteFlwStatsQuery);
  EXPECT_EQ(orvDal_updateZintuStats(), 0) << "no box, nothing to poll";
  ASSERT_TRUE(writeFile(bed.path(FCCTL_FLOW_TABLE_FILE), "192.168.1.40 5000 6790000 80 7200\n"));
  ASSERT_EQ(orvDal_updateAzoZintu("192.168.1.40", "UPNP", 1, "00:1a:2b:3c:4d:5e", 1), ORVRET_SUCCESS);
  EXPECT_EQ(orvDal_updateZintuStats(), 1);
  EXPECT_EQ(field("txPackets"), "5000");
  EXPECT_EQ(field("txBytes"), "6790000");
  EXPECT_EQ(field("rxPackets"), "80");
  EXPECT_EQ(field("rxBytes"), "7200");

  // Counters wider than the registry's 32 bits wrap as interface counters do.
  ASSERT_TRUE(writeFile(bed.path(FCCTL_FLOW_TABLE_FILE), "192.168.1.40 5001 4294967396 81 7290\n"));
  // 4294967396 is 2^32 + 100, so 100 is what remains in 32 bits.
  EXPECT_EQ(orvDal_updateZintuStats(), 1);
  EXPECT_EQ(field("txBytes"), "100");

  // A box that moves to another address is counted under the new one.
  ASSERT_EQ(orvDal_updateAzoZintu("192.168.1.77", "DHCP", 1, "00:1a:2b:3c:4d:5e", 0), ORVRET_SUCCESS);
  // The new table has no line for .40. A query still tied to the old address would get synthetic
  // figures instead of the 9s.
  ASSERT_TRUE(writeFile(bed.path(FCCTL_FLOW_TABLE_FILE), "192.168.1.77 9 9 9 9\n"));
  EXPECT_EQ(orvDal_updateZintuStats(), 1);
  EXPECT_EQ(field("rxBytes"), "9");
  EXPECT_EQ(orvDal_zintuDevicesConnected(), ORVRET_SUCCESS);

  // The box was reported by both UPNP and DHCP, so both withdraw it before it is expected to be
  // gone.
  ASSERT_EQ(orvDal_updateAzoZintu("", "UPNP", 0, "00:1a:2b:3c:4d:5e", 0), ORVRET_SUCCESS);
  ASSERT_EQ(orvDal_updateAzoZintu("", "DHCP", 0, "00:1a:2b:3c:4d:5e", 0), ORVRET_SUCCESS);
  EXPECT_EQ(orvDal_updateZintuStats(), 0);
  EXPECT_EQ(orvDal_zintuDevicesConnected(), ORVRET_OBJECT_NOT_FOUND);
}

TEST_F(ZintuStatsTest, EveryQueryOfAGoneBoxIsGivenBack)
{
  orvDal_initialiseFlowStatsFunctions(fcCtlCreateFlwStatsQuery, fcCtlGetFlwStatsQuery, fcCtlDeleteFlwStatsQuery);
  // Far more registrations than the library has queries: leaked queries would run it dry.
  for (int round = 0; round < 3 * FCCTL_MAX_QUERIES; round++) {
    char ip[16];
    // The 192 rounds run from .10 to .201, so the same box comes back at a new address each time.
    snprintf(ip, sizeof(ip), "192.168.1.%d", 10 + round % 200);
    ASSERT_EQ(orvDal_updateAzoZintu(ip, "UPNP", 1, "00:1a:2b:3c:4d:5e", 1), ORVRET_SUCCESS);
    // Polling while the box is present makes it take a query; the poll after its removal must find
    // nothing left to update. Without a flow table here, the figures are synthetic.
    ASSERT_EQ(orvDal_updateZintuStats(), 1);
    ASSERT_EQ(orvDal_updateAzoZintu(ip, "UPNP", 0, "00:1a:2b:3c:4d:5e", 0), ORVRET_SUCCESS);
    ASSERT_EQ(orvDal_updateZintuStats(), 0);
  }
  FcFlwStatsQuery q = {};
  snprintf(q.ipAddr, sizeof(q.ipAddr), "192.168.1.9");
  ASSERT_EQ(fcCtlCreateFlwStatsQuery(&q), 0);
  // Create takes the lowest free slot, so index 0 shows that the first slot was given back. Slots
  // leaked one per round would have run out after 64 rounds.
  EXPECT_EQ(q.queryIndex, 0);
  fcCtlDeleteFlwStatsQuery(q.queryIndex);
}

}  // namespace
