// Snapshots and records against a real pivd, in this process, with fixture kernel files.
#include "testbed.h"
#include "vitalsd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvtest;

namespace {

class Records : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(bed.start()) << bed.pivdLog();
    ASSERT_EQ(sh("mkdir -p " + bed.path("/proc/net")), 0);
    writeFile(bed.path("/proc/loadavg"), "0.42 0.61 2.70 3/187 9876\n");
    writeFile(bed.path("/proc/meminfo"), "MemTotal:         254312 kB\nMemFree:           81220 kB\n"
                                         "MemAvailable:     120000 kB\n");
    writeFile(bed.path("/proc/net/dev"),
              "Inter-|   Receive                                                |  Transmit\n"
              " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
              "colls "
              "carrier compressed\n"
              "    lo: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"
              "   wl0:555000 4100 3 2 0 0 0 0 777000 5100 1 9 0 0 0 0\n");
  }
  std::vector<std::string> stamps(MdmObjectId oid)
  {
    std::vector<std::string> out;
    for (auto &s : bed.instances(oid))
      out.push_back(bed.getField(oid, s, "timeStamp"));
    return out;
  }
  void addRecord(MdmObjectId oid, const std::string &stamp,
                 const std::vector<std::pair<std::string, std::string>> &f = {})
  {
    InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
    ASSERT_EQ(bed.addInstance(oid, s), ORVRET_SUCCESS);
    ASSERT_EQ(bed.setField(oid, s, "timeStamp", stamp), ORVRET_SUCCESS);
    for (auto &kv : f)
      ASSERT_EQ(bed.setField(oid, s, kv.first, kv.second), ORVRET_SUCCESS);
  }
  std::string last(MdmObjectId oid, const char *field)
  {
    auto all = bed.instances(oid);
    return all.empty() ? "" : bed.getField(oid, all.back(), field);
  }
  TestBed bed;
  const InstanceIdStack top = EMPTY_INSTANCE_ID_STACK;
};

TEST_F(Records, SnapshotFromKernelFilesHostsAndWan)
{
  // Hosts as the LAN monitor writes them, under the LAN device of br0.
  const char *types[] = {"Ethernet", "802.11", "802.11", "ethernet", "Other", ""};
  // "Ethernet" and "ethernet" both count as wired, which gives 2, and the two "802.11" hosts give
  // the Wi-Fi count of 2. "Other" and the host with no type set count as neither.
  for (const char *t : types) {
    InstanceIdStack s = iid({1});
    ASSERT_EQ(bed.addInstance(MDMOID_LAN_HOST_ENTRY, s), ORVRET_SUCCESS);
    if (*t) {
      ASSERT_EQ(bed.setField(MDMOID_LAN_HOST_ENTRY, s, "interfaceType", t), ORVRET_SUCCESS);
    }
  }
  VitalsdCounters c = {};
  collectVitalsdCounters(&c);
  EXPECT_EQ(c.CPUUtilization, 2u);
  EXPECT_EQ(c.TotalMemory, 254312u);
  EXPECT_EQ(c.FreeMemory, 81220u);
  EXPECT_EQ(c.ethernetHostCount, 2u);
  EXPECT_EQ(c.wifiHostCount, 2u);
  // Nothing in this test brings up a WAN link, so the type is NONE.
  EXPECT_STREQ(c.WanLinkType, "NONE");
  EXPECT_EQ(c.WifiRxPkt, 4100u);
  EXPECT_EQ(c.WifiRxErr, 3u);
  EXPECT_EQ(c.WifiRxDrop, 2u);
  EXPECT_EQ(c.WifiTxPkt, 5100u);
  EXPECT_EQ(c.WifiTxErr, 1u);
  EXPECT_EQ(c.WifiTxDrop, 9u);
}

TEST_F(Records, WanLinkFromTheWanObjects)
{
  ASSERT_EQ(bed.setField(MDMOID_AZO_ETH_WAN_RATE, top, "maxUpstreamRate", "100000"), ORVRET_SUCCESS);
  ASSERT_EQ(bed.setField(MDMOID_AZO_ETH_WAN_RATE, top, "maxDownstreamRate", "500000"), ORVRET_SUCCESS);
  for (auto &kv : std::vector<std::pair<std::string, std::string>>{{"upstreamCurrRate", "1000"},
                                                                   {"downstreamCurrRate", "16000"},
                                                                   {"upstreamMaxRate", "1200"},
                                                                   {"downstreamMaxRate", "20000"}})
    ASSERT_EQ(bed.setField(MDMOID_WAN_DSL_INTF_CFG, iid({1}), kv.first, kv.second), ORVRET_SUCCESS);
  struct {
    const char *name, *ethStatus, *ethIf, *dslStatus, *dslLine, *type;
    UINT32 maxUp, maxDown, bearerUp, bearerDown;
  } cases[] = {
      {"ethernet_wan", "Connected", "eth0", "Up", "0", "WANOE", 100000, 500000, 100000, 500000},
      {"dsl", "Disconnected", "eth0", "Up", "0", "DSL", 1200, 20000, 1000, 16000},
      {"connection_not_on_eth", "Connected", "ppp0", "Up", "0", "DSL", 1200, 20000, 1000, 16000},
      {"second_line_of_a_pair", "Disconnected", "eth0", "Up", "1", "NONE", 0, 0, 0, 0},
      {"dsl_training", "Disconnected", "eth0", "Initializing", "0", "NONE", 0, 0, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(bed.setField(MDMOID_WAN_IP_CONN, iid({2, 1, 1}), "connectionStatus", c.ethStatus), ORVRET_SUCCESS);
    ASSERT_EQ(bed.setField(MDMOID_WAN_IP_CONN, iid({2, 1, 1}), "X_QUORIN_IfName", c.ethIf), ORVRET_SUCCESS);
    ASSERT_EQ(bed.setField(MDMOID_WAN_DSL_INTF_CFG, iid({1}), "status", c.dslStatus), ORVRET_SUCCESS);
    ASSERT_EQ(bed.setField(MDMOID_WAN_DSL_INTF_CFG, iid({1}), "X_QUORIN_LineNumber", c.dslLine), ORVRET_SUCCESS);
    VitalsdCounters v = {};
    getWanLinkStats(&v);
    EXPECT_STREQ(v.WanLinkType, c.type);
    EXPECT_EQ(v.MaxUpstream, c.maxUp);
    EXPECT_EQ(v.MaxDownStream, c.maxDown);
    EXPECT_EQ(v.bearerUpstream, c.bearerUp);
    EXPECT_EQ(v.bearerDownstream, c.bearerDown);
  }
}

TEST_F(Records, TwentyFourHourlyRecordsStayTwentyFour)
{
  // Fills the store to its limit, with h0 as the oldest.
  for (int h = 0; h < 24; h++)
    addRecord(MDMOID_AZO_HOURLY_COUNTERS, "h" + std::to_string(h));
  VitalsdCounters c = {};
  collectVitalsdCounters(&c);
  azoVitalsdStoreHourlyCounters(&c);
  auto s = stamps(MDMOID_AZO_HOURLY_COUNTERS);
  ASSERT_EQ(s.size(), 24u);
  // h0 has been deleted, so h1 to h23 moved to indexes 0 to 22 and the new record is at 23.
  EXPECT_EQ(s.front(), "h1");
  EXPECT_EQ(s[22], "h23");
  // The planted stamps have no 'T', while a date and time stamp has one between its two parts, so
  // this tells the new record from the planted ones.
  EXPECT_NE(s.back().find('T'), std::string::npos) << s.back();
  // The head object's count must agree with the list, as the store decides by that count whether
  // to delete.
  EXPECT_EQ(bed.getField(MDMOID_AZO_VITALSD_HOURLY_COUNTERS, top, "noOfCounters"), "24");
  EXPECT_EQ(last(MDMOID_AZO_HOURLY_COUNTERS, "CPUUtilization"), "2");
  EXPECT_EQ(last(MDMOID_AZO_HOURLY_COUNTERS, "WifiTxDrop"), "9");
  EXPECT_EQ(last(MDMOID_AZO_HOURLY_COUNTERS, "WanLinkType"), "NONE");
}

TEST_F(Records, DailyStoreKeepsTheConfiguredNumber)
{
  // At the limit the oldest is replaced; below it the record is simply added, so 2 become 3.
  // Keeping 0 with none present ends at the failed lookup, and the store stays empty.
  struct {
    const char *name;
    UINT32 keep;
    int present;
    size_t after;
    const char *oldest;  // first record after the store
    bool lookupFailed;
  } cases[] = {
      {"full_replaces_oldest", 3, 3, 3, "d1", false},
      {"room_left", 7, 2, 3, "d0", false},
      {"keep_none_none_present", 0, 0, 0, nullptr, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // One object store serves all the cases, so the records of the case before are removed first.
    for (auto &s : bed.instances(MDMOID_AZO_DAILY_COUNTERS))
      bed.deleteInstance(MDMOID_AZO_DAILY_COUNTERS, s);
    for (int d = 0; d < c.present; d++)
      addRecord(MDMOID_AZO_DAILY_COUNTERS, "d" + std::to_string(d));
    VitalsdState st;
    st.numberOfDailyCounters = c.keep;
    // The store function returns nothing, so the logged error is what shows that the lookup
    // failed.
    testing::internal::CaptureStderr();
    azoVitalsdStoreDailyCounters(&st);
    std::string err = testing::internal::GetCapturedStderr();
    auto s = stamps(MDMOID_AZO_DAILY_COUNTERS);
    EXPECT_EQ(s.size(), c.after);
    if (c.oldest) {
      EXPECT_EQ(s.front(), c.oldest);
    }
    EXPECT_EQ(err.find("Failed to get  MDMOID_AZO_DAILY_COUNTERS object, returing ,  ret=") != std::string::npos,
              c.lookupFailed)
        << err;
  }
}

TEST_F(Records, DailyAveragesLeaveOutHoursWithoutWan)
{
  using F = std::vector<std::pair<std::string, std::string>>;
  struct {
    const char *name;
    std::vector<F> hours;
    const char *cpu, *maxUp, *maxDown, *bearerUp, *bearerDown, *type;
  } cases[] = {
      {"wan_down_hour_left_out",
       {{{"CPUUtilization", "2"},
         {"WanLinkType", "DSL"},
         {"MaxUpstream", "1000"},
         {"MaxDownStream", "2000"},
         {"bearerUpstream", "800"},
         {"bearerDownstream", "1600"}},
        {{"CPUUtilization", "5"},
         {"WanLinkType", "DSL"},
         {"MaxUpstream", "3000"},
         {"MaxDownStream", "4000"},
         {"bearerUpstream", "2400"},
         {"bearerDownstream", "3200"}},
        {{"CPUUtilization", "9"}, {"WanLinkType", "NONE"}}},
       "3",
       "2000",
       "3000",
       "1600",
       "2400",
       "DSL"},
      {"both_link_types",
       {{{"CPUUtilization", "1"},
         {"WanLinkType", "WANOE"},
         {"MaxUpstream", "10"},
         {"MaxDownStream", "10"},
         {"bearerUpstream", "10"},
         {"bearerDownstream", "10"}},
        {{"CPUUtilization", "1"}, {"WanLinkType", "DSL"}, {"MaxUpstream", "20"}, {"MaxDownStream", "1"}}},
       "1",
       "10",
       "10",
       "10",
       "10",
       "DSL/WANOE"},
      // No hour with all four rates: nothing to divide by, the averages are 0.
      {"no_hour_with_all_rates", {{{"CPUUtilization", "4"}, {"WanLinkType", "NONE"}}}, "0", "0", "0", "0", "0", ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    for (auto &s : bed.instances(MDMOID_AZO_HOURLY_COUNTERS))
      bed.deleteInstance(MDMOID_AZO_HOURLY_COUNTERS, s);
    for (auto &h : c.hours)
      addRecord(MDMOID_AZO_HOURLY_COUNTERS, "h", h);
    VitalsdState st;
    st.numberOfDailyCounters = 7;
    collectVitalsdCounters(&st.counters);
    azoVitalsdStoreDailyCounters(&st);
    EXPECT_EQ(last(MDMOID_AZO_DAILY_COUNTERS, "CPUUtilization"), c.cpu);
    EXPECT_EQ(last(MDMOID_AZO_DAILY_COUNTERS, "MaxUpstream"), c.maxUp);
    EXPECT_EQ(last(MDMOID_AZO_DAILY_COUNTERS, "MaxDownStream"), c.maxDown);
    EXPECT_EQ(last(MDMOID_AZO_DAILY_COUNTERS, "bearerUpstream"), c.bearerUp);
    EXPECT_EQ(last(MDMOID_AZO_DAILY_COUNTERS, "bearerDownstream"), c.bearerDown);
    EXPECT_EQ(last(MDMOID_AZO_DAILY_COUNTERS, "WanLinkType"), c.type);
    // The other figures are the day's last snapshot.
    EXPECT_EQ(last(MDMOID_AZO_DAILY_COUNTERS, "TotalMemory"), "254312");
    EXPECT_EQ(last(MDMOID_AZO_DAILY_COUNTERS, "WifiRxPkt"), "4100");
  }
}

TEST_F(Records, LoweringTheNumberToKeepDeletesTheOldestAtOnce)
{
  for (int d = 0; d < 7; d++)
    addRecord(MDMOID_AZO_DAILY_COUNTERS, "d" + std::to_string(d));
  ASSERT_EQ(bed.setField(MDMOID_AZO_VITALSD_CFG, top, "numberOfDailyCounters", "2"), ORVRET_SUCCESS);
  VitalsdState st;
  // The state starts with the old number, as a running daemon would hold it before the change is
  // announced.
  st.numberOfDailyCounters = 7;
  updateConfigChange(&st);
  EXPECT_EQ(st.numberOfDailyCounters, 2u);
  // 7 records less 2 to keep makes 5 deletes, d0 to d4, leaving the newest two in order.
  EXPECT_EQ(stamps(MDMOID_AZO_DAILY_COUNTERS), (std::vector<std::string>{"d5", "d6"}));
  // Raising it again deletes nothing.
  ASSERT_EQ(bed.setField(MDMOID_AZO_VITALSD_CFG, top, "numberOfDailyCounters", "5"), ORVRET_SUCCESS);
  // The limit is now 5 with 2 records present, so the function returns before it works out a
  // surplus.
  updateConfigChange(&st);
  EXPECT_EQ(stamps(MDMOID_AZO_DAILY_COUNTERS).size(), 2u);
}

TEST_F(Records, ClockSetBackReanchorsTheHour)
{
  VitalsdState st;
  // This test needs only the state: the clock is passed in as a number, so no time has to pass.
  st.lastCollection = 10000;
  EXPECT_EQ(vitalsdSecondsToNextCollection(&st, 10000), 3600u);
  // 3599 s have elapsed, so one second is left.
  EXPECT_EQ(vitalsdSecondsToNextCollection(&st, 13599), 1u);
  // 10000 s have elapsed, well past the hour; the result is 0 rather than a wrapped difference.
  EXPECT_EQ(vitalsdSecondsToNextCollection(&st, 20000), 0u);
  // Back past the last collection: a whole hour from now, neither 0 (a spin) nor the old gap.
  EXPECT_EQ(vitalsdSecondsToNextCollection(&st, 2000), 3600u);
  // The anchor itself must move; otherwise the next call would find the clock behind it again and
  // begin another full hour.
  EXPECT_EQ(st.lastCollection, 2000u);
}

}  // namespace
