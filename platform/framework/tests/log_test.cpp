// Logging: repeated lines limited per call site, and a destination changed under writers.
#include "orv_log.h"
#include "orv_tms.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// What the child of the test below ends with.
enum CancelOutcome { kLogWorks = 0, kNoSetup = 3, kNeverBlocked = 4, kLineLost = 5 };

std::atomic<pid_t> g_writerTid{0};
void *blockedWriter(void *)
{
  g_writerTid = (pid_t)syscall(SYS_gettid);
  orvLog_error("a line that waits for room");
  return nullptr;
}

// Whether thread tid of this process sleeps inside write() (its /proc syscall line starts with
// the call's number).
bool inWrite(pid_t tid)
{
  char path[64], line[64] = "";
  snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", (int)tid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  ssize_t n = read(fd, line, sizeof(line) - 1);
  close(fd);
  return n > 0 && strtol(line, nullptr, 10) == SYS_write && line[0] != 'r';
}

// The child: standard error is a full pipe, so a thread's line blocks in write() with the log's
// mutex held; the thread is cancelled there (as a daemon stops a worker), then another line.
int cancelInsideALine()
{
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0 || fcntl(p[0], F_SETFL, O_NONBLOCK) != 0 || fcntl(p[1], F_SETFL, O_NONBLOCK) != 0)
    return kNoSetup;
  char fill[4096] = {};
  while (write(p[1], fill, sizeof(fill)) > 0) {
  }
  if (fcntl(p[1], F_SETFL, 0) != 0 || dup2(p[1], STDERR_FILENO) < 0)
    return kNoSetup;
  orvLog_initWithName(EID_INVALID, "logtest");
  pthread_t t;
  if (pthread_create(&t, nullptr, blockedWriter, nullptr) != 0)
    return kNoSetup;
  bool blocked = false;
  for (int i = 0; i < 20000 && !blocked; i++) {
    blocked = g_writerTid != 0 && inWrite(g_writerTid);
    if (!blocked)
      usleep(1000);
  }
  if (!blocked)
    return kNeverBlocked;
  pthread_cancel(t);
  // Room again: a writer that holds its cancellation finishes the line, then ends.
  std::string out;
  char buf[4096];
  while (pthread_tryjoin_np(t, nullptr) != 0) {
    ssize_t n = read(p[0], buf, sizeof(buf));
    if (n > 0)
      out.append(buf, (size_t)n);
    else
      usleep(1000);
  }
  orvLog_error("the next line");
  for (ssize_t n; (n = read(p[0], buf, sizeof(buf))) > 0;)
    out.append(buf, (size_t)n);
  return out.find("logtest:error:cancelInsideALine:") != std::string::npos ? kLogWorks : kLineLost;
}

// A thread cancelled inside write() while it holds the log's mutex used to leave it taken: every
// later line of the process hung. Run in a child, so that a hang fails the test.
TEST(LogCancelTest, AThreadCancelledInsideALineLeavesTheLogWorking)
{
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    _exit(cancelInsideALine());
  int st = 0;
  pid_t r = 0;
  for (int i = 0; i < 20000 && (r = waitpid(child, &st, WNOHANG)) == 0; i++)
    usleep(1000);
  if (r == 0) {
    kill(child, SIGKILL);
    waitpid(child, &st, 0);
    FAIL() << "the next line still hangs 20 s after the writer was cancelled";
  }
  ASSERT_TRUE(WIFEXITED(st)) << "child ended by signal " << WTERMSIG(st);
  EXPECT_EQ(WEXITSTATUS(st), kLogWorks) << "3: no setup, 4: writer never blocked, 5: next line missing";
}

}  // namespace
