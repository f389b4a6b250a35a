// The one layer between the programs and /dev/qvnboard: the driver where the node exists, the
// simulator where the root asks for it, or whatever a test installs.
#include "qvnboard.h"

#include "orv_root.h"
#include "sim_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const BoardOps *g_ops = nullptr;

// Descriptors of the real driver, so that ioctl and close know which side a descriptor is on.
// A process has few of them open at once.
constexpr int kMaxReal = 16;
int g_real[kMaxReal];
int g_realCount = 0;

bool isReal(int fd)
{
  for (int i = 0; i < g_realCount; i++)
    if (g_real[i] == fd)
      return true;
  return false;
}

void forgetReal(int fd)
{
  for (int i = 0; i < g_realCount; i++)
    if (g_real[i] == fd) {
      g_real[i] = g_real[--g_realCount];
      return;
    }
}

}  // namespace

extern "C" {

void board_setOps(const BoardOps *ops) { g_ops = ops; }

int board_open(const char *path, int flags)
{
  if (g_ops)
    return g_ops->open(path, flags);
  char rooted[ORV_PATH_MAX];
  if (path == nullptr || orvRoot_path(path, rooted, sizeof(rooted)) == nullptr) {
    errno = ENAMETOOLONG;
    return -1;
  }
  struct stat st;
  if (stat(rooted, &st) == 0 && S_ISCHR(st.st_mode)) {
    if (g_realCount == kMaxReal) {
      errno = EMFILE;
      return -1;
    }
    int fd = open(rooted, flags | O_CLOEXEC);
    if (fd >= 0)
      g_real[g_realCount++] = fd;
    return fd;
  }
  // Without the device a board that is only pretended would report every request as done.
  char setting[ORV_PATH_MAX];
  if (orvRoot_path(BOARD_SIM_SETTING, setting, sizeof(setting)) == nullptr || access(setting, F_OK) != 0) {
    errno = ENOENT;
    return -1;
  }
  return boardsim::open();
}

int board_ioctl(int fd, unsigned long request, BOARD_IOCTL_PARMS *parms)
{
  if (g_ops)
    return g_ops->ioctl(fd, request, parms);
  if (isReal(fd))
    return ioctl(fd, request, parms);
  return boardsim::ioctl(fd, request, parms);
}

int board_close(int fd)
{
  if (g_ops)
    return g_ops->close(fd);
  if (isReal(fd)) {
    forgetReal(fd);
    return close(fd);
  }
  return boardsim::close(fd);
}

}  // extern "C"
