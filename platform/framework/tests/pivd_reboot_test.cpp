// The reboot hook runs once per reboot, after every application has ended and before any starts.
#include "testbed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace orvtest;

namespace {

// The test's own entity on the bed; the reboot request goes out through its handle.
constexpr UINT32 kProbe = EID_TOOL_FIRST + 62;

// Searches from the end of the log, so after the reboot it gives the new pid; 0 means no start was
// logged yet.
pid_t lastStarted(const TestBed &bed, const std::string &name, UINT32 eid)
{
  std::string head = "started " + name + " (entity " + std::to_string(eid) + "), pid ";
  std::string log = bed.pivdLog();
  size_t at = log.rfind(head);
  return at == std::string::npos ? 0 : atoi(log.c_str() + at + head.size());
}

TEST(PivdRebootHookTest, RunsOnceBetweenTheStopAndTheStart)
{
  TestBed bed("", "6079 rebooted boot /bin/sleep 300\n");
  std::string hook = bed.root() + "/reboot-hook", pidFile = bed.root() + "/app.pid", out = bed.root() + "/hook.out";
  // What the hook sees: its root, and whether the application is still there.
  ASSERT_TRUE(writeFile(hook, "#!/bin/sh\nif kill -0 \"$(cat \"$ORV_ROOT/app.pid\")\" 2>/dev/null; then s=running; "
                              "else s=ended; fi\necho \"$ORV_ROOT $s\" >>\"$ORV_ROOT/hook.out\"\n"));
  ASSERT_EQ(chmod(hook.c_str(), 0755), 0);
  bed.setPivdEnv({"PIVD_REBOOT_HOOK=" + hook});
  ASSERT_TRUE(bed.start(1)) << bed.pivdLog();
  ASSERT_TRUE(bed.waitForPivdLog("started rebooted"));
  pid_t first = lastStarted(bed, "rebooted", 6079);
  ASSERT_GT(first, 0);
  // Must be written before the reboot: kill -0 also fails on an empty pid, and the hook would then
  // report "ended" for an application that still runs.
  ASSERT_TRUE(writeFile(pidFile, std::to_string(first)));
  auto a = bed.entity(kProbe);
  ASSERT_TRUE(a);
  EXPECT_EQ(orvUtil_sendRequestRebootMsg(a->handle()), ORVRET_SUCCESS);
  ASSERT_TRUE(bed.waitForPivdLog("reboot: starting the applications on the saved configuration", 10000))
      << bed.pivdLog();
  // The line waited for above may come before the new process is logged, so its pid is polled for.
  ASSERT_TRUE(eventually([&] { return lastStarted(bed, "rebooted", 6079) != first; })) << bed.pivdLog();
  std::string log = bed.pivdLog();
  size_t ended = log.find("reboot: hook " + hook + " ended with status 0");
  ASSERT_NE(ended, std::string::npos) << log;
  // A missing line gives npos, the largest size_t, so this check fails instead of passing.
  EXPECT_LT(log.find("rebooted (pid " + std::to_string(first) + ") was killed by signal 15"), ended) << log;
  EXPECT_LT(ended, log.find("reboot: starting the applications")) << log;
  // The hook appends, so a second run would leave a second line and break this exact match.
  EXPECT_EQ(readFile(out), bed.root() + " ended\n");
}

}  // namespace
