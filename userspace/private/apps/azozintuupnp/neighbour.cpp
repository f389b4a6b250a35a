// Who really sent a datagram: the bridge does no reverse-path filtering, so a LAN host can
// claim any source address. The kernel's neighbour entry for the address on the LAN bridge
// names the MAC that answers for it.
#include "azozintuupnp.h"
#include "orv_fd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kReplyWaitSecs = 1;

struct NeighRequest {
  struct nlmsghdr nh;
  struct ndmsg ndm;
  char attrs[RTA_SPACE(sizeof(struct in_addr))];
};

// One route socket for the daemon's life: a look-up per announcement must stay cheap.
OrvFd g_route;
__u32 g_seq = 0;

int routeSocket()
{
  if (g_route)
    return g_route.get();
  OrvFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd)
    return -1;
  struct timeval tv = {kReplyWaitSecs, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  struct sockaddr_nl local = {};
  local.nl_family = AF_NETLINK;
  if (bind(fd.get(), (struct sockaddr *)&local, sizeof(local)) < 0)
    return -1;
  g_route = std::move(fd);
  return g_route.get();
}

// One RTM_GETNEIGH or RTM_NEWNEIGH for ip on ifindex.
bool sendNeigh(int fd, int type, int flags, int ifindex, struct in_addr ip, __u8 ndmFlags, __u32 seq)
{
  NeighRequest req;
  memset(&req, 0, sizeof(req));
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(struct ndmsg)) + RTA_SPACE(sizeof(ip));
  req.nh.nlmsg_type = (__u16)type;
  req.nh.nlmsg_flags = (__u16)(NLM_F_REQUEST | flags);
  req.nh.nlmsg_seq = seq;
  req.ndm.ndm_family = AF_INET;
  req.ndm.ndm_ifindex = ifindex;
  req.ndm.ndm_flags = ndmFlags;
  if (type == RTM_NEWNEIGH)
    req.ndm.ndm_state = NUD_NONE;
  struct rtattr *rta = (struct rtattr *)req.attrs;
  rta->rta_type = NDA_DST;
  rta->rta_len = RTA_LENGTH(sizeof(ip));
  memcpy(RTA_DATA(rta), &ip, sizeof(ip));
  struct sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  return sendto(fd, &req, req.nh.nlmsg_len, 0, (struct sockaddr *)&kernel, sizeof(kernel)) ==
         (ssize_t)req.nh.nlmsg_len;
}

// The usable states: the MAC answered, or was set by hand.
bool resolved(__u16 state)
{
  return (state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT)) != 0;
}

}  // namespace

int lanNeighbourMac(int ifindex, const char *ip, char *mac, int macSize)
{
  struct in_addr addr;
  if (ifindex <= 0 || ip == nullptr || inet_pton(AF_INET, ip, &addr) != 1 || macSize < ZINTU_MAC_TEXT_LEN + 1)
    return -1;
  int fd = routeSocket();
  __u32 seq = ++g_seq;
  if (fd < 0 || !sendNeigh(fd, RTM_GETNEIGH, 0, ifindex, addr, 0, seq))
    return -1;
  alignas(struct nlmsghdr) char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // No answer: start again with a fresh socket next time.
      g_route.reset();
      return -1;
    }
    int len = (int)n;
    for (struct nlmsghdr *nh = (struct nlmsghdr *)buf; NLMSG_OK(nh, (unsigned)len); nh = NLMSG_NEXT(nh, len)) {
      // Answers to earlier requests (a resolve's error) are not this one's.
      if (nh->nlmsg_seq != seq)
        continue;
      if (nh->nlmsg_type == NLMSG_ERROR) {
        if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(struct nlmsgerr)))
          return -1;
        const struct nlmsgerr *e = (const struct nlmsgerr *)NLMSG_DATA(nh);
        return e->error == -ENOENT ? 0 : -1;
      }
      if (nh->nlmsg_type != RTM_NEWNEIGH || nh->nlmsg_len < NLMSG_LENGTH(sizeof(struct ndmsg)))
        continue;
      const struct ndmsg *ndm = (const struct ndmsg *)NLMSG_DATA(nh);
      if (ndm->ndm_ifindex != ifindex || !resolved(ndm->ndm_state))
        return 0;
      int alen = (int)(nh->nlmsg_len - NLMSG_LENGTH(sizeof(struct ndmsg)));
      for (struct rtattr *a = (struct rtattr *)((char *)ndm + NLMSG_ALIGN(sizeof(struct ndmsg))); RTA_OK(a, alen);
           a = RTA_NEXT(a, alen)) {
        if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) == 6) {
          const unsigned char *m = (const unsigned char *)RTA_DATA(a);
          snprintf(mac, (size_t)macSize, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
          return 1;
        }
      }
      return 0;
    }
  }
}

void lanNeighbourResolve(int ifindex, const char *ip)
{
  struct in_addr addr;
  if (ifindex <= 0 || ip == nullptr || inet_pton(AF_INET, ip, &addr) != 1)
    return;
  int fd = routeSocket();
  // NTF_USE has the kernel send its request as for a packet of ours; the entry then holds the
  // answer, or fails when nobody owns the address.
  if (fd < 0 || !sendNeigh(fd, RTM_NEWNEIGH, NLM_F_CREATE, ifindex, addr, NTF_USE, ++g_seq))
    orvLog_debug("could not ask for the neighbour %s", ip);
}
