// Questions to the bridge about its ports.
#include "vaskd.h"

#include "brplat.h"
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

// Answers membership questions by fetching a bridge's port indices through portList and comparing
// them, or turning them into names first. A failed port list is logged and answered as 0, so
// callers cannot tell a failure from a plain no. vaskd_wan_is_bridge_member works the other way
// round: it walks the bridges and asks vaskd_is_bridge_member about one after another until one
// holds the interface. No state is kept between calls.
constexpr int kPortSlots = 24;
constexpr int kBridgeSlots = 10;

// The bridge's port indices (old bridge-control request 7); 0 or the errno of the failure.
int portList(const char *bridge, int ports[kPortSlots], char name[IFNAMSIZ])
{
  // Both outputs are filled before anything can fail: a slot without a port reads 0, and the name
  // is terminated and ready for the caller's error message.
  memset(ports, 0, sizeof(int) * kPortSlots);
  memset(name, 0, IFNAMSIZ);
  if (bridge != nullptr)
    memcpy(name, bridge, strnlen(bridge, IFNAMSIZ - 1));
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return errno;
  unsigned long args[4] = {BRCTL_GET_PORT_LIST, (unsigned long)ports, kPortSlots, 0};
  ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  memcpy(ifr.ifr_name, name, IFNAMSIZ);
  ifr.ifr_data = (char *)args;
  int r = brplat_ioctl(fd, SIOCDEVPRIVATE, &ifr);
  // Taken before close, which may change errno.
  int e = r < 0 ? errno : 0;
  close(fd);
  return e;
}

}  // namespace

int vaskd_is_bridge_member(const char *bridge, int ifindex)
{
  // Empty slots read 0, so an index of 0 would match them; it is refused here.
  if (bridge == nullptr || ifindex <= 0)
    return 0;
  int ports[kPortSlots];
  char name[IFNAMSIZ];
  int e = portList(bridge, ports, name);
  if (e != 0) {
    orvLog_error("BRCTL_GET_PORT_LIST for bridge:'%s' failed: %s\n", name, strerror(e));
    return 0;
  }
  for (int i = 0; i < kPortSlots; i++)
    if (ports[i] == ifindex)
      return 1;
  return 0;
}

int vaskd_bridge_includes_wan_interface(const char *bridge)
{
  int ports[kPortSlots];
  char name[IFNAMSIZ];
  int e = portList(bridge, ports, name);
  if (e != 0) {
    orvLog_error("list ports for bridge:'%s' failed: %s\n", name, strerror(e));
    return 0;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  int found = 0;
  for (int i = 0; i < kPortSlots && !found; i++) {
    char port[VASKD_IFNAME_LEN];
    if (ports[i] <= 0 || vaskd_ifindex_to_name(fd, ports[i], port) != 0)
      continue;
    // A WAN port counts while it has no IPv4 address of its own, that is, when it is purely
    // bridged. The -1 of a failed WAN question is not a yes.
    if (vaskd_is_wan_interface(port) == 1 && !vaskd_is_valid_ipaddr(port))
      found = 1;
  }
  close(fd);
  return found;
}

int vaskd_wan_is_bridge_member(int ifindex)
{
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  int bridges[kBridgeSlots];
  memset(bridges, 0, sizeof(bridges));
  unsigned long args[3] = {BRCTL_GET_BRIDGES, (unsigned long)bridges, kBridgeSlots};
  int n = brplat_ioctl(fd, SIOCGIFBR, args);
  if (n < 0) {
    int e = errno;
    orvLog_error("Get bridge indices failed: %d: %s\n", e, strerror(e));
    close(fd);
    return 0;
  }
  int result = 0;
  // The kernel's count and the array size both bound the walk, and the first bridge that holds the
  // interface ends it.
  for (int i = 0; i < n && i < kBridgeSlots && result == 0; i++) {
    char name[VASKD_IFNAME_LEN];
    if (vaskd_ifindex_to_name(fd, bridges[i], name) != 0) {
      orvLog_error("Error retrieving name for ifindex %d\n", bridges[i]);
      continue;
    }
    result = vaskd_is_bridge_member(name, ifindex);
  }
  close(fd);
  return result;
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
  // The first character decides: "0" gives 0, while "1" or an empty file (EOF) gives 1.
  int c = fgetc(f);
  fclose(f);
  return c == '0' ? 0 : 1;
}
