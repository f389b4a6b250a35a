// Applications that go into the background, and what happens to applications when pivd dies.
#include "testbed.h"

#include <gtest/gtest.h>
#include <signal.h>

using namespace orvtest;

namespace {

constexpr UINT32 kDetacher = 6061, kProbe = EID_TOOL_FIRST + 60;

bool alive(pid_t pid)
{
  // A zombie is not running: look at its state too.
  std::string st = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t p = st.rfind(')');
  return kill(pid, 0) == 0 && p != std::string::npos && p + 2 < st.size() && st[p + 2] != 'Z';
}

size_t count(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    n++;
  return n;
}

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
  EXPECT_EQ(count(bed.pivdLog(), "started detacher"), 1u) << bed.pivdLog();
  // Stopped on request like any other.
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_STOP_APP, kDetacher), ORVRET_SUCCESS);
  EXPECT_TRUE(eventually([&] { return !alive(daemon); }));
  EXPECT_TRUE(eventually([&] { return a->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, kDetacher) == ORVRET_OBJECT_NOT_FOUND; }));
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
  ASSERT_TRUE(alive(sleeper) && alive(daemon));
  bed.crash();
  // The next pivd stops what the first left, the one it started and the one that went into the
  // background, before it starts its own: never two copies side by side.
  ASSERT_TRUE(bed.start(1)) << bed.pivdLog();
  EXPECT_TRUE(eventually([&] { return !alive(sleeper); })) << "the old sleeper still runs";
  EXPECT_TRUE(eventually([&] { return !alive(daemon); })) << "the old detacher still runs";
  EXPECT_TRUE(bed.waitForPivdLog("left running by an earlier pivd"));
  std::string now = bed.pivdLog();
  EXPECT_LT(now.find("left running by an earlier pivd"), now.find("started sleeper")) << now;
}

}  // namespace
