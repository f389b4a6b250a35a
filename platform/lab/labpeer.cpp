// labpeer: the small peers of the gateway lab that Debian has no program for: a multicast
// head-end, a receiver that joins a group (with IGMPv3 source filters) and counts what it gets,
// an SSDP announcer, and a NetBIOS name responder for nbtscan.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

// Runs one of four small network peers, picked by the first argument, until SIGTERM or SIGINT
// arrives. Each peer gets the arguments after its name, sets up one IPv4 UDP socket and then loops
// on g_stop, the flag the signal handler sets. Their results become the exit status: 2 for wrong
// arguments, 1 for a failed bind or join, 0 after a signal.
static volatile sig_atomic_t g_stop = 0;
// Only sets a flag, which is all that is needed: a signal also ends a nanosleep or poll early, so
// the loops come back to test it.
static void onSignal(int) { g_stop = 1; }

static bool parse4(const char *s, in_addr *a)
{
  // inet_pton takes dotted-quad text only, not host names, and stores the address in network byte
  // order, ready for the socket structures.
  if (inet_pton(AF_INET, s, a) != 1) {
    fprintf(stderr, "labpeer: not an IPv4 address: %s\n", s);
    return false;
  }
  return true;
}

static void sleepMs(long ms)
{
  // Split because nanosleep refuses a nanosecond part of a full second or more: 1500 ms becomes 1
  // s and 500000000 ns.
  timespec ts = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&ts, nullptr);
}

// mcast-send SRC TTL PPS GROUP...: a stream of numbered datagrams to each group, port 5004.
static int mcastSend(int argc, char **argv)
{
  if (argc < 4)
    return 2;
  in_addr src;
  if (!parse4(argv[0], &src))
    return 2;
  int ttl = atoi(argv[1]), pps = atoi(argv[2]);
  // Text that atoi reads as 0 lands here too and gets the rate of 50.
  if (pps <= 0 || pps > 10000)
    pps = 50;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr = src;
  // Binding to SRC fixes the sender address that receivers with a source filter match on. The port
  // is left at 0 for the kernel to pick.
  if (s < 0 || bind(s, (sockaddr *)&me, sizeof me) != 0) {
    perror("labpeer: bind");
    return 1;
  }
  // Without this the routing table would choose the outgoing interface for the groups.
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &src, sizeof src);
  // The default multicast TTL is 1, which a router does not forward.
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  std::vector<sockaddr_in> groups;
  for (int i = 3; i < argc; i++) {
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_port = htons(5004);
    if (!parse4(argv[i], &g.sin_addr))
      return 2;
    groups.push_back(g);
  }
  // Goes up once a round, so all groups get the same number in the same round.
  unsigned long seq = 0;
  while (!g_stop) {
    char buf[64];
    int n = snprintf(buf, sizeof buf, "tv %lu", seq++);
    for (auto &g : groups)
      sendto(s, buf, (size_t)n, 0, (sockaddr *)&g, sizeof g);
    // At 50 rounds a second the pause is 20 ms. The time spent sending comes on top.
    sleepMs(1000 / pps);
  }
  return 0;
}

// mcast-join IFADDR COUNTFILE GROUP [SOURCE]: holds the membership and keeps the number of
// datagrams received in COUNTFILE, and the time of the first one (ms since the join).
static int mcastJoin(int argc, char **argv)
{
  if (argc < 3)
    return 2;
  in_addr ifaddr, group, source{};
  if (!parse4(argv[0], &ifaddr) || !parse4(argv[2], &group) || (argc > 3 && !parse4(argv[3], &source)))
    return 2;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  // Lets several receivers on one host bind the same group and port.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_port = htons(5004);
  // Bound to the group, not to any address, so datagrams for other groups joined on this host do
  // not get counted.
  me.sin_addr = group;
  if (bind(s, (sockaddr *)&me, sizeof me) != 0) {
    perror("labpeer: bind");
    return 1;
  }
  timespec t0;
  // Taken before the join, so the time to the first datagram includes the join itself. The
  // monotonic clock is not moved by changes of the system time.
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int r;
  if (argc > 3) {
    ip_mreq_source m{};
    m.imr_multiaddr = group;
    m.imr_interface = ifaddr;
    m.imr_sourceaddr = source;
    r = setsockopt(s, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &m, sizeof m);
  } else {
    ip_mreq m{};
    m.imr_multiaddr = group;
    m.imr_interface = ifaddr;
    r = setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  }
  if (r != 0) {
    perror("labpeer: join");
    return 1;
  }
  unsigned long count = 0;
  // Stays at -1 until the first datagram, so a reader can tell none yet from one that came within
  // the first millisecond.
  long firstMs = -1;
  timespec lastWrite{};
  auto write = [&] {
    FILE *f = fopen(argv[1], "w");
    if (f) {
      fprintf(f, "%lu %ld\n", count, firstMs);
      fclose(f);
    }
  };
  // Writes "0 -1" once the join has succeeded, so a script can wait for the file before it starts
  // a sender.
  write();
  while (!g_stop) {
    pollfd p = {s, POLLIN, 0};
    // The 200 ms limit keeps the file refresh and the stop test going when no traffic arrives.
    if (poll(&p, 1, 200) > 0) {
      char buf[1500];
      if (recv(s, buf, sizeof buf, 0) > 0) {
        count++;
        if (firstMs < 0) {
          timespec now;
          clock_gettime(CLOCK_MONOTONIC, &now);
          // The nanosecond difference may be negative and still comes out right: from 5.9 s to 7.1
          // s is 2000 - 800 = 1200 ms.
          firstMs = (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
        }
      }
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // lastWrite starts at zero, so the first pass writes at once. After that the file is rewritten
    // at most every 250 ms, however fast datagrams come in.
    if ((now.tv_sec - lastWrite.tv_sec) * 1000 + (now.tv_nsec - lastWrite.tv_nsec) / 1000000 >= 250) {
      write();
      lastWrite = now;
    }
  }
  // Picks up what was counted since the last periodic write.
  write();
  return 0;
}

// ssdp-notify IFADDR LOCATION USN NT INTERVAL: ssdp:alive announcements.
static int ssdpNotify(int argc, char **argv)
{
  if (argc < 5)
    return 2;
  in_addr ifaddr;
  if (!parse4(argv[0], &ifaddr))
    return 2;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
  int ttl = 2;
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1900);
  inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
  int interval = atoi(argv[4]);
  if (interval <= 0)
    interval = 5;
  char msg[1024];
  int n = snprintf(msg, sizeof msg,
                   "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
                   "LOCATION: %s\r\nNT: %s\r\nNTS: ssdp:alive\r\nSERVER: Linux/5.10 UPnP/1.0 labpeer/1.0\r\n"
                   "USN: %s\r\n\r\n",
                   argv[1], argv[3], argv[2]);
  while (!g_stop) {
    sendto(s, msg, (size_t)n, 0, (sockaddr *)&to, sizeof to);
    // Waits in steps of 100 ms, 50 of them for an interval of 5 s, so a stop does not have to sit
    // out the whole interval.
    for (int i = 0; i < interval * 10 && !g_stop; i++)
      sleepMs(100);
  }
  return 0;
}

// nbns NAME IFNAME: answers NetBIOS node status requests (what nbtscan asks) with NAME.
static int nbns(int argc, char **argv)
{
  if (argc < 2)
    return 2;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_port = htons(137);
  if (s < 0 || bind(s, (sockaddr *)&me, sizeof me) != 0) {
    perror("labpeer: bind 137");
    return 1;
  }
  unsigned char mac[6] = {};
  ifreq ifr{};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", argv[1]);
  // If the interface has no readable hardware address, the reply carries the zeroed one.
  if (ioctl(s, SIOCGIFHWADDR, &ifr) == 0)
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
  char name[16];
  // Pads with spaces or cuts to exactly 15 characters: "LAB" gets 12 spaces. The 16th byte of a
  // NetBIOS name is the suffix, added per entry below.
  snprintf(name, sizeof name, "%-15.15s", argv[0]);
  while (!g_stop) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0)
      continue;
    unsigned char q[576];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(s, q, sizeof q, 0, (sockaddr *)&from, &fl);
    // Header, one question: 34-byte encoded name, type NBSTAT (0x21), class IN.
    if (n < 12 + 34 + 4 || (q[2] & 0x80) || q[5] != 1 || q[12] != 32)
      continue;
    // The question type follows the 12-byte header and the 34-byte name, high byte first.
    if (q[12 + 34] != 0x00 || q[12 + 35] != 0x21)
      continue;
    unsigned char r[300];
    size_t len = 0;
    // The request's transaction ID is echoed so that the asker can match the reply.
    r[len++] = q[0];
    r[len++] = q[1];
    r[len++] = 0x84;  // response, authoritative
    r[len++] = 0x00;
    // Four 16-bit counts: no question, one answer, no authority and no additional records.
    const unsigned char counts[] = {0, 0, 0, 1, 0, 0, 0, 0};
    memcpy(r + len, counts, 8);
    len += 8;
    memcpy(r + len, q + 12, 34);  // the question's name
    len += 34;
    // Type NBSTAT, class IN and a TTL of 0.
    const unsigned char rr[] = {0x00, 0x21, 0x00, 0x01, 0, 0, 0, 0};
    memcpy(r + len, rr, 8);
    len += 8;
    // The data length is known only after the names and statistics are in, so its two bytes are
    // skipped here and filled in at the end.
    size_t rdlenAt = len;
    len += 2;
    size_t rdStart = len;
    r[len++] = 2;  // names: the workstation and the file server entry
    for (unsigned char suffix : {0x00, 0x20}) {
      memcpy(r + len, name, 15);
      len += 15;
      r[len++] = suffix;
      r[len++] = 0x04;  // active, unique
      r[len++] = 0x00;
    }
    // The statistics block of 46 bytes starts with the hardware address, and the rest stays zero.
    memset(r + len, 0, 46);
    memcpy(r + len, mac, 6);
    len += 46;
    // 1 count byte, two entries of 18 and the 46 statistics bytes give 83, stored as 00 53. The
    // whole reply is 139 bytes, well inside r.
    size_t rdlen = len - rdStart;
    r[rdlenAt] = (unsigned char)(rdlen >> 8);
    r[rdlenAt + 1] = (unsigned char)rdlen;
    sendto(s, r, len, 0, (sockaddr *)&from, fl);
  }
  return 0;
}

int main(int argc, char **argv)
{
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  if (argc < 2) {
    fprintf(stderr, "usage: labpeer mcast-send|mcast-join|ssdp-notify|nbns ARGS...\n");
    return 2;
  }
  std::string cmd = argv[1];
  // An unknown command leaves this at 2 and so ends in the same message as wrong arguments.
  int r = 2;
  if (cmd == "mcast-send")
    r = mcastSend(argc - 2, argv + 2);
  else if (cmd == "mcast-join")
    r = mcastJoin(argc - 2, argv + 2);
  else if (cmd == "ssdp-notify")
    r = ssdpNotify(argc - 2, argv + 2);
  else if (cmd == "nbns")
    r = nbns(argc - 2, argv + 2);
  if (r == 2)
    fprintf(stderr, "labpeer %s: wrong arguments\n", cmd.c_str());
  return r;
}
