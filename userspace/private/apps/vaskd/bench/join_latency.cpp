// Join latency for scripts/bench.d/vaskd: from a host's IGMPv2 report leaving its link (the
// kernel's time stamp of the frame at the host) to the bridge's database announcing the entry
// (RTM_NEWMDB, read at once), for whoever makes the entry: vaskd through snoopd, or the
// bridge's own snooping as the anchor.
//   vaskd_join_bench HOST_NS GATEWAY_NS COUNT      (run from the root namespace)
// The host's link is eth0; each join is followed by its leave before the next group.
#include "tapframe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_bridge.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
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

// Opens a socket inside a named namespace (sockets keep the namespace they were made in).
int socketIn(const char *ns, int domain, int type, int proto)
{
  return orvtest::inNetns(ns, -1, [&] { return socket(domain, type | SOCK_CLOEXEC, proto); });
}

unsigned ifindexIn(const char *ns, const char *name)
{
  int s = socketIn(ns, AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
  unsigned idx = (s >= 0 && ioctl(s, SIOCGIFINDEX, &ifr) == 0) ? (unsigned)ifr.ifr_ifindex : 0;
  if (s >= 0)
    close(s);
  return idx;
}

// True when an MDB notification of the type names the IPv4 group.
bool mdbNames(const uint8_t *buf, ssize_t len, uint16_t type, uint32_t group)
{
  for (const nlmsghdr *h = (const nlmsghdr *)buf; NLMSG_OK(h, (unsigned)len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type != type)
      continue;
    const uint8_t *p = (const uint8_t *)NLMSG_DATA(h) + NLMSG_ALIGN(sizeof(br_port_msg));
    int left = (int)h->nlmsg_len - NLMSG_LENGTH(sizeof(br_port_msg));
    for (const rtattr *a = (const rtattr *)p; RTA_OK(a, left); a = RTA_NEXT(a, left)) {
      if (a->rta_type != MDBA_MDB)
        continue;
      int l2 = (int)RTA_PAYLOAD(a);
      for (const rtattr *e = (const rtattr *)RTA_DATA(a); RTA_OK(e, l2); e = RTA_NEXT(e, l2)) {
        if (e->rta_type != MDBA_MDB_ENTRY)
          continue;
        int l3 = (int)RTA_PAYLOAD(e);
        for (const rtattr *i = (const rtattr *)RTA_DATA(e); RTA_OK(i, l3); i = RTA_NEXT(i, l3)) {
          if (i->rta_type != MDBA_MDB_ENTRY_INFO || RTA_PAYLOAD(i) < sizeof(br_mdb_entry))
            continue;
          const br_mdb_entry *m = (const br_mdb_entry *)RTA_DATA(i);
          if (m->addr.proto == htons(ETH_P_IP) && m->addr.u.ip4 == group)
            return true;
        }
      }
    }
  }
  return false;
}

// The host's IGMPv2 report (or leave) for the group, seen leaving its link.
bool reportOf(const uint8_t *b, ssize_t n, uint32_t group, uint8_t kind)
{
  if (n < 28 || (b[0] >> 4) != 4 || b[9] != 2)
    return false;
  size_t ihl = (size_t)(b[0] & 0x0F) * 4;
  return (size_t)n >= ihl + 8 && b[ihl] == kind && memcmp(b + ihl + 4, &group, 4) == 0;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc < 4) {
    fprintf(stderr, "usage: vaskd_join_bench HOST_NS GATEWAY_NS COUNT\n");
    return 2;
  }
  const char *host = argv[1], *gw = argv[2];
  int count = atoi(argv[3]);
  int mdb = socketIn(gw, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  sockaddr_nl nl{};
  nl.nl_family = AF_NETLINK;
  nl.nl_groups = 1u << (RTNLGRP_MDB - 1);
  // ETH_P_ALL: a socket bound to one protocol sees no outgoing frames.
  int tap = socketIn(host, AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_ALL));
  int on = 1;
  setsockopt(tap, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  unsigned eth0 = ifindexIn(host, "eth0");
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = (int)eth0;
  if (mdb < 0 || bind(mdb, (sockaddr *)&nl, sizeof(nl)) != 0 || tap < 0 || eth0 == 0 ||
      bind(tap, (sockaddr *)&sll, sizeof(sll)) != 0) {
    perror("set-up");
    return 1;
  }
  std::vector<double> lat;
  int lost = 0;
  for (int n = 0; n < count; n++) {
    // Ten groups in turn: a left group lingers in vaskd for its deletion time.
    uint32_t group = htonl(0xEF0A0001u + (uint32_t)(n % 10));
    int member = socketIn(host, AF_INET, SOCK_DGRAM, 0);
    ip_mreqn mr{};
    mr.imr_multiaddr.s_addr = group;
    mr.imr_ifindex = (int)eth0;
    if (member < 0 || setsockopt(member, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) != 0) {
      perror("join");
      return 1;
    }
    double sent = 0, entry = 0, end = nowUs() + 2e6;
    while ((sent == 0 || entry == 0) && nowUs() < end) {
      pollfd p[2] = {{tap, POLLIN, 0}, {mdb, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0)
        continue;
      uint8_t b[8192];
      ssize_t r;
      if (p[1].revents && (r = recv(mdb, b, sizeof(b), MSG_DONTWAIT)) > 0 && entry == 0 &&
          mdbNames(b, r, RTM_NEWMDB, group))
        entry = nowUs();
      if (p[0].revents) {
        TapFrame f = readTapFrame(tap, b, sizeof(b), 0);
        if ((r = f.n) > 0 && sent == 0 && reportOf(b, r, group, 0x16))
          sent = f.stampUs;
      }
    }
    if (sent != 0 && entry != 0)
      lat.push_back(entry - sent);
    else
      lost++;
    close(member);  // the leave; its entry goes before the next group
    end = nowUs() + 2e6;
    bool gone = false;
    while (!gone && nowUs() < end) {
      pollfd p{mdb, POLLIN, 0};
      uint8_t b[8192];
      ssize_t r;
      if (poll(&p, 1, 20) == 1 && (r = recv(mdb, b, sizeof(b), MSG_DONTWAIT)) > 0)
        gone = mdbNames(b, r, RTM_DELMDB, group);
    }
    for (uint8_t b[2048]; recv(tap, b, sizeof(b), 0) > 0;) {
    }
  }
  if (lat.empty()) {
    printf("no entry appeared (%d joins)\n", count);
    return 1;
  }
  std::sort(lat.begin(), lat.end());
  double median = lat[lat.size() / 2], p99 = lat[std::min(lat.size() - 1, (size_t)(lat.size() * 0.99))];
  printf("%zu joins: median %.0f us, 99th percentile %.0f us%s\n", lat.size(), median, p99,
         lost ? (" (" + std::to_string(lost) + " without an entry)").c_str() : "");
  return 0;
}
