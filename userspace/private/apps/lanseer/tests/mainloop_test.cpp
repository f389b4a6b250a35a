// The main loop's waits and refreshes, on a clock and a select of the test's own: the wait
// carries over from one select to the next, and a steady flow of messages does not make the
// refresh run more often than once a minute.
#include "lanseer_bed.h"

using namespace lanseertest;

namespace {

long gNow = 0;
void testClock(struct timeval *tv)
{
  tv->tv_sec = gNow;
  tv->tv_usec = 0;
}

std::vector<long> gWaits;
// An idle bus: every select runs out, as Linux leaves it (nothing of the wait left).
int idleSelect(int, fd_set *r, fd_set *, fd_set *, struct timeval *tv)
{
  gWaits.push_back(tv->tv_sec);
  gNow += tv->tv_sec;
  tv->tv_sec = 0;
  tv->tv_usec = 0;
  FD_ZERO(r);
  return 0;
}
// A message every second.
int busySelect(int fd, fd_set *r, fd_set *, fd_set *, struct timeval *tv)
{
  gWaits.push_back(tv->tv_sec);
  gNow += 1;
  if (tv->tv_sec > 0)
    tv->tv_sec -= 1;
  FD_ZERO(r);
  FD_SET(fd, r);
  return 1;
}

std::vector<long> refreshTimes(const std::string &log)
{
  std::vector<long> t;
  for (const auto &line : logTexts(log)) {
    if (line.rfind("Starting lsnet Processing, time=", 0) == 0)
      t.push_back(atol(line.c_str() + strlen("Starting lsnet Processing, time=")));
  }
  return t;
}

class MainLoop : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(bed.start());
    orvLog_initWithName(EID_LANSEER, "lanseer");
    orvLog_setLevel(LOG_LEVEL_NOTICE);
    useFakeTools(true);
    gLanseerSeams.clock = testClock;
    gNow = 100000;
    gWaits.clear();
    clearDevices();
  }
  void TearDown() override
  {
    gLanseerSeams.select = select;
    useRealClock();
    useFakeTools(false);
    msgHandle = nullptr;
  }
  orvtest::TestBed bed;
};

TEST_F(MainLoop, IdleWaitsDoubleUpToTheRefresh)
{
  gLanseerSeams.select = idleSelect;
  ::testing::internal::CaptureStderr();
  azo_lanseerMainLoop(0, 10);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(gWaits, (std::vector<long>{60, 0, 1, 1, 2, 4, 8, 16, 32, 0}));
  EXPECT_EQ(refreshTimes(log), (std::vector<long>{100060, 100124}));
  EXPECT_TRUE(hasText(log, "lsnet took 0 seconds to refresh connected devices")) << log;
}

TEST_F(MainLoop, SteadyMessagesDoNotHurryTheRefresh)
{
  auto self = bed.entity(EID_LANSEER);
  auto peer = bed.entity(EID_TOOL_FIRST + 20);
  ASSERT_TRUE(self && peer);
  const int n = 150;
  for (int i = 0; i < n; i++)
    ASSERT_EQ(peer->sendEvent(ORV_MSG_WLAN_ASSOC, 0, nullptr, 0, EID_LANSEER), ORVRET_SUCCESS);
  msgHandle = self->handle();
  int fd = -1;
  orvMsg_getEventHandle(msgHandle, &fd);
  gLanseerSeams.select = busySelect;
  ::testing::internal::CaptureStderr();
  azo_lanseerMainLoop(fd, n);
  std::string log = ::testing::internal::GetCapturedStderr();
  auto t = refreshTimes(log);
  ASSERT_EQ(t.size(), 2u) << log.substr(0, 2000);
  EXPECT_EQ(t[0], 100060);
  EXPECT_EQ(t[1], 100120);
}

}  // namespace
