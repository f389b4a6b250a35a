// Discovery: which interfaces of the kernel's list vaskd works on, and in which mode.
#include "vaskd.h"

#include "orv.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Builds a linked list of usable interfaces by reading the kernel's device table line by line and
// putting questions about names, addresses, flags and roles to the kernel. An interface must be a
// WAN or a configured downstream bridge, and must pass the caller's flag filter, to get a record.
// The mode is settled in two steps: per interface in the loop, then once more for bridges when a
// routed WAN was seen. The caller owns the result and returns it through vaskd_free_ifinfo.
constexpr int kLineLen = 512;

// The interface name of a /proc/net/dev line: blanks, then the name up to the first ':'.
// False for the header lines (a blank before the ':' or none) and names over 16 characters.
bool lineName(const char *line, char name[VASKD_IFNAME_LEN])
{
  while (*line == ' ' || *line == '\t')
    line++;
  const char *colon = strchr(line, ':');
  if (colon == nullptr || colon == line)
    return false;
  for (const char *p = line; p < colon; p++)
    if (*p == ' ' || *p == '\t')
      return false;
  size_t n = (size_t)(colon - line);
  if (n > VASKD_IFNAME_LEN)
    return false;
  // Zero padded to the full length; a name of exactly that length gets no terminator here, so the
  // caller keeps one extra zero byte behind it.
  memset(name, 0, VASKD_IFNAME_LEN);
  memcpy(name, line, n);
  return true;
}

// A line cut at the buffer's end: the rest of it is dropped, never read as a line of its own.
void dropRest(FILE *f, const char *line)
{
  size_t n = strlen(line);
  if (n == 0 || line[n - 1] == '\n')
    return;
  int c;
  while ((c = fgetc(f)) != EOF && c != '\n') {
  }
}

// Closes its descriptor when the scope ends, so the early returns of vaskd_get_ifinfo_file need no
// cleanup for the sockets. A negative value is left alone.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd()
  {
    if (fd_ >= 0)
      close(fd_);
  }
  int get() const { return fd_; }

private:
  int fd_;
};

}  // namespace

int vaskd_walk_if_inet6(int (*visit)(const vaskd_if_inet6 *row, void *ctx), void *ctx)
{
  FILE *f = fopen("/proc/net/if_inet6", "r");
  if (f == nullptr)
    return -1;
  char a[8][5], name[21];
  vaskd_if_inet6 row;
  int ret = -1;
  // Each number is read whole: the kernel prints at least two hex digits, the index from 256
  // on with three and more.
  while (fscanf(f, "%4s%4s%4s%4s%4s%4s%4s%4s %x %x %x %x %20s\n", a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                &row.ifindex, &row.plen, &row.scope, &row.flags, name) == 13) {
    snprintf(row.text, sizeof(row.text), "%s:%s:%s:%s:%s:%s:%s:%s", a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    if (visit(&row, ctx) != 0) {
      ret = 0;
      break;
    }
  }
  fclose(f);
  return ret;
}

namespace {

struct AddrQuery {
  int ifindex;
  void *out;
};

int takeGlobal(const vaskd_if_inet6 *row, void *ctx)
{
  AddrQuery *q = (AddrQuery *)ctx;
  if ((int)row->ifindex != q->ifindex || (row->scope & 0x20))
    return 0;
  sockaddr_in6 sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin6_family = AF_INET6;
  if (inet_pton(AF_INET6, row->text, &sa.sin6_addr) != 1)
    return 0;
  memcpy(q->out, &sa, sizeof(sa));
  return 1;
}

}  // namespace

int vaskd_get_ipv6_addr_by_ifidx(int ifindex, void *out)
{
  if (out == nullptr)
    return -1;
  AddrQuery q = {ifindex, out};
  return vaskd_walk_if_inet6(takeGlobal, &q);
}

void vaskd_free_ifinfo(vaskd_ifinfo *list)
{
  while (list != nullptr) {
    // Read before the record is freed.
    vaskd_ifinfo *next = list->next;
    vaskd_free(IF_OBJ, list);
    list = next;
  }
}

vaskd_ifinfo *vaskd_get_ifinfo(int required, int excluded)
{
  return vaskd_get_ifinfo_file(nullptr, required, excluded);
}

// Takes its lines from dev, or from /proc/net/dev when dev is null; a stream passed in is not
// closed. Null is returned both on failure and when no interface qualifies.
vaskd_ifinfo *vaskd_get_ifinfo_file(FILE *dev, int required, int excluded)
{
  Fd s4(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s4.get() < 0) {
    orvLog_error("can't open ipv4 socket\n");
    return nullptr;
  }
  Fd s6(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s6.get() < 0) {
    orvLog_error("can't open ipv6 socket\n");
    return nullptr;
  }
  FILE *own = nullptr;
  if (dev == nullptr) {
    own = fopen("/proc/net/dev", "r");
    if (own == nullptr) {
      orvLog_error("unable to get interface list\n");
      return nullptr;
    }
    dev = own;
  }

  vaskd_ifinfo *head = nullptr, **tail = &head;
  bool routedWan = false;
  char line[kLineLen];
  while (fgets(line, sizeof(line), dev) != nullptr) {
    dropRest(dev, line);
    char name[VASKD_IFNAME_LEN + 1] = {};
    if (!lineName(line, name))
      continue;
    int ifindex = vaskd_ifname_to_index(s4.get(), name);
    // The record stores the index in 16 bits, so a larger one would be cut to another interface's
    // number.
    if (ifindex < 0 || ifindex > 0xFFFF)
      continue;
    int wan = vaskd_is_wan_interface(name) == 1;
    // A cheap filter ahead of the address questions: neither a WAN nor listed downstream for IGMP
    // or MLD means no interest.
    if (!vaskd_downstream_interface_lookup(name, VASKD_PROTO_BOTH) && !wan)
      continue;

    uint8_t v4[16] = {};
    bool hasV4 = false;
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
    if (ioctl(s4.get(), SIOCGIFADDR, &ifr) == 0) {
      memcpy(v4, &ifr.ifr_addr, sizeof(v4));
      hasV4 = ifr.ifr_addr.sa_family == AF_INET;
    }
    uint8_t v6[sizeof(sockaddr_in6)] = {};
    bool hasV6 = vaskd_get_ipv6_addr_by_ifidx(ifindex, v6) == 0;
    if (!hasV6)
      orvLog_debug("error can't get ip addr by idx = %d\n", ifindex);

    uint32_t mode;
    if (wan) {
      // A WAN with an address of either family is routed. One without must be a bridge member and
      // running to count as bridged. Both kinds must also be listed as multicast source
      // interfaces.
      if (hasV4 || hasV6) {
        if (!vaskd_mcast_interface_lookup(name, VASKD_PROTO_BOTH))
          continue;
        mode = VASKD_MODE_ROUTED;
        routedWan = true;
      } else {
        if (vaskd_wan_is_bridge_member(ifindex) != 1 || !vaskd_mcast_interface_lookup(name, VASKD_PROTO_BOTH))
          continue;
        int fl = vaskd_get_interface_flags(name);
        if (fl < 0 || !(fl & IFF_RUNNING))
          continue;
        mode = VASKD_MODE_BRIDGED;
      }
    } else {
      if (vaskd_is_bridge_interface(name) != 1)
        continue;
      // A downstream bridge starts as bridged if it holds a WAN port without an IPv4 address,
      // otherwise as routed.
      mode = vaskd_bridge_includes_wan_interface(name) ? VASKD_MODE_BRIDGED : VASKD_MODE_ROUTED;
    }

    int flags = vaskd_get_interface_flags(name);
    // All required bits must be set and no excluded bit may be: flags 0x1043 pass with required
    // 0x1 and excluded 0x8.
    if (flags < 0 || (flags & required) != required || (flags & excluded) != 0)
      continue;
    vaskd_ifinfo *rec = (vaskd_ifinfo *)vaskd_alloc(IF_OBJ, sizeof(vaskd_ifinfo));
    // Out of memory ends the scan, and the records built so far are still returned.
    if (rec == nullptr)
      break;
    memcpy(rec->name, name, VASKD_IFNAME_LEN);
    rec->ifindex = (uint16_t)ifindex;
    rec->mode = mode;
    memcpy(rec->ipv4, v4, sizeof(rec->ipv4));
    memcpy(rec->ipv6, v6, sizeof(rec->ipv6));
    rec->next = nullptr;
    *tail = rec;
    // Appending at the tail keeps the order of the device table.
    tail = &rec->next;
  }

  // Behind a routed WAN a snooped bridge routes as well, whatever it bridges.
  if (routedWan)
    for (vaskd_ifinfo *r = head; r; r = r->next)
      if (vaskd_downstream_interface_lookup(r->name, VASKD_PROTO_BOTH))
        r->mode |= VASKD_MODE_ROUTED;
  if (own != nullptr)
    fclose(own);
  return head;
}
