// Boot applications that die on their own come back after a back-off; what pivd stops does not.
#include "testbed.h"

#include <gtest/gtest.h>
#include <signal.h>

using namespace orvtest;

namespace {

// The entity the tests open for themselves to put requests to pivd.
constexpr UINT32 kProbe = EID_TOOL_FIRST + 61;

// The pid of the last "started NAME (entity E), pid P" line, or 0.
pid_t lastStarted(const TestBed &bed, const std::string &name, UINT32 eid)
{
  std::string head = "started " + name + " (entity " + std::to_string(eid) + "), pid ";
  std::string log = bed.pivdLog();
  // The last match counts, because each restart adds another line with the same name and entity
  // but a new pid.
  size_t at = log.rfind(head);
  return at == std::string::npos ? 0 : atoi(log.c_str() + at + head.size());
}

// pivd has handled everything before this: a round trip through its loop.
void roundTrip(Entity &a) { ASSERT_EQ(a.request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, kProbe), ORVRET_SUCCESS); }

// Kills the application three times, each time the process started last, and follows the delay
// from the base of 40 ms through 80 to 160. Three deaths stay below the five at which pivd gives
// up.
TEST(PivdRestartTest, AKilledBootApplicationComesBackWithABackOffThatDoubles)
{
  TestBed bed("", "6071 sleeper boot /bin/sleep 300\n");
  bed.setPivdEnv({"PIVD_RESTART_BASE_MS=40"});
  ASSERT_TRUE(bed.start(1)) << bed.pivdLog();
  ASSERT_TRUE(bed.waitForPivdLog("started sleeper"));
  // The cursor moves past each match, so the death, the announced delay and the new start must
  // show up in that order in every round, and a start from an earlier round cannot stand in for a
  // later one.
  LogCursor log = bed.pivdCursor();
  pid_t pid = lastStarted(bed, "sleeper", 6071);
  ASSERT_GT(pid, 0);
  for (unsigned delay : {40u, 80u, 160u}) {
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(log.waitFor("sleeper (pid " + std::to_string(pid) + ") was killed by signal 9")) << bed.pivdLog();
    ASSERT_TRUE(log.waitFor("restarting sleeper in " + std::to_string(delay) + " ms")) << bed.pivdLog();
    ASSERT_TRUE(log.waitFor("started sleeper (entity 6071), pid ")) << bed.pivdLog();
    pid_t again = 0;
    // The helper reads the whole log again, so it is polled until it gives a pid other than the
    // killed one; the lambda leaves that pid in again for the next round.
    ASSERT_TRUE(eventually([&] { return (again = lastStarted(bed, "sleeper", 6071)) != pid; }));
    EXPECT_TRUE(processRunning(again));
    pid = again;
  }
  auto a = bed.entity(kProbe);
  ASSERT_TRUE(a);
  // The request word holds the pid in the upper 16 bits and the entity id in the lower ones: pid
  // 1234 with entity 6071 gives 0x04D217B7. It asks about this one process, not just the
  // application.
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, ((UINT32)pid << 16) | 6071), ORVRET_SUCCESS);
}

// With a base of 10 ms the first four deaths are followed by delays of 10, 20, 40 and 80 ms, and
// the fifth by giving up. That makes five starts, five ends and four restarts for each
// application.
TEST(PivdRestartTest, AnApplicationThatKeepsDyingIsGivenUpAfterFiveDeaths)
{
  // Exit status 0 with nothing left in the background is a death too.
  struct Case {
    const char *name;
    const char *status;
  } cases[] = {{"failer", "exited with status 1"}, {"truer", "exited with status 0"}};
  TestBed bed("", "6072 failer boot /bin/false\n6073 truer boot /bin/true\n6074 multier multi /bin/false\n");
  bed.setPivdEnv({"PIVD_RESTART_BASE_MS=10"});
  ASSERT_TRUE(bed.start(1)) << bed.pivdLog();
  for (const Case &c : cases) {
    std::string gaveUp = std::string("giving up on ") + c.name + ": it died 5 times in 120 s";
    ASSERT_TRUE(bed.waitForPivdLog(gaveUp)) << bed.pivdLog();
  }
  auto a = bed.entity(kProbe);
  ASSERT_TRUE(a);
  // Longer than the next back-off would have been: still nothing new.
  eventually([] { return false; }, 400);
  // The next delay would have been 160 ms, within the 400 ms just waited. The log is read only
  // after the round trip, so the counts below take in what pivd did until then.
  roundTrip(*a);
  std::string log = bed.pivdLog();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(occurrences(log, std::string("started ") + c.name + " (entity"), 5u) << log;
    // The application's name is not in this pattern; the counts stay apart only because the two
    // cases end with different statuses.
    EXPECT_EQ(occurrences(log, std::string(") ") + c.status), 5u) << log;
    EXPECT_EQ(occurrences(log, std::string("restarting ") + c.name + " in "), 4u) << log;
    for (const char *d : {" in 10 ms", " in 20 ms", " in 40 ms", " in 80 ms"})
      EXPECT_NE(log.find(std::string("restarting ") + c.name + d), std::string::npos) << d;
  }
  // Started on request, a multi application is not brought back.
  OrvRet pid = a->request(EID_PIVD, ORV_MSG_START_APP, 6074);  // the reply carries the pid
  ASSERT_GT((int)pid, 0);
  ASSERT_TRUE(bed.waitForPivdLog("multier (pid " + std::to_string((int)pid) + ") exited")) << bed.pivdLog();
  // The exit line can be seen while pivd is still dealing with the death; after the round trip a
  // count of 0 means that no restart was announced.
  roundTrip(*a);
  EXPECT_EQ(occurrences(bed.pivdLog(), "restarting multier"), 0u) << bed.pivdLog();
}

// Three ways to be stopped: on request while running, on request while a restart is pending, and
// by a reboot. The reboot starts all three again, even those stopped on request.
TEST(PivdRestartTest, WhatPivdStopsIsNotRestarted)
{
  // A long back-off: the restart of the killed one is still pending when it is stopped.
  TestBed bed("", "6075 stopped boot /bin/sleep 300\n6076 crasher boot /bin/sleep 300\n6077 rebooted boot /bin/sleep "
                  "300\n");
  bed.setPivdEnv({"PIVD_RESTART_BASE_MS=60000"});
  ASSERT_TRUE(bed.start(1)) << bed.pivdLog();
  ASSERT_TRUE(bed.waitForPivdLog("started rebooted"));
  auto a = bed.entity(kProbe);
  ASSERT_TRUE(a);

  pid_t stopped = lastStarted(bed, "stopped", 6075);
  ASSERT_EQ(a->request(EID_PIVD, ORV_MSG_STOP_APP, 6075), ORVRET_SUCCESS);
  ASSERT_TRUE(bed.waitForPivdLog("stopped (pid " + std::to_string(stopped) + ") was killed by signal 15"));
  roundTrip(*a);

  pid_t crasher = lastStarted(bed, "crasher", 6076);
  // This signal comes from the test and not from pivd, so pivd takes it as a death and plans a
  // restart.
  ASSERT_EQ(kill(crasher, SIGKILL), 0);
  ASSERT_TRUE(bed.waitForPivdLog("restarting crasher in 60000 ms")) << bed.pivdLog();
  ASSERT_EQ(a->request(EID_PIVD, ORV_MSG_STOP_APP, 6076), ORVRET_SUCCESS);
  // No process is left to stop here; the request has to call off the pending restart and still
  // succeed.
  ASSERT_TRUE(bed.waitForPivdLog("crasher will not be restarted: stopped at the request of")) << bed.pivdLog();

  pid_t rebooted = lastStarted(bed, "rebooted", 6077);
  EXPECT_EQ(orvUtil_sendRequestRebootMsg(a->handle()), ORVRET_SUCCESS);
  ASSERT_TRUE(bed.waitForPivdLog("reboot: starting the applications on the saved configuration", 10000));
  EXPECT_TRUE(bed.waitForPivdLog("rebooted (pid " + std::to_string(rebooted) + ") was killed by signal 15"));
  roundTrip(*a);
  std::string log = bed.pivdLog();
  EXPECT_EQ(occurrences(log, "restarting stopped"), 0u) << log;
  EXPECT_EQ(occurrences(log, "restarting rebooted"), 0u) << log;
  // The one announced before the stop request; its minute had not run out, so crasher's second
  // start below is the reboot's.
  EXPECT_EQ(occurrences(log, "restarting crasher"), 1u) << log;
  // Once at boot, once by the reboot.
  for (const char *name : {"stopped", "crasher", "rebooted"})
    EXPECT_EQ(occurrences(log, std::string("started ") + name + " (entity"), 2u) << name << "\n" << log;
}

// The launched process forks and ends at once, while its child writes its own pid to the file and
// sleeps on. pivd has to follow the child, and only the child's death may lead to a restart.
TEST(PivdRestartTest, ADaemonInTheBackgroundIsRestartedOnlyWhenItIsGone)
{
  TempDir tmp("orvrestart");
  std::string pidFile = tmp.file("pid");
  TestBed bed("", "6078 detacher boot orv_testpeer detach " + pidFile + "\n");
  bed.setPivdEnv({"PIVD_RESTART_BASE_MS=20"});
  ASSERT_TRUE(bed.start(1)) << bed.pivdLog();
  // atoi gives 0 for empty text, so this waits until the daemon has really written its pid.
  ASSERT_TRUE(eventually([&] { return atoi(readFile(pidFile).c_str()) > 0; })) << bed.pivdLog();
  pid_t daemon = atoi(readFile(pidFile).c_str());
  ASSERT_TRUE(bed.waitForPivdLog("went into the background as pid " + std::to_string(daemon))) << bed.pivdLog();
  auto a = bed.entity(kProbe);
  ASSERT_TRUE(a);
  // Longer than the back-off: the launcher's end brought nothing back.
  eventually([] { return false; }, 200);
  roundTrip(*a);
  EXPECT_EQ(occurrences(bed.pivdLog(), "restarting detacher"), 0u) << bed.pivdLog();
  EXPECT_EQ(occurrences(bed.pivdLog(), "started detacher"), 1u) << bed.pivdLog();
  EXPECT_TRUE(processRunning(daemon));

  LogCursor log = bed.pivdCursor();
  // Removed before the kill, so that the later wait cannot read the old daemon's pid. After the
  // kill it would be too late: a new daemon may be up in 20 ms, and its file would be the one
  // deleted.
  ASSERT_EQ(unlink(pidFile.c_str()), 0);
  ASSERT_EQ(kill(daemon, SIGKILL), 0);
  ASSERT_TRUE(log.waitFor("detacher (pid " + std::to_string(daemon) + ") was killed by signal 9")) << bed.pivdLog();
  // The base delay without doubling: the launcher's own end was not counted as a death.
  ASSERT_TRUE(log.waitFor("restarting detacher in 20 ms")) << bed.pivdLog();
  ASSERT_TRUE(log.waitFor("started detacher")) << bed.pivdLog();
  ASSERT_TRUE(eventually([&] { return atoi(readFile(pidFile).c_str()) > 0; })) << bed.pivdLog();
  pid_t again = atoi(readFile(pidFile).c_str());
  EXPECT_NE(again, daemon);
  EXPECT_TRUE(log.waitFor("went into the background as pid " + std::to_string(again))) << bed.pivdLog();
  // pivd must know the new daemon under its own pid, not that of the launcher, which has ended.
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, ((UINT32)again << 16) | 6078), ORVRET_SUCCESS);
}

}  // namespace
