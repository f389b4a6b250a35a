// The board simulator as the programs and the control side see it, in a root of its own.
#include "process.h"
#include "qvnboard.h"
#include "qvnboard_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs each test on a simulator enabled under a temporary root. The tests make requests through
// board_open, board_ioctl and board_close and check the effect through qvnboard_sim. Both sides
// meet in files under ORV_ROOT, so the variable has to be set before either is called.
class Board : public ::testing::Test {
protected:
  void SetUp() override
  {
    setenv("ORV_ROOT", dir.path().c_str(), 1);
    ASSERT_TRUE(qvnboard_sim::enable());
  }
  void TearDown() override { unsetenv("ORV_ROOT"); }
  orvtest::TempDir dir{"qvnboard"};
};

// No device and no simulator asked for: the open fails as on a board without the driver, and
// no request can be reported as done.
TEST(BoardWithoutDevice, OpenFailsUnlessTheSimulatorIsAskedFor)
{
  orvtest::TempDir dir("qvnboard");
  setenv("ORV_ROOT", dir.path().c_str(), 1);
  errno = 0;
  EXPECT_EQ(board_open(BOARD_DEVICE_NAME, O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(qvnboard_sim::requests(), "");
  ASSERT_TRUE(qvnboard_sim::enable());
  int fd = board_open(BOARD_DEVICE_NAME, O_RDWR);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(board_close(fd), 0);
  unsetenv("ORV_ROOT");
}

int request(int fd, unsigned long req, int strLen, int offset, int action, int *result = nullptr)
{
  BOARD_IOCTL_PARMS p = {};
  p.strLen = strLen;
  p.offset = offset;
  p.action = action;
  // Starts at -1 so that a 0 read back proves the simulator filled it in; a refused request leaves
  // it alone.
  p.result = -1;
  int rc = board_ioctl(fd, req, &p);
  if (result)
    *result = p.result;
  return rc;
}

// Returns 0 only when the request succeeded and the result was written. The simulator rejects a
// strLen other than sizeof(int) with EINVAL.
int arm(int fd)
{
  int mask = BOARD_EVENT_WPS_BUTTON;
  BOARD_IOCTL_PARMS p = {};
  p.string = (char *)&mask;
  p.strLen = sizeof(mask);
  p.result = -1;
  int rc = board_ioctl(fd, BOARD_IOCTL_SET_TRIGGER_EVENT, &p);
  return rc < 0 ? rc : p.result;
}

// Reads nothing from the descriptor, so a press stays visible until the next arming drains it.
bool readable(int fd, int ms)
{
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

TEST_F(Board, LinesAndProtectionAreSeenByTheControlSide)
{
  int fd = board_open(BOARD_DEVICE_NAME, O_RDWR);
  ASSERT_GE(fd, 0);
  int v = 0, result = -1;
  EXPECT_FALSE(qvnboard_sim::gpio(18, &v));
  EXPECT_EQ(request(fd, BOARD_IOCTL_SET_GPIO, 18, 5, 0, &result), 0);
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(qvnboard_sim::gpio(18, &v));
  EXPECT_EQ(v, 5);
  EXPECT_EQ(qvnboard_sim::flashProtected(), -1);
  EXPECT_EQ(request(fd, BOARD_IOCTL_FLASH_WRITE, 0, 0, SOFT_WRITE_PROT), 0);
  EXPECT_EQ(qvnboard_sim::flashProtected(), 1);
  EXPECT_EQ(request(fd, BOARD_IOCTL_FLASH_WRITE, 0, 0, SOFT_UNPROT), 0);
  EXPECT_EQ(qvnboard_sim::flashProtected(), 0);
  // Action 7 is neither protect nor unprotect and is refused, yet it appears in the log below
  // because flash requests are logged before they are checked.
  EXPECT_LT(request(fd, BOARD_IOCTL_FLASH_WRITE, 0, 0, 7), 0);
  EXPECT_LT(request(fd, 0x4242, 0, 0, 0), 0);
  EXPECT_EQ(qvnboard_sim::requests(), "gpio 18 5\nflash 13\nflash 12\nflash 7\n");
  EXPECT_EQ(board_close(fd), 0);
  // The closed descriptor is looked up before the parameters, so this fails with EBADF and the
  // null pointer is never reached.
  EXPECT_LT(board_ioctl(fd, BOARD_IOCTL_SET_GPIO, nullptr), 0);
}

TEST_F(Board, InjectedFailuresAreCountedPerKind)
{
  int fd = board_open(BOARD_DEVICE_NAME, O_RDWR);
  ASSERT_GE(fd, 0);
  qvnboard_sim::fail("gpio:8", 1);
  // A negative count is never counted down, so flash requests fail until it is set to 0.
  qvnboard_sim::fail("flash", -1);
  EXPECT_LT(request(fd, BOARD_IOCTL_SET_GPIO, 8, 1, 0), 0);
  EXPECT_EQ(request(fd, BOARD_IOCTL_SET_GPIO, 8, 1, 0), 0);
  EXPECT_EQ(request(fd, BOARD_IOCTL_SET_GPIO, 6, 1, 0), 0);
  EXPECT_LT(request(fd, BOARD_IOCTL_FLASH_WRITE, 0, 0, SOFT_UNPROT), 0);
  EXPECT_LT(request(fd, BOARD_IOCTL_FLASH_WRITE, 0, 0, SOFT_UNPROT), 0);
  qvnboard_sim::fail("flash", 0);
  EXPECT_EQ(request(fd, BOARD_IOCTL_FLASH_WRITE, 0, 0, SOFT_UNPROT), 0);
  board_close(fd);
  qvnboard_sim::fail("open", 1);
  EXPECT_LT(board_open(BOARD_DEVICE_NAME, O_RDWR), 0);
  fd = board_open(BOARD_DEVICE_NAME, O_RDWR);
  EXPECT_GE(fd, 0);
  board_close(fd);
}

TEST_F(Board, APressWakesArmedDescriptorsOnceAndIsKeptWhenNoneIsArmed)
{
  int a = board_open(BOARD_DEVICE_NAME, O_RDWR), b = board_open(BOARD_DEVICE_NAME, O_RDWR);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(arm(a), 0);
  EXPECT_EQ(arm(b), 0);
  EXPECT_EQ(qvnboard_sim::armed(), 2);
  EXPECT_FALSE(readable(a, 0));
  // Uses up both armings, which is why the next press finds nobody and returns 0.
  EXPECT_EQ(qvnboard_sim::press(), 2);
  EXPECT_TRUE(readable(a, 1000));
  EXPECT_TRUE(readable(b, 1000));
  // Arming again clears the press seen; a press with nobody armed waits for the next arming.
  EXPECT_EQ(qvnboard_sim::press(), 0);
  // Drains the byte of the first press, then takes the kept one: pending goes from 1 to 0 and a
  // new byte is written without adding the descriptor to the armed list.
  EXPECT_EQ(arm(a), 0);
  EXPECT_TRUE(readable(a, 1000));
  // Nothing is pending now, so this drains the byte and really arms the descriptor; closing it
  // later takes it off the list.
  EXPECT_EQ(arm(a), 0);
  EXPECT_FALSE(readable(a, 0));
  board_close(a);
  board_close(b);
  EXPECT_EQ(qvnboard_sim::armed(), 0);
}

TEST_F(Board, ADescriptorOfAProcessThatDiedIsDropped)
{
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = board_open(BOARD_DEVICE_NAME, O_RDWR);
    // Leaves without board_close, so the FIFO's path stays in the shared armed list after its only
    // reader is gone.
    _exit(fd >= 0 && arm(fd) == 0 ? 0 : 1);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(qvnboard_sim::armed(), 1);
  // Opening the dead process's FIFO for writing fails with ENXIO; press removes the file, counts
  // nobody woken and empties the list.
  EXPECT_EQ(qvnboard_sim::press(), 0);
  EXPECT_EQ(qvnboard_sim::armed(), 0);
}

TEST_F(Board, TheSeamReplacesTheDevice)
{
  // Static because the lambdas must capture nothing to convert to plain function pointers.
  static int calls;
  calls = 0;
  static const BoardOps ops = {[](const char *, int) { return 42; },
                               [](int fd, unsigned long, BOARD_IOCTL_PARMS *) { return calls++, fd == 42 ? 0 : -1; },
                               [](int) { return 0; }};
  board_setOps(&ops);
  int fd = board_open(BOARD_DEVICE_NAME, O_RDWR);
  EXPECT_EQ(fd, 42);
  EXPECT_EQ(request(fd, BOARD_IOCTL_SET_GPIO, 1, 1, 0), 0);
  EXPECT_EQ(board_close(fd), 0);
  // The replacement holds for the whole process, so it is undone here before other tests open the
  // board.
  board_setOps(nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(qvnboard_sim::gpio(1, nullptr));
}

}  // namespace
