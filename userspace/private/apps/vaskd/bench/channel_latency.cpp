// Channel change for scripts/bench.d/lab: from the box's report leaving its link (the kernel's
// time stamp of the frame at the box) to the gateway's forwarding rule committed (the nf_tables
// notification of the (group, source) element, read at once) and to the first packet of the
// stream arriving at the box (the kernel's time stamp), while OTHERS other channels are
// watched by the same box.
//   vaskd_channel_bench BOX_NS BOX_DEV GATEWAY_NS GROUP SOURCE COUNT OTHERS   (from the root namespace)
// Each join is followed by its leave, and the next join waits until the element is gone.
#include "tapframe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using orvtest::readTapFrame;
using orvtest::TapFrame;

namespace {

double nowUs() { return orvtest::tapClockUs(); }

// Runs fn inside the named namespace and comes back (sockets keep the namespace they were made in).
template <class F> auto inNs(const char *ns, F fn) { return orvtest::inNetns(ns, decltype(fn())(), fn); }

// An nf_tables notification of the type holding the bytes.
bool holds(const uint8_t *buf, ssize_t len, int type, const void *bytes, size_t n)
{
  for (const nlmsghdr *h = (const nlmsghdr *)buf; NLMSG_OK(h, (unsigned)len); h = NLMSG_NEXT(h, len))
    if (h->nlmsg_type == ((NFNL_SUBSYS_NFTABLES << 8) | type) &&
        (n == 0 || memmem(NLMSG_DATA(h), h->nlmsg_len - NLMSG_HDRLEN, bytes, n) != nullptr))
      return true;
  return false;
}

// The (group, source) element of a set, or (a backend that writes one rule an entry) a rule
// naming the group.
bool elemOf(const uint8_t *buf, ssize_t len, int type, const uint8_t key[8])
{
  return holds(buf, len, type, key, 8) || (type == NFT_MSG_NEWSETELEM && holds(buf, len, NFT_MSG_NEWRULE, key, 4));
}

// The kernel's time stamp of a frame, microseconds.
void print(const char *what, std::vector<double> v)
{
  if (v.empty()) {
    printf("    %s: none\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  printf("    %s: median %.3f ms, p99 %.3f ms, min %.3f, max %.3f ms\n", what, v[v.size() / 2] / 1e3,
         v[std::min(v.size() - 1, (size_t)(v.size() * 0.99))] / 1e3, v.front() / 1e3, v.back() / 1e3);
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc < 8) {
    fprintf(stderr, "usage: vaskd_channel_bench BOX_NS BOX_DEV GATEWAY_NS GROUP SOURCE COUNT OTHERS\n");
    return 2;
  }
  const char *box = argv[1], *dev = argv[2], *gw = argv[3];
  in_addr group{}, source{};
  if (inet_pton(AF_INET, argv[4], &group) != 1 || inet_pton(AF_INET, argv[5], &source) != 1)
    return 2;
  int count = atoi(argv[6]), others = atoi(argv[7]);
  uint8_t key[8];
  memcpy(key, &group, 4);
  memcpy(key + 4, &source, 4);

  int nft = inNs(gw, [] { return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER); });
  int grp = NFNLGRP_NFTABLES, big = 4 << 20;
  sockaddr_nl nl{};
  nl.nl_family = AF_NETLINK;
  if (nft < 0 || bind(nft, (sockaddr *)&nl, sizeof(nl)) != 0 ||
      setsockopt(nft, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &grp, sizeof(grp)) != 0) {
    perror("nf_tables notifications");
    return 1;
  }
  setsockopt(nft, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
  unsigned ifindex = inNs(box, [&] { return if_nametoindex(dev); });
  int tap = inNs(box, [] { return socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)); });
  int on = 1;
  setsockopt(tap, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = (int)ifindex;
  if (ifindex == 0 || tap < 0 || bind(tap, (sockaddr *)&sll, sizeof(sll)) != 0) {
    perror("tap on the box's link");
    return 1;
  }
  // The other channels: joined once, held throughout.
  std::vector<int> held;  // ten a socket: the box's kernel bounds the memberships of one socket
  for (int i = 0; i < others; i++) {
    if (i % 10 == 0)
      held.push_back(inNs(box, [] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }));
    ip_mreq_source m{};
    m.imr_multiaddr.s_addr = htonl(0xE8030001u + (uint32_t)i);  // 232.3.0.1 on
    m.imr_sourceaddr = source;
    m.imr_interface.s_addr = INADDR_ANY;
    if (setsockopt(held.back(), IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &m, sizeof(m)) != 0) {
      perror("other channel");
      return 1;
    }
  }
  if (others > 0)  // their elements are in before the first figure
    for (double end = nowUs() + 3e6; nowUs() < end;) {
      pollfd p{nft, POLLIN, 0};
      uint8_t b[16384];
      if (poll(&p, 1, 500) == 1)
        while (recv(nft, b, sizeof(b), MSG_DONTWAIT) > 0) {
        }
      else
        break;
    }

  std::vector<double> toRule, toFirst;
  int lost = 0;
  for (int n = 0; n < count; n++) {
    for (uint8_t b[4096]; recv(tap, b, sizeof(b), 0) > 0;) {
    }
    int member = inNs(box, [] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    ip_mreq_source m{};
    m.imr_multiaddr = group;
    m.imr_sourceaddr = source;
    if (setsockopt(member, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &m, sizeof(m)) != 0) {
      perror("join");
      return 1;
    }
    double wire = 0, rule = 0, first = 0, end = nowUs() + 3e6;
    while ((wire == 0 || rule == 0 || first == 0) && nowUs() < end) {
      pollfd p[2] = {{nft, POLLIN, 0}, {tap, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0)
        continue;
      uint8_t b[16384];
      ssize_t r;
      if (p[0].revents && (r = recv(nft, b, sizeof(b), MSG_DONTWAIT)) > 0 && rule == 0 &&
          elemOf(b, r, NFT_MSG_NEWSETELEM, key))
        rule = nowUs();
      while (true) {
        TapFrame f = readTapFrame(tap, b, sizeof(b), 0);
        r = f.n;
        if (r <= 0)
          break;
        if (r < 20 || (b[0] >> 4) != 4)
          continue;
        size_t ihl = (size_t)(b[0] & 0x0F) * 4;
        if (wire == 0 && f.pktType == PACKET_OUTGOING && b[9] == IPPROTO_IGMP && (size_t)r >= ihl + 16 &&
            b[ihl] == 0x22 && memmem(b + ihl + 8, (size_t)r - ihl - 8, &group, 4) != nullptr)
          wire = f.stampUs;
        else if (first == 0 && f.pktType != PACKET_OUTGOING && b[9] == IPPROTO_UDP && memcmp(b + 16, &group, 4) == 0 &&
                 memcmp(b + 12, &source, 4) == 0)
          first = f.stampUs;
      }
    }
    close(member);  // the leave
    if (wire != 0 && rule != 0 && first != 0) {
      toRule.push_back(rule - wire);
      toFirst.push_back(first - wire);
    } else {
      lost++;
    }
    // Gone: its element deleted, or a whole table written again without the group's rule.
    bool gone = false, rewrite = false, named = false;
    for (end = nowUs() + 5e6; !gone && nowUs() < end;) {
      pollfd p{nft, POLLIN, 0};
      uint8_t b[16384];
      ssize_t r;
      if (poll(&p, 1, 20) == 1 && (r = recv(nft, b, sizeof(b), MSG_DONTWAIT)) > 0) {
        gone = holds(b, r, NFT_MSG_DELSETELEM, key, 8);
        if (holds(b, r, NFT_MSG_NEWTABLE, nullptr, 0))
          rewrite = true, named = false;
        named = named || holds(b, r, NFT_MSG_NEWRULE, key, 4);
        if (holds(b, r, NFT_MSG_NEWGEN, nullptr, 0)) {
          gone = gone || (rewrite && !named);
          rewrite = named = false;
        }
      }
    }
  }
  printf("  %s from %s, %d other channels watched: %zu joins%s\n", argv[4], argv[5], others, toRule.size(),
         lost ? (", " + std::to_string(lost) + " without a figure").c_str() : "");
  print("report on the wire to the rule committed", toRule);
  print("report on the wire to the first packet at the box", toFirst);
  for (int h : held)
    close(h);
  return toRule.empty() ? 1 : 0;
}
