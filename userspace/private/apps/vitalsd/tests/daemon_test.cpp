// vitalsd as pivd runs it: days of snapshots on a clock the test moves, records on flash.
#include "testbed.h"

#include <gtest/gtest.h>

#include <string>

using namespace orvtest;

namespace {

class Vitalsd : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(bed.start()) << bed.pivdLog();
    ASSERT_EQ(sh("mkdir -p " + bed.path("/proc/net")), 0);
    writeFile(bed.path("/proc/loadavg"), "0.10 0.20 0.30 1/100 999\n");
    writeFile(bed.path("/proc/meminfo"), "MemTotal: 254312 kB\nMemFree: 81220 kB\n");
    clockFile = bed.path("/tmp/clock");
    // Well ahead of the real clock, so that a set-back never goes below zero.
    setClock(100000);
    peer = bed.entity(EID_TOOL_FIRST + 6);
  }
  void setClock(long long offset)
  {
    offsetSecs = offset;
    // Renamed into place: the daemon never reads a half-written file.
    writeFile(clockFile + ".new", std::to_string(offset) + "\n");
    rename((clockFile + ".new").c_str(), clockFile.c_str());
  }
  std::unique_ptr<Process> start()
  {
    auto p = bed.run("vitalsd", {"-m", "0"}, nullptr, {"ORV_TEST_CLOCK=" + clockFile});
    // A reply says the daemon is in its loop.
    bool up = eventually(
        [&] {
          return peer->request(EID_VITALSD, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_ERR, nullptr, 0, 500) == ORVRET_SUCCESS;
        },
        5000);
    EXPECT_TRUE(up) << p->err();
    return p;
  }
  // An hour later; any message wakes the loop, which then sees the hour is up.
  void nextHour()
  {
    setClock(offsetSecs + 3600);
    ASSERT_EQ(peer->request(EID_VITALSD, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_ERR), ORVRET_SUCCESS);
  }
  size_t count(MdmObjectId oid) { return bed.instances(oid).size(); }
  bool allStamped(MdmObjectId oid)
  {
    for (auto &s : bed.instances(oid))
      if (bed.getField(oid, s, "timeStamp").empty())
        return false;
    return true;
  }
  TestBed bed;
  std::string clockFile;
  long long offsetSecs = 0;
  std::unique_ptr<Entity> peer;
  const InstanceIdStack top = EMPTY_INSTANCE_ID_STACK;
};

TEST_F(Vitalsd, TwoDaysOfSnapshotsAndRecordsThatSurviveARestart)
{
  ASSERT_EQ(bed.setField(MDMOID_AZO_VITALSD_CFG, top, "numberOfDailyCounters", "2"), ORVRET_SUCCESS);
  auto d = start();
  // Each store adds the next instance number, so the newest record tells which hour is done.
  auto newest = [&](MdmObjectId oid) {
    auto all = bed.instances(oid);
    return all.empty() ? std::string() : iidText(all.back());
  };
  for (int h = 1; h <= 72; h++) {
    nextHour();
    ASSERT_TRUE(eventually([&] { return newest(MDMOID_AZO_HOURLY_COUNTERS) == std::to_string(h); })) << h << d->err();
    if (h % 24 == 0) {
      ASSERT_TRUE(eventually([&] { return newest(MDMOID_AZO_DAILY_COUNTERS) == std::to_string(h / 24); }))
          << h << d->err();
    }
    EXPECT_EQ(count(MDMOID_AZO_HOURLY_COUNTERS), h < 24 ? (size_t)h : 24u);
  }
  EXPECT_EQ(count(MDMOID_AZO_DAILY_COUNTERS), 2u);
  EXPECT_EQ(bed.getField(MDMOID_AZO_DAILY_COUNTERS, bed.instances(MDMOID_AZO_DAILY_COUNTERS)[0], "TotalMemory"),
            "254312");

  // Down to one daily record when the configuration says so.
  ASSERT_EQ(bed.setField(MDMOID_AZO_VITALSD_CFG, top, "numberOfDailyCounters", "1"), ORVRET_SUCCESS);
  ASSERT_EQ(peer->sendEvent(ORV_MSG_VITALSD_CONFIG_CHANGED, 0, nullptr, 0, EID_VITALSD), ORVRET_SUCCESS);
  ASSERT_TRUE(eventually([&] { return count(MDMOID_AZO_DAILY_COUNTERS) == 1; })) << d->err();

  // pivd goes, the daemon with it; the records come back from flash.
  bed.stop();
  EXPECT_EQ(d->wait(20000), 0);
  ASSERT_TRUE(bed.restart()) << bed.pivdLog();
  EXPECT_EQ(count(MDMOID_AZO_HOURLY_COUNTERS), 24u);
  EXPECT_EQ(count(MDMOID_AZO_DAILY_COUNTERS), 1u);
  EXPECT_TRUE(allStamped(MDMOID_AZO_HOURLY_COUNTERS));
}

TEST_F(Vitalsd, ClockSetBackNeitherSpinsNorStalls)
{
  auto d = start();
  nextHour();
  ASSERT_TRUE(eventually([&] { return count(MDMOID_AZO_HOURLY_COUNTERS) == 1; })) << d->err();
  ASSERT_EQ(peer->request(EID_VITALSD, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_DEBUG), ORVRET_SUCCESS);
  EXPECT_NE(peer->request(EID_VITALSD, ORV_MSG_SET_LOG_DESTINATION, 77), ORVRET_SUCCESS)
      << "an unknown log destination is refused";
  size_t before = d->err().size();
  // Two hours back: nothing is collected, and the loop waits instead of spinning.
  setClock(offsetSecs - 7200);
  ASSERT_EQ(peer->request(EID_VITALSD, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_DEBUG), ORVRET_SUCCESS);
  ASSERT_TRUE(d->waitForOutput("clock went back by")) << d->err();
  sleepMs(200);
  std::string after = d->err().substr(before);
  size_t selects = 0;
  for (size_t p = after.find("Going For Select"); p != std::string::npos; p = after.find("Going For Select", p + 1))
    selects++;
  EXPECT_LE(selects, 4u) << after;
  EXPECT_EQ(count(MDMOID_AZO_HOURLY_COUNTERS), 1u);
  // An hour after the set-back the next record comes.
  nextHour();
  ASSERT_TRUE(eventually([&] { return count(MDMOID_AZO_HOURLY_COUNTERS) == 2; })) << d->err();
}

TEST_F(Vitalsd, KilledInTheMiddleOfAStoreLeavesNoHalfRecord)
{
  // What a store that died between adding and writing its record leaves.
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  ASSERT_EQ(bed.addInstance(MDMOID_AZO_HOURLY_COUNTERS, s), ORVRET_SUCCESS);
  auto d = start();
  EXPECT_EQ(count(MDMOID_AZO_HOURLY_COUNTERS), 0u) << d->err();

  // Kills at every moment of a collection: whatever was cut, the flash holds whole records.
  for (int round = 0; round < 6; round++) {
    nextHour();
    sleepMs(round);
    d->kill(SIGKILL);
    d->wait(20000);
    ASSERT_TRUE(bed.restart()) << bed.pivdLog();
    peer = bed.entity(EID_TOOL_FIRST + 6);
    EXPECT_TRUE(allStamped(MDMOID_AZO_HOURLY_COUNTERS)) << "round " << round;
    d = start();
    EXPECT_TRUE(allStamped(MDMOID_AZO_HOURLY_COUNTERS)) << "round " << round;
  }
  d->kill(SIGTERM);
  EXPECT_EQ(d->wait(20000), 0);
  EXPECT_NE(d->out().find("AzoVitalsd Monitor Received SIGTERM "), std::string::npos);
}

}  // namespace
