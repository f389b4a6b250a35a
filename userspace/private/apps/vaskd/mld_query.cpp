// MLD queries, sent with the hop-by-hop Router Alert once the bridge's link-local address is
// usable.
#include "vaskd.h"

#include "orv.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

namespace {

// Builds MLD queries and sends them on interfaces that are not upstream. The main function first
// turns away interfaces that are to stay silent, then lays out a version 1 or version 2 message,
// picks its destination and sends it on the ICMPv6 socket kept in router. That socket is shared,
// so the outgoing interface is set anew before each send. Queries for a leave take the same path
// with the leave argument set.
int linkLocalReady(const vaskd_if_inet6 *row, void *ctx)
{
  return (int)row->ifindex == *(const int *)ctx && (row->scope & 0x20) && !(row->flags & 0x40);
}

}  // namespace

// 0 when a link-local address of the interface has finished duplicate address detection.
int vaskd_check_ipv6_dad_status(int ifindex) { return vaskd_walk_if_inet6(linkLocalReady, &ifindex); }

// Returns 0 when no query is called for, -1 while the link-local address is not ready, and 1 for
// another MLD version, lack of memory or a socket option that cannot be set.
int vaskd_mld_membership_query(vaskd_interface_obj *ifp, const uint8_t *grp, const uint8_t *srcs, int n, int sflag,
                               int leave)
{
  if (ifp == nullptr || ifp->direction == VASKD_DIR_UPSTREAM)
    return 0;
  if (!(ifp->proto_flags & VASKD_MLD_SNOOPING_ENABLE))
    return 0;
  if (!(ifp->mode & VASKD_MODE_ROUTED) && !vaskd_is_bridge_lan_to_lan_mcast_enabled(ifp->name, VASKD_PROTO_MLD))
    return 0;
  if (leave && router.mld_config.fast_leave)
    return 0;
  if (vaskd_check_ipv6_dad_status(ifp->ifindex) != 0)
    return -1;
  if (ifp->mld_version != 1 && ifp->mld_version != 2)
    return 1;
  // A version 1 query has no source list, so the count is dropped before it can affect the length
  // or the copy.
  if (n < 0 || srcs == nullptr || ifp->mld_version == 1)
    n = 0;
  // Without a multicast group this becomes a general query: the address field stays zero and the
  // message goes to all nodes.
  bool toGroup = grp != nullptr && grp[0] == 0xFF;
  uint8_t small[28];
  size_t len = ifp->mld_version == 1 ? 24 : 28 + 16 * (size_t)n;
  // The stack buffer holds a version 1 query or a version 2 query without sources. Two sources
  // need 28 + 32 = 60 bytes and take the heap, which the pointer comparison at the end detects for
  // the free.
  uint8_t *msg = len > sizeof(small) ? (uint8_t *)calloc(1, len) : small;
  if (msg == nullptr)
    return 1;
  memset(msg, 0, len);
  msg[0] = VASKD_MLD_LISTENER_QUERY;
  // Maximum Response Code in milliseconds, as configured (the plain range of the field).
  uint32_t mrc = ifp->mld_query_resp_interval > 32767 ? 32767 : ifp->mld_query_resp_interval;
  // High byte first: 10000 ms is 0x2710, stored as 0x27 and 0x10.
  msg[4] = (uint8_t)(mrc >> 8);
  msg[5] = (uint8_t)mrc;
  if (toGroup)
    memcpy(msg + 8, grp, 16);
  if (ifp->mld_version == 2) {
    msg[24] = (uint8_t)((uint8_t)ifp->mld_robustness | (sflag ? 0x08 : 0));
    msg[25] = (uint8_t)ifp->mld_query_interval;
    msg[26] = (uint8_t)(n >> 8);
    msg[27] = (uint8_t)n;
    if (n > 0)
      memcpy(msg + 28, srcs, 16 * (size_t)n);
  }
  sockaddr_in6 to;
  memset(&to, 0, sizeof(to));
  to.sin6_family = AF_INET6;
  if (toGroup)
    memcpy(&to.sin6_addr, grp, 16);
  else if (inet_pton(AF_INET6, "ff02::1", &to.sin6_addr) != 1)
    orvLog_debug("inet_pton: error\n");
  int ret = 0;
  unsigned int index = ifp->ifindex;
  // The kernel writes the checksum at byte 2 of the message, which the memset left zero.
  int offset = 2;
  if (setsockopt(router.icmpv6_sock, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index)) != 0) {
    orvLog_debug("can't set IPV6_MULTICAST_IF\n");
    ret = 1;
  } else if (setsockopt(router.icmpv6_sock, SOL_RAW, IPV6_CHECKSUM, &offset, sizeof(offset)) != 0) {
    // The checksum offset of a raw socket is a raw-level option (RFC 3542).
    orvLog_debug("IPV6_CHECKSUM: failed\n");
    ret = 1;
  } else {
    orvLog_debug("Sending Query size: %d \n", (int)len);
    static const uint8_t hbh[8] = {0x3A, 0x00, 0x01, 0x00, 0x05, 0x02, 0x00, 0x00};
    // Aligned because the bytes are written through a cmsghdr pointer.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(hbh))];
    memset(control, 0, sizeof(control));
    iovec iov = {msg, len};
    msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_name = &to;
    mh.msg_namelen = sizeof(to);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    cmsghdr *cm = CMSG_FIRSTHDR(&mh);
    cm->cmsg_level = IPPROTO_IPV6;
    cm->cmsg_type = IPV6_HOPOPTS;
    cm->cmsg_len = CMSG_LEN(sizeof(hbh));
    memcpy(CMSG_DATA(cm), hbh, sizeof(hbh));
    if (sendmsg(router.icmpv6_sock, &mh, MSG_DONTROUTE) < 0)
      orvLog_error("sendmsg failed with err %d: %s\n", errno, strerror(errno));
  }
  if (msg != small)
    free(msg);
  return ret;
}

int vaskd_mld_leave_membership_query(vaskd_interface_obj *ifp, vaskd_group_obj *gp, const void *srcs, int n)
{
  if (gp == nullptr)
    return 1;
  return vaskd_mld_membership_query(ifp, gp->addr, (const uint8_t *)srcs, n, 0, 1);
}
