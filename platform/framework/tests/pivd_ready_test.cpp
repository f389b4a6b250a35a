// pivd tells whoever started it that both sockets listen, on a descriptor it was given.
#include "orv_msg.h"
#include "process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvtest;

namespace {

// The pipe is read to its end, so the final comparison covers all that was written to it, and the
// sockets are looked up only after that.
TEST(PivdReadyTest, ReadyLineOnTheGivenDescriptorOnceBothSocketsListen)
{
  TempDir root("orvready");
  sh("mkdir -p '" + root.path() + "/etc/orv'");
  ASSERT_TRUE(writeFile(root.file("etc/orv/defaults.json"), readFile(sourcePath("etc/defaults.json"))));
  ASSERT_TRUE(writeFile(root.file("etc/orv/launch.conf"), ""));
  int p[2];
  ASSERT_EQ(pipe(p), 0);  // inherited by pivd: no close-on-exec
  Process pivd;
  ASSERT_TRUE(pivd.start({binPath("pivd"), "-v", "1", "-R", std::to_string(p[1])}, {"ORV_ROOT=" + root.path()}));
  // With this copy of the write end left open, read() would not return 0 once pivd has closed its
  // own, and the loop would end in the poll time-out.
  close(p[1]);
  std::string got;
  for (;;) {
    // A hang-up wakes poll() too, so the end of the pipe reaches read() as 0.
    struct pollfd pf = {p[0], POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 10000), 1) << "no word from pivd\n" << pivd.err();
    char buf[64];
    ssize_t n = read(p[0], buf, sizeof(buf));
    if (n <= 0)
      break;  // closed: nothing more will come
    got.append(buf, (size_t)n);
  }
  close(p[0]);
  EXPECT_EQ(got, "ready\n");
  struct stat st;
  EXPECT_EQ(stat(root.file(std::string(ORV_BUS_SOCKET).substr(1)).c_str(), &st), 0);
  EXPECT_EQ(stat(root.file(std::string(ORV_MDM_SOCKET).substr(1)).c_str(), &st), 0);
  EXPECT_EQ(pivd.stop(8000), 0) << pivd.err();
}

TEST(PivdReadyTest, BadDescriptorArgumentIsAUsageError)
{
  // "3x" starts with a good number, so the argument has to be checked to its end.
  for (const char *arg : {"", "x", "3x", "-1"}) {
    Process pivd;
    ASSERT_TRUE(pivd.start({binPath("pivd"), "-R", arg}));
    EXPECT_EQ(pivd.wait(5000), 2) << "'" << arg << "'";
  }
}

}  // namespace
