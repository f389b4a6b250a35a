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

// LAN-to-LAN multicast of a bridge (the platform's bridge-control commands 33 and 34): a
// per-bridge setting, on unless the file /var/bridge/<bridge>/lan_to_lan_igmp (or _mld) under
// the root holds "0". The WAN side, the lab and tests write it.
int vaskd_is_bridge_lan_to_lan_mcast_enabled(const char *bridge, int proto)
{
  if (bridge == nullptr || bridge[0] == '\0')
    return 0;
  char rel[96], path[ORV_PATH_MAX];
  snprintf(rel, sizeof(rel), "/var/bridge/%.16s/lan_to_lan_%s", bridge, proto == VASKD_PROTO_MLD ? "mld" : "igmp");
  if (orvRoot_path(rel, path, sizeof(path)) == nullptr)
    return 1;
  FILE *f = fopen(path, "r");
  if (f == nullptr)
    return 1;
  int c = fgetc(f);
  fclose(f);
  return c == '0' ? 0 : 1;
}
