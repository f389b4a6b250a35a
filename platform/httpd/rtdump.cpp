// One rtnetlink dump of the bridge's tables, for the status page.
#include "httpd.h"

#include "orv_fd.h"

#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>

namespace httpd {

// Sends one dump request and hands each matching reply to the callback, which returns false to
// stop early; that still counts as success. On false, some messages may already have been
// delivered.
bool rtDump(uint16_t type, const void *body, size_t bodyLen, uint16_t replyType, size_t minBody,
            const std::function<bool(const nlmsghdr *)> &each)
{
  OrvFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0 || bodyLen > 64)
    return false;
  // Limits each receive to one second, so that a missing reply ends in false instead of blocking
  // the page.
  timeval tv = {1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  alignas(nlmsghdr) char req[NLMSG_LENGTH(64)] = {};
  nlmsghdr *nh = (nlmsghdr *)req;
  nh->nlmsg_len = (uint32_t)NLMSG_LENGTH(bodyLen);
  nh->nlmsg_type = type;
  nh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nh->nlmsg_seq = 1;
  memcpy(NLMSG_DATA(nh), body, bodyLen);
  if (send(fd.get(), req, nh->nlmsg_len, 0) != (ssize_t)nh->nlmsg_len)
    return false;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0)
      return false;
    size_t left = (size_t)n;
    for (nlmsghdr *m = (nlmsghdr *)buf; NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
      if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR)
        return true;
      // Dropping short messages here lets callbacks read their fixed header without a length
      // check. A replyType of 0 accepts every type.
      if ((replyType != 0 && m->nlmsg_type != replyType) || m->nlmsg_len < NLMSG_LENGTH(minBody))
        continue;
      if (!each(m))
        return true;
    }
  }
}

}  // namespace httpd
