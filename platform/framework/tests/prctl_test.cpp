// Programs run with an argument vector: no shell, root-prefixed absolute tools.
#include "orv_prctl.h"
#include "process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

using namespace orvtest;

TEST(RunArgv, ArgumentsReachTheProgramAsTheyAreAndStatusesComeBack)
{
  TempDir dir;
  std::string out = dir.file("out");
  // A shell would run the second command; the program must see one literal argument.
  const char *echo[] = {"printf", "%s|", "a; touch pwned", "$(id)", nullptr};
  EXPECT_EQ(prctl_runCommandBlocking(echo, out.c_str()), 0);
  EXPECT_EQ(readFile(out), "a; touch pwned|$(id)|");
  const char *fail[] = {"sh", "-c", "exit 3", nullptr};
  EXPECT_EQ(prctl_runCommandBlocking(fail, nullptr), 3);
  const char *killed[] = {"sh", "-c", "kill -9 $$", nullptr};
  EXPECT_EQ(prctl_runCommandBlocking(killed, nullptr), 128 + 9);
  const char *missing[] = {"no-such-program-here", nullptr};
  EXPECT_EQ(prctl_runCommandBlocking(missing, nullptr), -1);
  const char *empty[] = {nullptr};
  EXPECT_EQ(prctl_runCommandBlocking(empty, nullptr), -1);
}

TEST(RunArgv, AnAbsoluteToolIsTakenUnderTheRootWhenItIsThere)
{
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(dir.file("bin/true"), "#!/bin/sh\necho rooted\n"));
  ASSERT_EQ(chmod(dir.file("bin/true").c_str(), 0755), 0);
  setenv("ORV_ROOT", dir.path().c_str(), 1);
  std::string out = dir.file("out");
  const char *tool[] = {"/bin/true", nullptr};
  EXPECT_EQ(prctl_runCommandBlocking(tool, out.c_str()), 0);
  EXPECT_EQ(readFile(out), "rooted\n");
  // Not under the root: the system's own.
  const char *sys[] = {"/bin/echo", "system", nullptr};
  EXPECT_EQ(prctl_runCommandBlocking(sys, out.c_str()), 0);
  EXPECT_EQ(readFile(out), "system\n");
  unsetenv("ORV_ROOT");
}
