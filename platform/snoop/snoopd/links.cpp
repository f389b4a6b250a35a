// Any link message is reason enough to read the bridges' ports again: a scan of a few folders
// in /sys is cheaper than following each kind of change.
#include "links.h"

#include "orv.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/socket.h>

namespace snoopd {

OrvFd linksOpen()
{
  OrvFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) {
    orvLog_error("rtnetlink: %s", strerror(errno));
    return fd;
  }
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK;
  if (bind(fd.get(), (sockaddr *)&sa, sizeof(sa)) != 0) {
    orvLog_error("rtnetlink bind: %s", strerror(errno));
    return OrvFd();
  }
  return fd;
}

bool linksChanged(int fd)
{
  alignas(nlmsghdr) uint8_t buf[8192];
  bool changed = false;
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0) {
      // Lost events (ENOBUFS) mean the view is stale: read everything again.
      if (errno == ENOBUFS)
        changed = true;
      if (errno == EINTR || errno == ENOBUFS)
        continue;
      return changed;
    }
    if (n == 0)
      return changed;
    for (nlmsghdr *h = (nlmsghdr *)buf; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n))
      if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK)
        changed = true;
  }
}

}  // namespace snoopd
