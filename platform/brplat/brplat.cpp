// The gateway kernel's bridge and WAN questions on a plain Linux kernel.
#include "brplat.h"

#include "orv.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A name the kernel could give a device: it becomes one path component, never more.
bool deviceName(const char *name)
{
  if (name == nullptr)
    return false;
  size_t n = strnlen(name, IFNAMSIZ);
  // With IFNAMSIZ at 16, a name of 15 characters passes and one of 16 does not, since the
  // terminator needs a place too.
  if (n == 0 || n >= IFNAMSIZ || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
    return false;
  return strchr(name, '/') == nullptr;
}

bool markPath(const char *name, char *out, size_t size)
{
  // The directory's sizeof already counts the terminator, so the slash and a name accepted by
  // deviceName always fit.
  char rel[sizeof(BRPLAT_WAN_DEVICES_DIR) + IFNAMSIZ + 1];
  snprintf(rel, sizeof(rel), "%s/%s", BRPLAT_WAN_DEVICES_DIR, name);
  return orvRoot_path(rel, out, size) != nullptr;
}

bool isWan(const char *name)
{
  char path[ORV_PATH_MAX];
  struct stat st;
  return deviceName(name) && markPath(name, path, sizeof(path)) && stat(path, &st) == 0;
}

int isBridge(int fd, ifreq *ifr, bool *yes)
{
  ethtool_drvinfo info;
  memset(&info, 0, sizeof(info));
  info.cmd = ETHTOOL_GDRVINFO;
  ifreq q;
  memcpy(&q, ifr, sizeof(q));
  q.ifr_data = (char *)&info;
  if (ioctl(fd, SIOCETHTOOL, &q) != 0) {
    if (errno != EOPNOTSUPP)
      return -1;   // no such device
    *yes = false;  // a device without driver information is no bridge
    return 0;
  }
  *yes = strncmp(info.driver, "bridge", sizeof(info.driver)) == 0;
  return 0;
}

void answer(ifreq *ifr, bool yes)
{
  uint16_t word = yes ? 1 : 0;
  // Clearing the whole union first means a caller reading a wider field than the 16-bit answer
  // finds no stale bytes.
  memset(&ifr->ifr_ifru, 0, sizeof(ifr->ifr_ifru));
  memcpy(&ifr->ifr_ifru, &word, sizeof(word));
}

}  // namespace

extern "C" int brplat_ioctl(int fd, unsigned long request, void *arg)
{
  if (request != BRPLAT_SIOCGIFWAN && request != BRPLAT_SIOCGIFBRIDGE)
    return ioctl(fd, request, arg);
  ifreq *ifr = (ifreq *)arg;
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (ifr == nullptr) {
    errno = EFAULT;
    return -1;
  }
  char name[IFNAMSIZ];
  memcpy(name, ifr->ifr_name, IFNAMSIZ);
  name[IFNAMSIZ - 1] = '\0';
  bool yes = false;
  if (request == BRPLAT_SIOCGIFWAN) {
    // An unmarked or unusable name is answered with 0 rather than an error; only the bridge
    // question can fail here, with the errno of the kernel's ioctl.
    yes = isWan(name);
  } else if (isBridge(fd, ifr, &yes) != 0) {
    return -1;
  }
  answer(ifr, yes);
  return 0;
}

extern "C" int brplat_mark_wan_device(const char *name, int on)
{
  if (!deviceName(name))
    return -1;
  char path[ORV_PATH_MAX];
  if (!markPath(name, path, sizeof(path)))
    return -1;
  // Clearing a mark that does not exist counts as success, so switching off can be repeated.
  if (!on)
    return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
  if (orvFil_makeDirs(BRPLAT_WAN_DEVICES_DIR) != 0)
    return -1;
  // The file stays empty because isWan only tests that it exists. Without O_EXCL, marking a device
  // twice succeeds; O_NOFOLLOW refuses a symbolic link in the mark's place.
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return -1;
  close(fd);
  return 0;
}
