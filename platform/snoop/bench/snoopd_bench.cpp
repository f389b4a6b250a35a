// Figures for scripts/bench.d/snoopd:
//   snoopd_bench join|join6 GWNS HOSTNS PORT N  join latency (IGMP | MLD): a host's report on the wire (its kernel
//                                           timestamp at the host) to the bridge's database
//                                           entry on PORT (the rtnetlink notification)
//   snoopd_bench rate HOSTNS PATH N [PACE]  reports per second: N IGMPv2 reports sent from the
//                                           host (as fast as it can, or PACE a second), counted
//                                           at vaskd's end PATH; the count also on stderr
#include "tapframe.h"

#include <arpa/inet.h>
#include <errno.h>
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
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using orvtest::readTapFrame;
using orvtest::TapFrame;

namespace {

// Measures the snooping path two ways. For join latency, one thread joins a fresh group per round
// and waits on two sockets at once: a packet tap in the host's namespace, which gives the kernel's
// send time, and an rtnetlink socket in the gateway's namespace, which shows the new database
// entry. For throughput, a second thread sends raw reports from the host's namespace while the
// main thread counts datagrams on a Unix socket. The times subtracted from each other are on the
// realtime clock, the one the kernel's packet timestamps use. Sockets keep the network namespace
// they were created in, so the order of namespace switches and socket calls matters.
double realNow()
{
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Moves only the calling thread into the named network namespace. Sockets that are already open
// stay in the namespace where they were made.
bool enter(const char *ns)
{
  char path[256];
  snprintf(path, sizeof(path), "/var/run/netns/%s", ns);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    fprintf(stderr, "cannot enter %s: %s\n", ns, strerror(errno));
    return false;
  }
  close(fd);
  return true;
}

// Whether the frame is an IGMP report that names the group (a v2 report, or any record of a
// v3 report: the kernel merges pending changes, such as the last group's leave, into one).
bool reportNames(const uint8_t *f, size_t n, uint32_t grp)
{
  if (n < 14 + 20 || f[12] != 0x08 || f[13] != 0x00 || f[14 + 9] != 2)
    return false;
  // The header length is counted in 32-bit words: a first byte of 0x46 gives 6 * 4 = 24 bytes,
  // which is the usual size when a router alert option is present.
  size_t ihl = (size_t)(f[14] & 0x0F) * 4;
  if (n < 14 + ihl + 8)
    return false;
  const uint8_t *g = f + 14 + ihl;
  size_t left = n - 14 - ihl;
  // Version 2 and version 1 reports carry a single group at offset 4, so one comparison settles
  // it.
  if (g[0] == 0x16 || g[0] == 0x12)
    return memcmp(g + 4, &grp, 4) == 0;
  if (g[0] != 0x22)
    return false;
  size_t records = (size_t)(g[6] << 8 | g[7]), at = 8;
  // The bound leaves room for a whole 8-byte record head, so a record count larger than the frame
  // cannot take the comparison past the end.
  for (size_t r = 0; r < records && at + 8 <= left; r++) {
    if (memcmp(g + at + 4, &grp, 4) == 0)
      return true;
    // Records vary in size: 8 bytes, then auxiliary data in 4-byte words, then 4 bytes per source.
    // A record at 8 with two sources and no auxiliary data puts the next one at 8 + 8 + 8 = 24.
    at += 8 + (size_t)g[at + 1] * 4 + (size_t)(g[at + 2] << 8 | g[at + 3]) * 4;
  }
  return false;
}

// Whether the frame is an MLD report that names the group (v1, or any record of a v2 report).
bool mldReportNames(const uint8_t *f, size_t n, const in6_addr &grp)
{
  // Ethernet, IPv6, one 8-byte hop-by-hop header, ICMPv6.
  if (n < 14 + 48 + 8 || f[12] != 0x86 || f[13] != 0xDD || f[14 + 6] != 0 || f[14 + 40] != 58)
    return false;
  // 48 is the 40-byte IPv6 header plus the 8-byte hop-by-hop header. The check above has confirmed
  // both, so the MLD message starts at byte 62.
  const uint8_t *m = f + 14 + 48;
  size_t left = n - 14 - 48;
  if (m[0] == 131)
    return left >= 24 && memcmp(m + 8, &grp, 16) == 0;
  if (m[0] != 143)
    return false;
  size_t records = (size_t)(m[6] << 8 | m[7]), at = 8;
  for (size_t r = 0; r < records && at + 20 <= left; r++) {
    if (memcmp(m + at + 4, &grp, 16) == 0)
      return true;
    // The same walk as for IGMPv3 with 16-byte addresses: a record with one source and no
    // auxiliary data takes 20 + 16 = 36 bytes.
    at += 20 + (size_t)m[at + 1] * 4 + (size_t)(m[at + 2] << 8 | m[at + 3]) * 16;
  }
  return false;
}

// Whether an RTM_NEWMDB notification adds the group (4 or 16 bytes) on the port.
bool mdbAdds(const nlmsghdr *h, uint32_t port, const void *grp, bool v6)
{
  if (h->nlmsg_type != RTM_NEWMDB || h->nlmsg_len < NLMSG_LENGTH(sizeof(br_port_msg)))
    return false;
  int len = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(br_port_msg));
  // Entries sit three attributes deep (MDBA_MDB, MDBA_MDB_ENTRY, MDBA_MDB_ENTRY_INFO), and each
  // level has its own remaining length. The types are masked because the kernel may set the nested
  // flag in them.
  for (rtattr *a = (rtattr *)((char *)NLMSG_DATA(h) + NLMSG_ALIGN(sizeof(br_port_msg))); RTA_OK(a, len);
       a = RTA_NEXT(a, len)) {
    if ((a->rta_type & NLA_TYPE_MASK) != MDBA_MDB)
      continue;
    int l2 = (int)RTA_PAYLOAD(a);
    for (rtattr *b = (rtattr *)RTA_DATA(a); RTA_OK(b, l2); b = RTA_NEXT(b, l2)) {
      if ((b->rta_type & NLA_TYPE_MASK) != MDBA_MDB_ENTRY)
        continue;
      int l3 = (int)RTA_PAYLOAD(b);
      for (rtattr *c = (rtattr *)RTA_DATA(b); RTA_OK(c, l3); c = RTA_NEXT(c, l3)) {
        // The payload may be longer than the entry, since further attributes can follow it, so
        // only a shorter one is refused.
        if ((c->rta_type & NLA_TYPE_MASK) != MDBA_MDB_ENTRY_INFO || RTA_PAYLOAD(c) < sizeof(br_mdb_entry))
          continue;
        br_mdb_entry e;
        memcpy(&e, RTA_DATA(c), sizeof(e));
        if (e.ifindex != port)
          continue;
        if (!v6 && e.addr.proto == htons(ETH_P_IP) && memcmp(&e.addr.u.ip4, grp, 4) == 0)
          return true;
        if (v6 && e.addr.proto == htons(ETH_P_IPV6) && memcmp(&e.addr.u.ip6, grp, 16) == 0)
          return true;
      }
    }
  }
  return false;
}

int join(const char *gwNs, const char *hostNs, const char *portName, int count, bool v6)
{
  if (!enter(gwNs))
    return 1;
  uint32_t port = if_nametoindex(portName);
  int mdb = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  int group = RTNLGRP_MDB;
  if (port == 0 || mdb < 0 || bind(mdb, (sockaddr *)&sa, sizeof(sa)) != 0 ||
      setsockopt(mdb, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
    fprintf(stderr, "no port %s or rtnetlink\n", portName);
    return 1;
  }
  if (!enter(hostNs))
    return 1;
  int tap = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  int on = 1;
  setsockopt(tap, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = (int)if_nametoindex("eth0");
  if (bind(tap, (sockaddr *)&sll, sizeof(sll)) != 0) {
    fprintf(stderr, "no tap on the host's eth0\n");
    return 1;
  }
  std::vector<double> ms;
  int timeouts = 0;
  for (int i = 0; i < count; i++) {
    uint32_t grp = htonl(0xEF140000u | (uint32_t)((i / 250) << 8) | (uint32_t)(i % 250 + 1));  // 239.20.x.y
    in6_addr grp6{};
    grp6.s6_addr[0] = 0xFF;
    grp6.s6_addr[1] = 0x0E;
    grp6.s6_addr[13] = 0x20;
    grp6.s6_addr[14] = (uint8_t)(i >> 8);
    grp6.s6_addr[15] = (uint8_t)i;  // ff0e::20:x:y
    int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int r;
    if (v6) {
      ipv6_mreq mr{};
      mr.ipv6mr_multiaddr = grp6;
      mr.ipv6mr_interface = (unsigned)sll.sll_ifindex;
      r = setsockopt(s, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mr, sizeof(mr));
    } else {
      ip_mreqn mr{};
      mr.imr_multiaddr.s_addr = grp;
      mr.imr_ifindex = sll.sll_ifindex;
      r = setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr));
    }
    if (r != 0) {
      fprintf(stderr, "join %d: %s\n", i, strerror(errno));
      close(s);
      return 1;
    }
    double wire = 0, entry = 0, end = realNow() + 2;
    while ((wire == 0 || entry == 0) && realNow() < end) {
      pollfd p[2] = {{tap, POLLIN, 0}, {mdb, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0)
        continue;
      if (p[1].revents) {
        alignas(nlmsghdr) uint8_t buf[8192];
        ssize_t n = recv(mdb, buf, sizeof(buf), MSG_DONTWAIT);
        double at = realNow();
        for (nlmsghdr *h = (nlmsghdr *)buf; n > 0 && NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n))
          if (entry == 0 && mdbAdds(h, port, v6 ? (const void *)&grp6 : (const void *)&grp, v6))
            entry = at;
      }
      if (p[0].revents) {
        uint8_t f[2048];
        TapFrame t = readTapFrame(tap, f, sizeof(f), MSG_DONTWAIT);
        ssize_t n = t.n;
        if (n > 0 && wire == 0 && t.pktType == PACKET_OUTGOING &&
            (v6 ? mldReportNames(f, (size_t)n, grp6) : reportNames(f, (size_t)n, grp)))
          wire = t.stampUs / 1e6;
      }
    }
    close(s);  // the leave
    if (wire == 0 || entry == 0)
      timeouts++;
    else
      ms.push_back((entry - wire) * 1000);
    usleep(2000);
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) {
    printf("no join completed (%d timed out)\n", timeouts);
    return 1;
  }
  printf("%zu joins: median %.3f ms, p99 %.3f ms, max %.3f ms, %d timed out\n", ms.size(), ms[ms.size() / 2],
         ms[std::min(ms.size() - 1, (size_t)(ms.size() * 0.99))], ms.back(), timeouts);
  return 0;
}

int rate(const char *hostNs, const char *path, int count, double pace)
{
  int sink = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un su{};
  su.sun_family = AF_UNIX;
  snprintf(su.sun_path, sizeof(su.sun_path), "%s", path);
  unlink(path);
  int big = 8 << 20;
  setsockopt(sink, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
  if (bind(sink, (sockaddr *)&su, sizeof(su)) != 0) {
    fprintf(stderr, "bind %s: %s\n", path, strerror(errno));
    return 1;
  }
  std::atomic<double> sentIn{0};
  std::thread sender([&] {
    if (!enter(hostNs))
      return;
    int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = (int)if_nametoindex("eth0");
    to.sll_halen = 6;
    uint8_t f[60] = {0x01, 0x00, 0x5e, 0x15, 0,    0, 0x02, 0, 0, 0, 0,   0x11, 0x08, 0x00, 0x46, 0xc0,
                     0,    32,   0,    0,    0x40, 0, 1,    2, 0, 0, 192, 168,  1,    11,   239,  21,
                     0,    0,    0x94, 0x04, 0,    0, 0x16, 0, 0, 0, 239, 21,   0,    0};
    double t0 = realNow();
    for (int i = 0; i < count; i++) {
      // At the pace given (0: as fast as the host sends).
      if (pace > 0 && i % 50 == 0) {
        double ahead = t0 + i / pace - realNow();
        if (ahead > 0)
          usleep((useconds_t)(ahead * 1e6));
      }
      f[4] = f[32] = f[44] = (uint8_t)((i >> 8) & 0x7F);
      f[5] = f[33] = f[45] = (uint8_t)i;
      memcpy(to.sll_addr, f, 6);
      while (sendto(s, f, sizeof(f), 0, (sockaddr *)&to, sizeof(to)) < 0 && errno == ENOBUFS)
        usleep(50);
    }
    sentIn = realNow() - t0;
    close(s);
  });
  int got = 0;
  double first = 0, last = 0;
  uint8_t buf[4096];
  timeval idle = {1, 0};
  setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof(idle));
  for (;;) {
    // A second without a message: the rest was lost.
    if (recv(sink, buf, sizeof(buf), 0) <= 0)
      break;
    last = realNow();
    if (got++ == 0)
      first = last;
    if (got == count)
      break;
  }
  sender.join();
  double span = last - first;
  printf("%d reports sent in %.3f s (%.0f/s); %d passed up in %.3f s: %.0f reports/s (%.1f%% delivered)\n", count,
         sentIn.load(), count / sentIn.load(), got, span, span > 0 ? got / span : 0.0, 100.0 * got / count);
  fprintf(stderr, "%d\n", got);
  unlink(path);
  return 0;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc == 6 && strcmp(argv[1], "join") == 0)
    return join(argv[2], argv[3], argv[4], atoi(argv[5]), false);
  if (argc == 6 && strcmp(argv[1], "join6") == 0)
    return join(argv[2], argv[3], argv[4], atoi(argv[5]), true);
  if ((argc == 5 || argc == 6) && strcmp(argv[1], "rate") == 0)
    return rate(argv[2], argv[3], atoi(argv[4]), argc == 6 ? atof(argv[5]) : 0);
  fprintf(stderr, "usage: snoopd_bench join|join6 GWNS HOSTNS PORT N | rate HOSTNS PATH N [PER-SECOND]\n");
  return 2;
}
