// Logging: repeated lines limited per call site, and a destination changed under writers.
#include "orv_log.h"
#include "orv_tms.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

std::atomic<UINT64> g_fakeMs{1000000};
void fakeClock(OrvTimestamp *t)
{
  UINT64 ms = g_fakeMs.load();
  t->sec = (UINT32)(ms / 1000);
  t->nsec = (UINT32)(ms % 1000) * 1000000u;
}

size_t countOf(const std::string &text, const std::string &needle)
{
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
    n++;
  return n;
}

class LogTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    orvLog_initWithName(EID_INVALID, "logtest");
    orvLog_setLevel(LOG_LEVEL_DEBUG);
    orvTms_setClock(fakeClock);
  }
  void TearDown() override
  {
    orvLog_cleanup();
    orvLog_setRateLimit(ORV_LOG_DEFAULT_BURST, ORV_LOG_DEFAULT_INTERVAL_MS);
    orvTms_setClock(nullptr);
  }
};

void floodA(int n)
{
  for (int i = 0; i < n; i++)
    orvLog_error("refused message %d", i);
}
void lineB() { orvLog_notice("another line"); }

TEST_F(LogTest, RepeatedLinesOfOneSiteAreLimitedAndCounted)
{
  orvLog_setRateLimit(3, 1000);
  testing::internal::CaptureStderr();
  floodA(10);
  lineB();  // a site of its own: not held back by the flood
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(out, "refused message"), 3u) << out;
  EXPECT_NE(out.find("refused message 2\n"), std::string::npos) << out;
  EXPECT_EQ(countOf(out, "another line"), 1u) << out;
  EXPECT_EQ(countOf(out, "suppressed"), 0u) << out;

  // The window is over: the next line of any site reports what was held back, from the
  // flooding site's own function and line, at its level.
  g_fakeMs += 1000;
  testing::internal::CaptureStderr();
  lineB();
  out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("logtest:error:floodA:"), std::string::npos) << out;
  EXPECT_NE(out.find(":suppressed 7 repeated lines\n"), std::string::npos) << out;
  EXPECT_EQ(countOf(out, "suppressed"), 1u) << out;

  // A new window admits the site again; what is still held back at the end is reported then.
  testing::internal::CaptureStderr();
  floodA(5);
  orvLog_cleanup();
  out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(out, "refused message"), 3u) << out;
  EXPECT_NE(out.find(":suppressed 2 repeated lines\n"), std::string::npos) << out;

  // Off.
  orvLog_setRateLimit(0, 0);
  testing::internal::CaptureStderr();
  floodA(200);
  out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(out, "refused message"), 200u);
}

TEST_F(LogTest, ManySitesEachKeepTheirOwnWindow)
{
  orvLog_setRateLimit(2, 1000);
  testing::internal::CaptureStderr();
  // More sites than the limiter keeps: every site still gets its first lines out.
  for (int line = 1; line <= 200; line++) {
    log_log(LOG_LEVEL_NOTICE, "site", line, "first");
    log_log(LOG_LEVEL_NOTICE, "site", line, "second");
  }
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(out, "first\n"), 200u);
  EXPECT_EQ(countOf(out, "second\n"), 200u);
}

// One thread moves the log between the file and standard error while others write and the
// program opens files of its own: a line never lands in a descriptor the log closed and the
// program reused, and every line in the log file is whole.
TEST_F(LogTest, DestinationChangedWhileOtherThreadsWrite)
{
  orvLog_setRateLimit(0, 0);
  char dir[] = "/tmp/orvlogtest.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string root = dir;
  ASSERT_EQ(system(("mkdir -p " + root + "/var/log").c_str()), 0);
  setenv("ORV_ROOT", dir, 1);
  std::string data = root + "/data.bin";

  testing::internal::CaptureStderr();
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; t++)
    writers.emplace_back([&, t] {
      for (int i = 0; !stop; i++)
        log_log(LOG_LEVEL_NOTICE, "writer", t, "line %d of writer %d end", i, t);
    });
  std::vector<std::thread> program;
  for (int t = 0; t < 3; t++)
    program.emplace_back([&] {
      while (!stop) {
        int fd = open(data.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0)
          close(fd);
      }
    });
  for (int i = 0; i < 20000; i++) {
    EXPECT_EQ(orvLog_setDestination(LOG_DEST_TELNET), ORVRET_SUCCESS);
    EXPECT_EQ(orvLog_setDestination(LOG_DEST_STDERR), ORVRET_SUCCESS);
  }
  stop = true;
  for (auto &w : writers)
    w.join();
  for (auto &p : program)
    p.join();
  testing::internal::GetCapturedStderr();
  unsetenv("ORV_ROOT");

  std::ifstream in(data);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str().size(), 0u) << "log lines written into the program's own file: " << got.str().substr(0, 200);
  std::ifstream logFile(root + "/var/log/orv.log");
  std::string line;
  size_t lines = 0;
  while (std::getline(logFile, line)) {
    lines++;
    EXPECT_EQ(line.rfind("logtest:notice:writer:", 0), 0u) << line;
    EXPECT_GE(line.size(), 4u);
    EXPECT_EQ(line.substr(line.size() - 4), " end") << line;
  }
  EXPECT_GT(lines, 0u);
  system(("rm -rf " + root).c_str());
}

}  // namespace
