// Kernel questions about one interface: index, name, flags, address, WAN and bridge roles.
#include "vaskd.h"

#include "brplat.h"
#include "orv.h"

#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// False for a name that does not fit an ifreq: the kernel would cut it and answer for another.
bool fillName(ifreq *ifr, const char *name)
{
  // Cleared even when the name is refused, so the structure never holds stack contents.
  memset(ifr, 0, sizeof(*ifr));
  if (name == nullptr)
    return false;
  // Bounded because a stored name may fill its array without a terminator. With an IFNAMSIZ of 16,
  // names of 1 to 15 characters pass.
  size_t n = strnlen(name, VASKD_IFNAME_LEN);
  if (n == 0 || n >= IFNAMSIZ)
    return false;
  memcpy(ifr->ifr_name, name, n);
  return true;
}

// A datagram socket that serves as a handle for the interface requests and is closed at scope end.
// Creation may fail, so users test fd() first.
class Socket {
public:
  Socket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket()
  {
    if (fd_ >= 0)
      close(fd_);
  }
  int fd() const { return fd_; }

private:
  int fd_;
};

// The platform's yes/no requests: the answer is the first 16 bits of the data area.
int platformQuestion(unsigned long request, const char *name)
{
  // Three answers: 1 yes, 0 no, and -1 when no socket could be had. A bad name or a refused
  // request counts as no. Callers should compare with 1, since -1 is also true.
  Socket s;
  if (s.fd() < 0)
    return -1;
  ifreq ifr;
  if (!fillName(&ifr, name))
    return 0;
  if (brplat_ioctl(s.fd(), request, &ifr) != 0)
    return 0;
  uint16_t word;
  memcpy(&word, &ifr.ifr_ifru, sizeof(word));
  return word != 0 ? 1 : 0;
}

}  // namespace

// Borrows the caller's socket, which saves opening one per name in a loop. Returns -1 for an
// unusable name or an unknown interface.
int vaskd_ifname_to_index(int sock, const char *name)
{
  ifreq ifr;
  if (!fillName(&ifr, name) || ioctl(sock, SIOCGIFINDEX, &ifr) != 0)
    return -1;
  return ifr.ifr_ifindex;
}

int vaskd_ifindex_to_name(int sock, int ifindex, char *name)
{
  ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  ifr.ifr_ifindex = ifindex;
  if (name == nullptr || ioctl(sock, SIOCGIFNAME, &ifr) != 0)
    return -1;
  // name must have VASKD_IFNAME_LEN bytes. It is changed after the kernel has answered, so a
  // failure leaves it as it was.
  memset(name, 0, VASKD_IFNAME_LEN);
  memcpy(name, ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ - 1));
  return 0;
}

int vaskd_get_interface_flags(const char *name)
{
  Socket s;
  ifreq ifr;
  if (s.fd() < 0 || !fillName(&ifr, name) || ioctl(s.fd(), SIOCGIFFLAGS, &ifr) != 0)
    return -1;
  // Read as unsigned so a set top bit does not turn negative and look like the -1 of a failure.
  return (unsigned short)ifr.ifr_flags;
}

int vaskd_set_interface_flags(const char *name, int flags)
{
  Socket s;
  ifreq ifr;
  if (s.fd() < 0 || !fillName(&ifr, name))
    return -1;
  // Replaces the whole flag word. To change one flag, read the word with
  // vaskd_get_interface_flags, alter it and pass it back.
  ifr.ifr_flags = (short)flags;
  return ioctl(s.fd(), SIOCSIFFLAGS, &ifr) == 0 ? 0 : -1;
}

int vaskd_is_valid_ipaddr(const char *name)
{
  Socket s;
  ifreq ifr;
  if (s.fd() >= 0 && fillName(&ifr, name) && ioctl(s.fd(), SIOCGIFADDR, &ifr) == 0 &&
      ifr.ifr_addr.sa_family == AF_INET && ((sockaddr_in *)&ifr.ifr_addr)->sin_addr.s_addr != 0)
    return 1;
  orvLog_debug("can't get Addr\n");
  return 0;
}

int vaskd_is_wan_interface(const char *name) { return platformQuestion(BRPLAT_SIOCGIFWAN, name); }

int vaskd_is_bridge_interface(const char *name) { return platformQuestion(BRPLAT_SIOCGIFBRIDGE, name); }
