// Reading one named counter is a single NFT_MSG_GETOBJ: no ruleset cache, no listing to parse,
// so a refresh of every box costs a few small messages and no heap.
#include "counters.h"

#include <arpa/inet.h>
#include <endian.h>
#include <errno.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace fcctl {
namespace {

// Appends one attribute to the message in buf (of room cap); false when it does not fit.
bool putAttr(char *buf, size_t cap, uint16_t type, const void *data, size_t len)
{
  nlmsghdr *nh = (nlmsghdr *)buf;
  size_t at = NLMSG_ALIGN(nh->nlmsg_len), need = NLA_ALIGN(NLA_HDRLEN + len);
  if (at + need > cap)
    return false;
  nlattr *a = (nlattr *)(buf + at);
  a->nla_type = type;
  a->nla_len = (uint16_t)(NLA_HDRLEN + len);
  memcpy((char *)a + NLA_HDRLEN, data, len);
  memset((char *)a + NLA_HDRLEN + len, 0, need - NLA_HDRLEN - len);
  nh->nlmsg_len = (uint32_t)(at + need);
  return true;
}

// Calls each(type, payload, length) for the attributes in [p, p + len), bounded by len.
template <class F> void walkAttrs(const char *p, size_t len, F each)
{
  while (len >= NLA_HDRLEN) {
    const nlattr *a = (const nlattr *)p;
    if (a->nla_len < NLA_HDRLEN || a->nla_len > len)
      return;
    each(a->nla_type & NLA_TYPE_MASK, p + NLA_HDRLEN, (size_t)(a->nla_len - NLA_HDRLEN));
    size_t step = NLA_ALIGN(a->nla_len);
    if (step >= len)
      return;
    p += step;
    len -= step;
  }
}

uint64_t be64At(const char *p)
{
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return be64toh(v);
}

}  // namespace

int openNfSocket()
{
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0)
    return -1;
  struct timeval tv = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // A refusal echoes only the header of the message refused.
  int one = 1;
  setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof(one));
  return fd;
}

bool addCounter(int fd, uint8_t family, const char *table, const char *name, uint64_t *packets, uint64_t *bytes)
{
  static uint32_t seq;
  alignas(nlmsghdr) char req[256] = {};
  nlmsghdr *nh = (nlmsghdr *)req;
  nh->nlmsg_len = NLMSG_LENGTH(sizeof(nfgenmsg));
  nh->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETOBJ;
  nh->nlmsg_flags = NLM_F_REQUEST;
  nh->nlmsg_seq = ++seq;
  nfgenmsg *g = (nfgenmsg *)NLMSG_DATA(nh);
  g->nfgen_family = family;
  g->version = NFNETLINK_V0;
  uint32_t type = htonl(NFT_OBJECT_COUNTER);
  if (!putAttr(req, sizeof(req), NFTA_OBJ_TABLE, table, strlen(table) + 1) ||
      !putAttr(req, sizeof(req), NFTA_OBJ_NAME, name, strlen(name) + 1) ||
      !putAttr(req, sizeof(req), NFTA_OBJ_TYPE, &type, sizeof(type)))
    return false;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, req, nh->nlmsg_len, 0, (sockaddr *)&kernel, sizeof(kernel)) != (ssize_t)nh->nlmsg_len)
    return false;
  alignas(nlmsghdr) char buf[1024];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    for (nlmsghdr *r = (nlmsghdr *)buf; NLMSG_OK(r, (unsigned)n); r = NLMSG_NEXT(r, n)) {
      if (r->nlmsg_seq != nh->nlmsg_seq)
        continue;
      if (r->nlmsg_type == NLMSG_ERROR || r->nlmsg_type == NLMSG_DONE)
        return false;
      if (r->nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWOBJ) ||
          r->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg)))
        return false;
      bool gotP = false, gotB = false;
      uint64_t p = 0, b = 0;
      walkAttrs((const char *)NLMSG_DATA(r) + NLMSG_ALIGN(sizeof(nfgenmsg)),
                r->nlmsg_len - NLMSG_LENGTH(sizeof(nfgenmsg)), [&](int t, const char *v, size_t len) {
                  if (t != NFTA_OBJ_DATA)
                    return;
                  walkAttrs(v, len, [&](int ct, const char *cv, size_t clen) {
                    if (clen != sizeof(uint64_t))
                      return;
                    if (ct == NFTA_COUNTER_PACKETS) {
                      p = be64At(cv);
                      gotP = true;
                    } else if (ct == NFTA_COUNTER_BYTES) {
                      b = be64At(cv);
                      gotB = true;
                    }
                  });
                });
      if (!gotP || !gotB)
        return false;
      *packets += p;
      *bytes += b;
      return true;
    }
  }
}

}  // namespace fcctl
