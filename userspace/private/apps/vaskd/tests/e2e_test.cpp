// End to end with real hosts: the gateway namespace holds br0 with two LAN ports whose far
// ends are hosts of their own, and a WAN link ppp0 to an upstream namespace. pivd starts snoopd
// and vaskd inside the gateway. A host joins with its kernel's own IGMP or MLD; the bridge's
// database gets the entry on that host's port only, and vaskd's upstream membership makes the
// gateway's kernel report the group out of the WAN link; after the leave both go again.
#include "bridgehosts.h"
#include "orv_fd.h"
#include "testbed.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace orvtest;

namespace {

constexpr char kConf[] = "igmp-default-version 3\nigmp-query-interval 125\nigmp-query-response-interval 10\n"
                         "igmp-last-member-query-interval 10\nigmp-robustness-value 2\n"
                         "igmp-max-groups 25\nigmp-max-members 25\nigmp-max-sources 10\n"
                         "igmp-snooping-interfaces br0\nigmp-proxy-interfaces ppp0\nigmp-mcast-interfaces ppp0\n"
                         "mld-default-version 2\nmld-query-interval 125\nmld-query-response-interval 1000\n"
                         "mld-last-member-query-interval 10\nmld-robustness-value 2\nmld-is-querier 1\n"
                         "mld-max-groups 25\nmld-max-members 25\nmld-max-sources 10\n"
                         "mld-snooping-interfaces br0\nmld-proxy-interfaces ppp0\nmld-mcast-interfaces ppp0\n";

// A membership report the gateway's kernel sent upstream: the record type it gave the group.
struct Upstream {
  bool seen = false;
  int recordType = 0;  // IGMPv3 / MLDv2 record type; 0x16/131 for v2/v1 reports, 0x17/132 for leaves
  std::vector<std::string> sources;
  // A record that ends (or narrows to nothing) what the gateway receives of the group.
  bool leave() const
  {
    return recordType == 0x17 || recordType == 132 || (recordType == 3 && sources.empty()) || recordType == 6;
  }
};

class E2eTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (!canUseNetns())
      GTEST_SKIP() << netnsSkipReason();
    if (!haveProgram("nft") || !haveProgram("bridge"))
      GTEST_SKIP() << "nft and bridge (iproute2) are needed (scripts/install-deps)";
    gw = std::make_unique<NetNs>("vke");
    up = std::make_unique<NetNs>("vku");
    h1 = std::make_unique<NetNs>("vkh");
    h2 = std::make_unique<NetNs>("vkh");
    ASSERT_TRUE(gw->ok() && up->ok() && h1->ok() && h2->ok());
    ASSERT_TRUE(addBridgeHosts(*gw, {h1.get(), h2.get()}));
    ASSERT_EQ(0, sh("ip link add ppp0 netns " + gw->name() + " type veth peer name isp0 netns " + up->name()));
    ASSERT_EQ(0, gw->run("sysctl -qw net.ipv6.conf.ppp0.accept_dad=0 && ip addr add 10.9.0.1/24 dev ppp0 && "
                         "ip addr add 2001:db8:9::1/64 dev ppp0 nodad && ip link set ppp0 up"));
    ASSERT_EQ(0, up->run("sysctl -qw net.ipv6.conf.isp0.accept_dad=0 && ip addr add 10.9.0.2/24 dev isp0 && "
                         "ip addr add 2001:db8:9::2/64 dev isp0 nodad && ip link set isp0 up"));
    // The capture upstream is open before anything can be reported.
    cap = packetCapture(*up, "isp0", ETH_P_ALL);
    ASSERT_TRUE(cap.ok());

    files = std::make_unique<TempDir>("vkeout");
    std::string launch;
    for (const char *p : {"snoopd", "vaskd"}) {
      std::string script = files->file(std::string(p) + ".sh");
      std::string args = std::string(p) == "snoopd" ? " -b br0,br1 -v 3" : "";
      ASSERT_TRUE(writeFile(script, "#!/bin/sh\necho $$ >" + files->file(std::string(p) + ".pid") + "\nexec " +
                                        binPath(p) + args + " 2>" + files->file(std::string(p) + ".err") + "\n"));
      chmod(script.c_str(), 0755);
    }
    // snoopd before vaskd, as the launch table has them.
    bed = std::make_unique<TestBed>("", "96 snoopd boot " + files->file("snoopd.sh") + "\n95 vaskd boot " +
                                            files->file("vaskd.sh") + "\n");
    bed->setPivdNetns(gw.get());
    ASSERT_EQ(0, sh("mkdir -p " + bed->path("/var/wan/devices") + " && touch " + bed->path("/var/wan/devices/ppp0")));
    ASSERT_TRUE(writeFile(bed->path("/var/vaskd.conf"), kConf));
    ASSERT_TRUE(bed->start()) << bed->pivdLog();
    ASSERT_TRUE(eventually(
        [&] { return readFile(files->file("snoopd.err")).find("port eth2 (") != std::string::npos; }, 10000))
        << readFile(files->file("snoopd.err"));
    tool = bed->entity(EID_TOOL_FIRST + 7);
    ASSERT_TRUE(tool);
    // vaskd is up once it answers; then the first interface refresh.
    ASSERT_TRUE(eventually(
        [&] { return tool->request(EID_VASKD, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_NOTICE) == ORVRET_SUCCESS; }, 10000));
    ASSERT_EQ(ORVRET_SUCCESS, tool->sendEvent(ORV_MSG_VASKD_RELOAD, 0, nullptr, 0, EID_VASKD));
    ASSERT_EQ(ORVRET_SUCCESS, tool->request(EID_VASKD, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_NOTICE));
    ASSERT_NE(std::string::npos, vaskdErr().find("Adding if: ppp0")) << vaskdErr();
    ASSERT_NE(std::string::npos, vaskdErr().find("Adding if: br0")) << vaskdErr();
    gw->run("bridge mdb flush dev br0 2>/dev/null || true");
  }
  void TearDown() override
  {
    tool.reset();
    bed.reset();
  }

  std::string vaskdErr() const { return files ? readFile(files->file("vaskd.err")) : ""; }
  std::string mdb(const std::string &bridge = "br0") const
  {
    std::string out;
    gw->run("bridge mdb show dev " + bridge, &out);
    return out;
  }
  // The ports the bridge's database holds the group on ("dev br0 port eth1 grp G ...").
  std::vector<std::string> ports(const std::string &group, const std::string &bridge = "br0") const
  {
    std::vector<std::string> v;
    std::istringstream lines(mdb(bridge));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string w, port, grp;
      while (words >> w) {
        if (w == "port")
          words >> port;
        else if (w == "grp")
          words >> grp;
      }
      if (grp == group && !port.empty())
        v.push_back(port);
    }
    return v;
  }

  // Waits for a report out of the WAN link that names the group; its record type is kept.
  Upstream upstream(const std::string &group, bool wantLeave, int timeoutMs)
  {
    bool v6 = group.find(':') != std::string::npos;
    uint8_t g[16] = {};
    inet_pton(v6 ? AF_INET6 : AF_INET, group.c_str(), g);
    uint64_t end = nowMs() + (uint64_t)timeoutMs;
    while (nowMs() < end) {
      pollfd p{cap.get(), POLLIN, 0};
      if (poll(&p, 1, 20) != 1)
        continue;
      uint8_t b[2048];
      ssize_t n = recv(cap.get(), b, sizeof(b), 0);
      if (n <= 0)
        continue;
      Upstream u = v6 ? mld(b, (size_t)n, g) : igmp(b, (size_t)n, g);
      if (!u.seen)
        continue;
      if (u.leave() == wantLeave)
        return u;
    }
    return {};
  }
  // The group's record among the count records of an IGMPv3 (AF_INET) or MLDv2 report from at:
  // its type and its sources.
  static void records(const uint8_t *b, size_t n, size_t at, size_t count, const uint8_t *g, int family, Upstream *u)
  {
    size_t alen = family == AF_INET ? 4 : 16, head = 4 + alen;
    for (size_t r = 0; r < count && at + head <= n; r++) {
      size_t srcs = (size_t)(b[at + 2] << 8 | b[at + 3]);
      if (memcmp(b + at + 4, g, alen) == 0) {
        u->seen = true;
        u->recordType = b[at];
        for (size_t i = 0; i < srcs && at + head + alen * i + alen <= n; i++) {
          char t[INET6_ADDRSTRLEN];
          inet_ntop(family, b + at + head + alen * i, t, sizeof(t));
          u->sources.push_back(t);
        }
      }
      at += head + alen * srcs + 4 * (size_t)b[at + 1];
    }
  }
  static Upstream igmp(const uint8_t *b, size_t n, const uint8_t *g)
  {
    Upstream u;
    if (n < 20 || (b[0] >> 4) != 4 || b[9] != 2)
      return u;
    size_t ihl = (size_t)(b[0] & 0x0F) * 4;
    if (n < ihl + 8)
      return u;
    const uint8_t *m = b + ihl;
    if ((m[0] == 0x16 || m[0] == 0x17) && memcmp(m + 4, g, 4) == 0) {
      u.seen = true;
      u.recordType = m[0];
    } else if (m[0] == 0x22) {
      records(b, n, ihl + 8, (size_t)(m[6] << 8 | m[7]), g, AF_INET, &u);
    }
    return u;
  }
  static Upstream mld(const uint8_t *b, size_t n, const uint8_t *g)
  {
    Upstream u;
    if (n < 48 || (b[0] >> 4) != 6 || b[6] != 0)
      return u;
    size_t at = 40 + ((size_t)b[41] + 1) * 8;
    if (b[40] != 58 || n < at + 8)
      return u;
    const uint8_t *m = b + at;
    if ((m[0] == 131 || m[0] == 132) && n >= at + 24 && memcmp(m + 8, g, 16) == 0) {
      u.seen = true;
      u.recordType = m[0];
    } else if (m[0] == 143) {
      records(b, n, at + 8, (size_t)(m[6] << 8 | m[7]), g, AF_INET6, &u);
    }
    return u;
  }
  // A host socket that is a member of the group: the host's kernel reports it.
  OrvFd join(const NetNs &host, const std::string &group, const char *source = nullptr, const char *dev = "eth0")
  {
    return joinGroup(host, group, dev, source, &host == h1.get() ? "192.168.1.11" : "192.168.1.12");
  }

  // A packet tap on a host's link: UDP datagrams to the group that arrive there.
  OrvFd tap(const NetNs &host)
  {
    OrvFd t = packetCapture(host, "eth0", ETH_P_ALL);
    EXPECT_TRUE(t.ok());
    return t;
  }
  static int datagrams(int fd, const std::string &group)
  {
    bool v6 = group.find(':') != std::string::npos;
    uint8_t g[16];
    inet_pton(v6 ? AF_INET6 : AF_INET, group.c_str(), g);
    int n = 0;
    uint8_t b[2048];
    for (ssize_t r; (r = recv(fd, b, sizeof(b), 0)) > 0;) {
      if (!v6 && r >= 28 && (b[0] >> 4) == 4 && b[9] == 17 && memcmp(b + 16, g, 4) == 0)
        n++;
      if (v6 && r >= 48 && (b[0] >> 4) == 6 && b[6] == 17 && memcmp(b + 24, g, 16) == 0)
        n++;
    }
    return n;
  }
  // Datagrams from the gateway into the bridge.
  void stream(const std::string &group, int count)
  {
    EnterNetNs in(*gw);
    ASSERT_TRUE(in.ok());
    bool v6 = group.find(':') != std::string::npos;
    OrvFd s(socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage to{};
    socklen_t toLen;
    if (v6) {
      int idx = (int)if_nametoindex("br0");
      setsockopt(s.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof(idx));
      sockaddr_in6 *a = (sockaddr_in6 *)&to;
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(5004);
      inet_pton(AF_INET6, group.c_str(), &a->sin6_addr);
      toLen = sizeof(*a);
    } else {
      in_addr ifaddr;
      inet_pton(AF_INET, "192.168.1.1", &ifaddr);
      setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof(ifaddr));
      sockaddr_in *a = (sockaddr_in *)&to;
      a->sin_family = AF_INET;
      a->sin_port = htons(5004);
      inet_pton(AF_INET, group.c_str(), &a->sin_addr);
      toLen = sizeof(*a);
    }
    for (int i = 0; i < count; i++)
      sendto(s.get(), "tv", 2, 0, (sockaddr *)&to, toLen);
  }

  std::unique_ptr<NetNs> gw, up, h1, h2;
  std::unique_ptr<TempDir> files;
  std::unique_ptr<TestBed> bed;
  std::unique_ptr<Entity> tool;
  OrvFd cap;
};

struct JoinCase {
  const char *name;
  const char *sysctl;  // the host's protocol version
  const char *group;
  const char *source;  // a source-specific (INCLUDE) join
};

const JoinCase kJoins[] = {
    {"IGMPv2", "net.ipv4.conf.eth0.force_igmp_version=2", "239.1.1.2", nullptr},
    {"IGMPv3 EXCLUDE", "net.ipv4.conf.eth0.force_igmp_version=3", "239.1.1.3", nullptr},
    {"IGMPv3 INCLUDE", "net.ipv4.conf.eth0.force_igmp_version=3", "232.1.1.4", "10.9.0.2"},
    {"MLDv1", "net.ipv6.conf.eth0.force_mld_version=1", "ff0e::1:1", nullptr},
    {"MLDv2", "net.ipv6.conf.eth0.force_mld_version=2", "ff0e::1:2", nullptr},
};

TEST_F(E2eTest, HostJoinReachesItsPortAndTheWanThenLeaves)
{
  // The daemon's own refresh opened the firewall of the WAN (its iptables runs, under pivd).
  std::string rules;
  gw->run("iptables -S INPUT; ip6tables -S INPUT", &rules);
  EXPECT_NE(std::string::npos, rules.find("-A INPUT -i ppp0 -p igmp -j ACCEPT")) << rules;
  EXPECT_NE(std::string::npos, rules.find("-A INPUT -i ppp0 -p ipv6-icmp -m icmp6 --icmpv6-type 130 -j ACCEPT"))
      << rules;
  for (const JoinCase &c : kJoins) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, h1->run(std::string("sysctl -qw ") + c.sysctl));
    OrvFd member = join(*h1, c.group, c.source);
    // The entry on the host's port only.
    EXPECT_TRUE(eventually([&] { return ports(c.group) == std::vector<std::string>{"eth1"}; }, 5000))
        << mdb() << vaskdErr();
    // The gateway's kernel reports the group upstream, as a member of every source.
    Upstream u = upstream(c.group, false, 5000);
    EXPECT_TRUE(u.seen) << vaskdErr();
    // The WAN speaks IGMPv3 / MLDv2: an EXCLUDE record (is / change to) for an any-source
    // join, the source (allow / change to include) for a source-specific one.
    if (c.source == nullptr) {
      EXPECT_TRUE(u.recordType == 2 || u.recordType == 4) << u.recordType;
    } else {
      EXPECT_TRUE(u.recordType == 1 || u.recordType == 3 || u.recordType == 5) << u.recordType;
      EXPECT_EQ(std::vector<std::string>{c.source}, u.sources);
    }
    // The leave (IGMPv2 and v3 / MLDv2 from the host's kernel when the socket closes): the
    // entry goes, and after the deletion timer the upstream membership with it.
    member.reset();
    EXPECT_TRUE(eventually([&] { return ports(c.group).empty(); }, 8000)) << mdb();
    EXPECT_TRUE(upstream(c.group, true, 10000).seen) << vaskdErr();
  }
}

}  // namespace

namespace {

// Two hosts on two ports hold the group: one leaving takes its port out and keeps the group
// joined upstream for the other; the last one leaving ends it.
TEST_F(E2eTest, GroupStaysWhileAnotherPortHoldsIt)
{
  const std::string g = "239.2.2.2";
  OrvFd m1 = join(*h1, g), m2 = join(*h2, g);
  EXPECT_TRUE(eventually(
      [&] {
        std::vector<std::string> p = ports(g);
        std::sort(p.begin(), p.end());
        return p == std::vector<std::string>{"eth1", "eth2"};
      },
      5000))
      << mdb();
  EXPECT_TRUE(upstream(g, false, 5000).seen) << vaskdErr();
  m1.reset();
  EXPECT_TRUE(eventually([&] { return ports(g) == std::vector<std::string>{"eth2"}; }, 8000)) << mdb();
  EXPECT_FALSE(upstream(g, true, 1500).seen) << "the group left upstream while eth2 still holds it";
  m2.reset();
  EXPECT_TRUE(eventually([&] { return ports(g).empty(); }, 8000)) << mdb();
  EXPECT_TRUE(upstream(g, true, 10000).seen) << vaskdErr();
}

}  // namespace

namespace {

// The bridge forwards a stream of the group to the member's port and not to its neighbour
// (vaskd's queries make the bridge trust its database), for IPv4 and IPv6.
TEST_F(E2eTest, StreamReachesTheMemberOnly)
{
  for (const char *g : {"239.3.3.3", "ff0e::3:3"}) {
    SCOPED_TRACE(g);
    OrvFd t1 = tap(*h1), t2 = tap(*h2);
    OrvFd m = join(*h1, g);
    ASSERT_TRUE(eventually([&] { return ports(g) == std::vector<std::string>{"eth1"}; }, 5000)) << mdb();
    // The bridge floods until the response time of the first query (1 s here) has passed.
    sleepMs(1500);
    datagrams(t1.get(), g);
    datagrams(t2.get(), g);
    stream(g, 5);
    int got1 = 0;
    EXPECT_TRUE(eventually([&] { return (got1 += datagrams(t1.get(), g)) >= 5; }, 2000)) << got1;
    sleepMs(200);
    EXPECT_EQ(0, datagrams(t2.get(), g)) << "the neighbour's port got the stream";
  }
}

}  // namespace

namespace {

// A host unplugged from one port and plugged into another (the same MAC and addresses) reports
// from there: its IGMP and MLD entries on the old port are purged, the groups stay joined
// upstream.
TEST_F(E2eTest, HostMovedToAnotherPortIsPurgedFromTheOld)
{
  ASSERT_EQ(0, sh("ip link add eth3 netns " + gw->name() + " type veth peer name eth9 netns " + h1->name()));
  ASSERT_EQ(0, gw->run("ip link set eth3 master br0 && ip link set eth3 up"));
  ASSERT_TRUE(eventually([&] { return readFile(files->file("snoopd.err")).find("port eth3 (") != std::string::npos; },
                         5000));
  ASSERT_EQ(0, h1->run("sysctl -qw net.ipv4.conf.all.force_igmp_version=2 net.ipv6.conf.eth9.accept_dad=0 && "
                       "ip link set eth9 address $(cat /sys/class/net/eth0/address)"));
  std::string linkLocal;
  ASSERT_EQ(0, h1->run("ip -6 -o addr show dev eth0 scope link | awk '{print $4}' | cut -d/ -f1", &linkLocal));
  while (!linkLocal.empty() && linkLocal.back() == '\n')
    linkLocal.pop_back();
  ASSERT_FALSE(linkLocal.empty());
  const std::string g4 = "239.4.4.4", g6 = "ff0e::4:4";
  OrvFd before4 = join(*h1, g4), before6 = join(*h1, g6);
  for (const std::string &g : {g4, g6}) {
    ASSERT_TRUE(eventually([&] { return ports(g) == std::vector<std::string>{"eth1"}; }, 5000)) << g << mdb();
    ASSERT_TRUE(upstream(g, false, 5000).seen) << g;
  }
  // Unplugged: no leave is sent. Plugged in again behind eth3 with the same addresses.
  ASSERT_EQ(0, h1->run("ip link set eth0 down && ip addr add 192.168.1.11/24 dev eth9 && ip link set eth9 up"));
  OrvFd after4 = join(*h1, g4, nullptr, "eth9"), after6 = join(*h1, g6, nullptr, "eth9");
  std::string portNo;
  gw->run("cat /sys/class/net/eth1/brport/port_no", &portNo);
  std::string oldPort = " on br0 port " + std::to_string(strtoul(portNo.c_str(), nullptr, 0));
  for (const std::string &g : {g4, g6}) {
    SCOPED_TRACE(g);
    EXPECT_TRUE(eventually([&] { return ports(g) == std::vector<std::string>{"eth3"}; }, 5000)) << mdb() << vaskdErr();
    EXPECT_FALSE(upstream(g, true, 1000).seen);
  }
  // vaskd told the bridge side which reporter to purge on which port.
  std::string log = readFile(files->file("snoopd.err"));
  EXPECT_NE(std::string::npos, log.find("purge reporter 192.168.1.11" + oldPort)) << log;
  EXPECT_NE(std::string::npos, log.find("purge reporter " + linkLocal + oldPort)) << log;
}

}  // namespace

namespace {

// A second bridge holding the group keeps it joined upstream when the first one's host leaves.
TEST_F(E2eTest, SecondBridgeKeepsTheGroupJoined)
{
  std::unique_ptr<NetNs> h3 = std::make_unique<NetNs>("vkh");
  ASSERT_TRUE(h3->ok());
  ASSERT_EQ(0, gw->run("ip link add br1 type bridge mcast_snooping 1 mcast_querier 0 && "
                       "ip addr add 192.168.2.1/24 dev br1 && ip link set br1 up"));
  ASSERT_EQ(0, sh("ip link add eth3 netns " + gw->name() + " type veth peer name eth0 netns " + h3->name()));
  ASSERT_EQ(0, gw->run("ip link set eth3 master br1 && ip link set eth3 up"));
  ASSERT_EQ(0, h3->run("ip addr add 192.168.2.13/24 dev eth0 && ip link set eth0 up"));
  ASSERT_TRUE(eventually([&] { return readFile(files->file("snoopd.err")).find("port eth3 (") != std::string::npos; },
                         5000));
  std::string conf = kConf;
  conf.replace(conf.find("igmp-snooping-interfaces br0"), strlen("igmp-snooping-interfaces br0"),
               "igmp-snooping-interfaces br0 br1");
  ASSERT_TRUE(writeFile(bed->path("/var/vaskd.conf"), conf));
  ASSERT_EQ(ORVRET_SUCCESS, tool->sendEvent(ORV_MSG_VASKD_RELOAD, 0, nullptr, 0, EID_VASKD));
  ASSERT_TRUE(eventually([&] { return vaskdErr().find("Adding if: br1") != std::string::npos; }, 5000)) << vaskdErr();
  for (NetNs *h : {h1.get(), h3.get()})
    ASSERT_EQ(0, h->run("sysctl -qw net.ipv4.conf.eth0.force_igmp_version=2"));
  const std::string g = "239.5.5.5";
  OrvFd m1 = join(*h1, g), m3 = join(*h3, g);
  EXPECT_TRUE(eventually([&] { return ports(g) == std::vector<std::string>{"eth1"}; }, 5000)) << mdb();
  EXPECT_TRUE(eventually([&] { return ports(g, "br1") == std::vector<std::string>{"eth3"}; }, 5000)) << mdb("br1");
  EXPECT_TRUE(upstream(g, false, 5000).seen);
  m1.reset();
  EXPECT_TRUE(eventually([&] { return ports(g).empty(); }, 8000)) << mdb();
  // The deletion timer of br0's group passes; br1 still holds it.
  EXPECT_FALSE(upstream(g, true, 5000).seen) << "left upstream while br1 holds the group";
  EXPECT_EQ(std::vector<std::string>{"eth3"}, ports(g, "br1"));
  m3.reset();
  EXPECT_TRUE(upstream(g, true, 10000).seen) << vaskdErr();
}

}  // namespace

namespace {

// One PC floods the bridge with 3,000 IGMPv2 joins of different groups: it gets the per-host
// bound of them, and the set-top box on the other port still changes channel.
TEST_F(E2eTest, FloodingHostLeavesRoomForTheBoxsZap)
{
  ASSERT_EQ(0, h1->run("sysctl -qw net.ipv4.conf.eth0.force_igmp_version=2"));
  const std::string first = "239.1.1.1", next = "239.1.1.2";
  OrvFd watching = join(*h1, first);
  ASSERT_TRUE(eventually([&] { return ports(first) == std::vector<std::string>{"eth1"}; }, 5000)) << mdb();
  {
    EnterNetNs in(*h2);
    ASSERT_TRUE(in.ok());
    OrvFd raw(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_IGMP));
    ASSERT_TRUE(raw);
    in_addr ifa;
    inet_pton(AF_INET, "192.168.1.12", &ifa);
    setsockopt(raw.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa));
    for (int i = 0; i < 3000; i++) {
      uint8_t m[8] = {0x16, 0, 0, 0, 239, 10, (uint8_t)(i >> 8), (uint8_t)i};
      uint32_t sum = 0;
      for (int k = 0; k < 8; k += 2)
        sum += (uint32_t)(m[k] << 8 | m[k + 1]);
      sum = (sum & 0xFFFF) + (sum >> 16);
      uint16_t c = (uint16_t)~sum;
      m[2] = (uint8_t)(c >> 8);
      m[3] = (uint8_t)c;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      memcpy(&to.sin_addr, m + 4, 4);
      sendto(raw.get(), m, sizeof(m), 0, (sockaddr *)&to, sizeof(to));
    }
  }
  // The flood is through once the bridge holds the PC's groups (and the daemon has read them all).
  auto pcGroups = [&] {
    std::istringstream lines(mdb());
    int n = 0;
    for (std::string line; std::getline(lines, line);)
      n += line.find("port eth2 grp 239.10.") != std::string::npos;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return pcGroups() == 8; }, 10000)) << mdb();
  ASSERT_EQ(ORVRET_SUCCESS, tool->request(EID_VASKD, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_NOTICE, nullptr, 0, 20000));
  EXPECT_EQ(8, pcGroups());
  // The zap: leave the channel, join the next one. The next one reaches the box's port and the WAN.
  watching.reset();
  OrvFd zapped = join(*h1, next);
  EXPECT_TRUE(eventually([&] { return ports(next) == std::vector<std::string>{"eth1"}; }, 5000))
      << mdb() << vaskdErr();
  EXPECT_TRUE(upstream(next, false, 5000).seen) << vaskdErr();
}

}  // namespace

namespace {

// vaskd killed: the one pivd starts again clears the entries its predecessor left (a host that
// left meanwhile is gone from its port), takes its interfaces and queries at once, so the box
// that still watches is back on its port and joined upstream within seconds.
TEST_F(E2eTest, RestartedDaemonClearsOldEntriesAndTheBoxIsBack)
{
  for (NetNs *h : {h1.get(), h2.get()})
    ASSERT_EQ(0, h->run("sysctl -qw net.ipv4.conf.eth0.force_igmp_version=2"));
  const std::string tv = "239.6.6.6", gone = "239.6.6.7";
  OrvFd box = join(*h1, tv);
  OrvFd other = join(*h2, gone);
  ASSERT_TRUE(eventually([&] { return ports(tv) == std::vector<std::string>{"eth1"}; }, 5000)) << mdb();
  ASSERT_TRUE(eventually([&] { return ports(gone) == std::vector<std::string>{"eth2"}; }, 5000)) << mdb();
  pid_t old = (pid_t)strtol(readFile(files->file("vaskd.pid")).c_str(), nullptr, 10);
  ASSERT_GT(old, 0);
  ASSERT_EQ(0, kill(old, SIGKILL));
  // The other host leaves while no daemon listens: its leave is lost.
  other.reset();
  ASSERT_TRUE(eventually(
      [&] {
        pid_t now = (pid_t)strtol(readFile(files->file("vaskd.pid")).c_str(), nullptr, 10);
        return now > 0 && now != old;
      },
      10000));
  uint64_t start = nowMs();
  OrvFd t1 = tap(*h1);
  EXPECT_TRUE(eventually([&] { return ports(gone).empty(); }, 15000)) << mdb();
  EXPECT_TRUE(upstream(tv, false, 15000).seen) << vaskdErr();
  EXPECT_TRUE(eventually([&] { return ports(tv) == std::vector<std::string>{"eth1"}; }, 15000)) << mdb();
  int got = 0;
  EXPECT_TRUE(eventually(
      [&] {
        stream(tv, 1);
        return (got += datagrams(t1.get(), tv)) > 0;
      },
      15000));
  EXPECT_LT(nowMs() - start, 15000u) << "television back after " << nowMs() - start << " ms";
}

}  // namespace
