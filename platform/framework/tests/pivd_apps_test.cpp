// Applications that go into the background, and what happens to applications when pivd dies.
#include "testbed.h"

#include <gtest/gtest.h>
#include <signal.h>

using namespace orvtest;

namespace {

constexpr UINT32 kDetacher = 6061, kProbe = EID_TOOL_FIRST + 60;

TEST(PivdAppsTest, ADaemonThatGoesIntoTheBackgroundIsTrackedAndNeverStartedTwice)
{
  TempDir tmp("orvtrack");
  std::string pidFile = tmp.file("pid");
  TestBed bed("", std::to_string(kDetacher) + " detacher demand orv_testpeer detach " + pidFile + "\n");
  ASSERT_TRUE(bed.start(1)) << bed.pivdLog();
  auto a = bed.entity(kProbe);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->sendEvent((OrvMsgType)0x20005201, 1, nullptr, 0, kDetacher), ORVRET_SUCCESS);  // launched on demand
  ASSERT_TRUE(eventually([&] { return atoi(readFile(pidFile).c_str()) > 0; })) << bed.pivdLog();
  pid_t daemon = atoi(readFile(pidFile).c_str());
  ASSERT_TRUE(bed.waitForPivdLog("went into the background as pid " + std::to_string(daemon))) << bed.pivdLog();
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, kDetacher), ORVRET_SUCCESS);
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, ((UINT32)daemon << 16) | kDetacher), ORVRET_SUCCESS);
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(a->sendEvent((OrvMsgType)0x20005201, 2, nullptr, 0, kDetacher), ORVRET_SUCCESS);
  auto p = bed.run("orvctl", {"apps"});
  ASSERT_EQ(p->wait(10000), 0);
  EXPECT_NE(p->out().find(std::to_string(daemon)), std::string::npos) << p->out();
  EXPECT_NE(p->out().find("detacher"), std::string::npos) << p->out();
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, kProbe), ORVRET_SUCCESS);  // the messages went through pivd
  EXPECT_EQ(occurrences(bed.pivdLog(), "started detacher"), 1u) << bed.pivdLog();
  // Stopped on request like any other.
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_STOP_APP, kDetacher), ORVRET_SUCCESS);
  EXPECT_TRUE(eventually([&] { return !processRunning(daemon); }));
  EXPECT_TRUE(eventually([&] {
    return a->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, kDetacher) == ORVRET_OBJECT_NOT_FOUND;
  }));
}

TEST(PivdAppsTest, ApplicationsDoNotRunOnWhenPivdDies)
{
  TempDir tmp("orvorphan");
  std::string pidFile = tmp.file("pid");
  TestBed bed("", "6062 sleeper boot /bin/sleep 300\n6063 detacher boot orv_testpeer detach " + pidFile + "\n");
  ASSERT_TRUE(bed.start(1)) << bed.pivdLog();
  ASSERT_TRUE(bed.waitForPivdLog("started sleeper"));
  std::string log = bed.pivdLog();
  size_t at = log.find("started sleeper (entity 6062), pid ");
  ASSERT_NE(at, std::string::npos);
  pid_t sleeper = atoi(log.c_str() + at + strlen("started sleeper (entity 6062), pid "));
  ASSERT_TRUE(eventually([&] { return atoi(readFile(pidFile).c_str()) > 0; })) << bed.pivdLog();
  pid_t daemon = atoi(readFile(pidFile).c_str());
  ASSERT_TRUE(processRunning(sleeper) && processRunning(daemon));
  bed.crash();
  // The next pivd stops what the first left, the one it started and the one that went into the
  // background, before it starts its own: never two copies side by side.
  ASSERT_TRUE(bed.start(1)) << bed.pivdLog();
  EXPECT_TRUE(eventually([&] { return !processRunning(sleeper); })) << "the old sleeper still runs";
  EXPECT_TRUE(eventually([&] { return !processRunning(daemon); })) << "the old detacher still runs";
  EXPECT_TRUE(bed.waitForPivdLog("left running by an earlier pivd"));
  std::string now = bed.pivdLog();
  EXPECT_LT(now.find("left running by an earlier pivd"), now.find("started sleeper")) << now;
}

}  // namespace

namespace {

pid_t pidIn(const std::string &file)
{
  pid_t p = 0;
  return eventually([&] { return (p = atoi(readFile(file).c_str())) > 0; }) ? p : 0;
}

std::string killedLine(const std::string &name, pid_t pid)
{
  return name + " (pid " + std::to_string(pid) + ") did not end within 3 s of SIGTERM: killed";
}

TEST(PivdAppsTest, AnApplicationThatIgnoresSigtermIsKilledByNameAtARebootAndAtShutdown)
{
  TempDir tmp("orvstubborn");
  std::string pidFile = tmp.file("pid");
  TestBed bed("", "6064 stubborn boot orv_testpeer stubborn " + pidFile + "\n6065 sleeper boot /bin/sleep 300\n");
  ASSERT_TRUE(bed.start(1)) << bed.pivdLog();
  pid_t first = pidIn(pidFile);
  ASSERT_GT(first, 0) << bed.pivdLog();
  ASSERT_EQ(unlink(pidFile.c_str()), 0);
  auto a = bed.entity(kProbe);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->request(EID_PIVD, ORV_MSG_REBOOT_SYSTEM), ORVRET_SUCCESS);
  ASSERT_TRUE(bed.waitForPivdLog(killedLine("stubborn", first), 15000)) << bed.pivdLog();
  ASSERT_TRUE(bed.waitForPivdLog("reboot: starting the applications on the saved configuration", 10000));
  EXPECT_FALSE(processRunning(first));
  pid_t second = pidIn(pidFile);
  ASSERT_GT(second, 0) << bed.pivdLog();
  a.reset();
  EXPECT_EQ(bed.stop(), 0);
  std::string log = bed.pivdLog();
  EXPECT_NE(log.find(killedLine("stubborn", second)), std::string::npos) << log;
  EXPECT_EQ(occurrences(log, "did not end within"), 2u) << "only the stubborn one is killed\n" << log;
  EXPECT_FALSE(processRunning(second));
}

// At shutdown the bus and the data model stay served until the applications have ended: one
// whose way out takes the lock ends on its own instead of being killed.
TEST(PivdAppsTest, AtShutdownApplicationsStillReachTheDataModelOnTheirWayOut)
{
  TestBed bed("", "6066 tidy boot orv_testpeer tidy 6066\n");
  ASSERT_TRUE(bed.start(2)) << bed.pivdLog();
  ASSERT_TRUE(bed.waitForPivdLog("started tidy (entity 6066), pid ")) << bed.pivdLog();
  std::string log = bed.pivdLog();
  pid_t pid = atoi(log.c_str() + log.find("started tidy (entity 6066), pid ") +
                   strlen("started tidy (entity 6066), pid "));
  ASSERT_TRUE(bed.waitForPivdLog("(entity 6066, pid " + std::to_string(pid) + ") joined the bus")) << bed.pivdLog();
  EXPECT_EQ(bed.stop(), 0);
  log = bed.pivdLog();
  EXPECT_NE(log.find("tidy (pid " + std::to_string(pid) + ") exited with status 0"), std::string::npos) << log;
  EXPECT_EQ(log.find("did not end within"), std::string::npos) << log;
}

}  // namespace
