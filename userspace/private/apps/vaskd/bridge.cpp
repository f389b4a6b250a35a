// Questions to the bridge about its ports.
#include "vaskd.h"

#include "orv.h"

#include <errno.h>
#include <linux/if_bridge.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int kPortSlots = 24;
}

int vaskd_is_bridge_member(const char *bridge, int ifindex)
{
  if (bridge == nullptr || ifindex <= 0)
    return 0;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  int ports[kPortSlots];
  memset(ports, 0, sizeof(ports));
  unsigned long args[4] = {BRCTL_GET_PORT_LIST, (unsigned long)ports, kPortSlots, 0};
  ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  memcpy(ifr.ifr_name, bridge, strnlen(bridge, IFNAMSIZ - 1));
  ifr.ifr_data = (char *)args;
  int r = ioctl(fd, SIOCDEVPRIVATE, &ifr);
  int e = errno;
  close(fd);
  if (r < 0) {
    orvLog_error("BRCTL_GET_PORT_LIST for bridge:'%s' failed: %s\n", ifr.ifr_name, strerror(e));
    return 0;
  }
  for (int i = 0; i < kPortSlots; i++)
    if (ports[i] == ifindex)
      return 1;
  return 0;
}
