// A tool's whole report and its raw status, for callers that tell an exit from a signal.
#include "orv_prctl.h"
#include "process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace orvtest;

TEST(RunArgvWaitStatus, ReportAndStatusComeBackAsTheyAre)
{
  TempDir dir;
  std::string out = dir.file("out");
  int st = -1;
  // Both streams in the one file; the arguments stay literal.
  const char *both[] = {"sh", "-c", "echo out; echo err >&2; exit 3", "x;y", nullptr};
  ASSERT_EQ(prctl_runCommandBlockingWaitStatus(both, out.c_str(), &st), 0);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);
  EXPECT_EQ(readFile(out), "out\nerr\n");
  const char *killed[] = {"sh", "-c", "kill -9 $$", nullptr};
  ASSERT_EQ(prctl_runCommandBlockingWaitStatus(killed, out.c_str(), &st), 0);
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), 9);
  // A missing program ran as far as a shell would have: status 127, and the file rewritten.
  const char *missing[] = {"no-such-program-here", nullptr};
  ASSERT_EQ(prctl_runCommandBlockingWaitStatus(missing, out.c_str(), &st), 0);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 127);
  EXPECT_NE(readFile(out), "");
  // The caller's ignored SIGPIPE is not the tool's.
  signal(SIGPIPE, SIG_IGN);
  const char *pipe[] = {"sh", "-c", "yes | head -c 1 >/dev/null; kill -0 $$", nullptr};
  ASSERT_EQ(prctl_runCommandBlockingWaitStatus(pipe, nullptr, &st), 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  signal(SIGPIPE, SIG_DFL);
  const char *empty[] = {nullptr};
  EXPECT_EQ(prctl_runCommandBlockingWaitStatus(empty, nullptr, &st), -1);
}

TEST(RunArgvWaitStatus, ALinkPlantedAtTheResultFileIsNotFollowed)
{
  TempDir dir;
  std::string victim = dir.file("victim"), out = dir.file("out");
  ASSERT_TRUE(writeFile(victim, "keep\n"));
  ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
  int st = -1;
  const char *echo[] = {"echo", "overwritten", nullptr};
  EXPECT_EQ(prctl_runCommandBlockingWaitStatus(echo, out.c_str(), &st), -1);
  EXPECT_EQ(readFile(victim), "keep\n");
  const char *missing[] = {"no-such-program-here", nullptr};
  EXPECT_EQ(prctl_runCommandBlockingWaitStatus(missing, out.c_str(), &st), -1);
  EXPECT_EQ(readFile(victim), "keep\n");
}
