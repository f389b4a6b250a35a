// Port carriers from rtnetlink link messages.
#include "ovk.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/if.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ovk {

// Watches link state over one rtnetlink socket and hands carriers to the Keeper. The socket joins
// the link group when it is opened, before the dump is requested, so changes during the dump queue
// on the same descriptor. linksRead parses dump answers and later notifications alike, ending in
// Keeper::linkSeen for configured ports.
int linksOpen()
{
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0)
    return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK;
  if (bind(fd, (sockaddr *)&sa, sizeof sa) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool linksDump(int fd)
{
  struct {
    nlmsghdr nh;
    ifinfomsg ifi;
  } req{};
  req.nh.nlmsg_len = sizeof req;
  req.nh.nlmsg_type = RTM_GETLINK;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.ifi.ifi_family = AF_UNSPEC;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  return sendto(fd, &req, sizeof req, 0, (sockaddr *)&sa, sizeof sa) == (ssize_t)sizeof req;
}

void linksRead(int fd, Keeper &k)
{
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    // One poll wakeup may cover several datagrams, so reading goes on until recv has nothing more.
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0)
      return;
    size_t left = (size_t)n;
    for (nlmsghdr *nh = (nlmsghdr *)buf; NLMSG_OK(nh, left); nh = NLMSG_NEXT(nh, left)) {
      // This also passes over the message that ends a dump.
      if (nh->nlmsg_type != RTM_NEWLINK && nh->nlmsg_type != RTM_DELLINK)
        continue;
      // Keeps the attribute length computed below from wrapping under zero.
      if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
        continue;
      ifinfomsg *ifi = (ifinfomsg *)NLMSG_DATA(nh);
      // The bridge reports its ports' joins and leaves too (family AF_BRIDGE): not carriers.
      if (ifi->ifi_family == AF_BRIDGE)
        continue;
      char name[IFNAMSIZ] = "";
      int master = 0;
      int alen = (int)(nh->nlmsg_len - NLMSG_LENGTH(sizeof *ifi));
      for (rtattr *a = IFLA_RTA(ifi); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type == IFLA_IFNAME && RTA_PAYLOAD(a) > 0) {
          size_t l = strnlen((const char *)RTA_DATA(a), RTA_PAYLOAD(a));
          // A name needs room for its terminator: 15 characters fit in the 16 bytes, and a longer
          // one leaves name empty.
          if (l < sizeof name) {
            memcpy(name, RTA_DATA(a), l);
            name[l] = '\0';
          }
        } else if (a->rta_type == IFLA_MASTER && RTA_PAYLOAD(a) >= sizeof(int)) {
          memcpy(&master, RTA_DATA(a), sizeof master);
        }
      }
      Port *p = k.find(name);
      if (p == nullptr)
        continue;
      // An unplugged cable clears IFF_LOWER_UP while IFF_UP stays set, so both are required; a
      // deleted link counts as down.
      bool up = nh->nlmsg_type == RTM_NEWLINK && (ifi->ifi_flags & IFF_LOWER_UP) && (ifi->ifi_flags & IFF_UP);
      k.linkSeen(*p, up, nh->nlmsg_type == RTM_NEWLINK ? master : 0);
    }
  }
}

}  // namespace ovk
