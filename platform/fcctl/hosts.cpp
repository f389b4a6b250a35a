// Where a LAN host is, as the kernel knows it: its MAC from the neighbour table, and the bridge
// port that MAC was learnt on from the bridge's forwarding database.
#include "hosts.h"

#include "orv_fd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_bridge.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string.h>
#include <sys/socket.h>

#include <functional>

namespace fcctl {
namespace {

// Walks every neighbour entry of one family (AF_INET: the ARP table, AF_BRIDGE: the bridges'
// forwarding databases); each message is given with its attributes, bounded by what came.
bool dumpNeighbours(int family, const std::function<void(const ndmsg *, const rtattr *const *)> &each)
{
  OrvFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd)
    return false;
  struct timeval tv = {2, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  struct {
    nlmsghdr nh;
    ndmsg ndm;
  } req = {};
  req.nh.nlmsg_len = sizeof(req);
  req.nh.nlmsg_type = RTM_GETNEIGH;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.ndm.ndm_family = (unsigned char)family;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &req, sizeof(req), 0, (sockaddr *)&kernel, sizeof(kernel)) != (ssize_t)sizeof(req))
    return false;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n = recv(fd.get(), buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    for (nlmsghdr *nh = (nlmsghdr *)buf; NLMSG_OK(nh, (unsigned)n); nh = NLMSG_NEXT(nh, n)) {
      if (nh->nlmsg_seq != 1)
        continue;
      if (nh->nlmsg_type == NLMSG_DONE)
        return true;
      if (nh->nlmsg_type == NLMSG_ERROR)
        return false;
      if (nh->nlmsg_type != RTM_NEWNEIGH || nh->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg)))
        continue;
      const ndmsg *ndm = (const ndmsg *)NLMSG_DATA(nh);
      const rtattr *tb[NDA_MAX + 1] = {};
      int len = (int)(nh->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
      for (const rtattr *a = (const rtattr *)((const char *)ndm + NLMSG_ALIGN(sizeof(ndmsg))); RTA_OK(a, len);
           a = RTA_NEXT(a, len))
        if (a->rta_type <= NDA_MAX)
          tb[a->rta_type] = a;
      each(ndm, tb);
    }
  }
}

bool isMac(const rtattr *a) { return a != nullptr && RTA_PAYLOAD(a) == 6; }

}  // namespace

bool hostMac(const char *ip, unsigned char mac[6])
{
  in_addr want;
  if (inet_pton(AF_INET, ip, &want) != 1)
    return false;
  bool found = false;
  bool ok = dumpNeighbours(AF_INET, [&](const ndmsg *ndm, const rtattr *const *tb) {
    if (found || !isMac(tb[NDA_LLADDR]) || tb[NDA_DST] == nullptr || RTA_PAYLOAD(tb[NDA_DST]) != sizeof(in_addr) ||
        memcmp(RTA_DATA(tb[NDA_DST]), &want, sizeof(want)) != 0)
      return;
    if (!(ndm->ndm_state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT)))
      return;
    memcpy(mac, RTA_DATA(tb[NDA_LLADDR]), 6);
    found = true;
  });
  return ok && found;
}

std::string hostPort(const unsigned char mac[6])
{
  std::string port;
  dumpNeighbours(AF_BRIDGE, [&](const ndmsg *ndm, const rtattr *const *tb) {
    // Learnt entries of a bridge port; the bridge's own addresses are marked permanent.
    if (!port.empty() || !isMac(tb[NDA_LLADDR]) || memcmp(RTA_DATA(tb[NDA_LLADDR]), mac, 6) != 0 ||
        tb[NDA_MASTER] == nullptr || (ndm->ndm_flags & NTF_SELF) || (ndm->ndm_state & NUD_PERMANENT))
      return;
    char name[IF_NAMESIZE];
    if (if_indextoname((unsigned)ndm->ndm_ifindex, name) != nullptr)
      port = name;
  });
  return port;
}

}  // namespace fcctl
