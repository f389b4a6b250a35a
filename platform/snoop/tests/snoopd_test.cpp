// snoopd on a real bridge: br0 with two ports whose far ends are hosts in namespaces of their
// own. The hosts join with their kernel's own IGMP and MLD; the test holds vaskd's end of the
// channel and reads what snoopd passes up.
#include "orv_fd.h"
#include "bridgehosts.h"
#include "snoop.h"
#include "testbed.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using namespace orvtest;

namespace {

struct Message {
  uint32_t len = 0;
  uint16_t nlType = 0, nlFlags = 0, type = 0, payloadLen = 0;
  uint32_t seq = 0, pid = 0;
  char bridge[17] = "", port[17] = "";
  uint32_t portNo = 0, ifindex = 0, pktLen = 0, portIfindex = 0;
  uint8_t macs[12] = {};
  uint16_t vid = 0;
  std::vector<uint8_t> pkt;
  size_t received = 0;
};

bool parse(const uint8_t *b, size_t n, Message *m)
{
  if (n < 20)
    return false;
  m->received = n;
  memcpy(&m->len, b, 4);
  memcpy(&m->nlType, b + 4, 2);
  memcpy(&m->nlFlags, b + 6, 2);
  memcpy(&m->seq, b + 8, 4);
  memcpy(&m->pid, b + 12, 4);
  memcpy(&m->type, b + 16, 2);
  memcpy(&m->payloadLen, b + 18, 2);
  if ((m->type == 2 || m->type == 4) && n >= 84) {
    const uint8_t *i = b + 20;
    memcpy(m->bridge, i, 16);
    memcpy(m->port, i + 16, 16);
    memcpy(&m->portNo, i + 32, 4);
    memcpy(&m->ifindex, i + 36, 4);
    memcpy(&m->pktLen, i + 40, 4);
    memcpy(m->macs, i + 44, 12);
    memcpy(&m->vid, i + 56, 2);
    memcpy(&m->portIfindex, i + 60, 4);
    m->pkt.assign(b + 84, b + n);
  }
  return true;
}

// The multicast address a report or leave names (the first record's, for v3/v2 reports).
std::string groupOf(const Message &m)
{
  char text[INET6_ADDRSTRLEN] = "";
  const std::vector<uint8_t> &p = m.pkt;
  if (m.type == 2 && p.size() >= 20) {
    size_t ihl = (size_t)(p[0] & 0x0F) * 4;
    if (p.size() < ihl + 8)
      return "";
    const uint8_t *g = p[ihl] == 0x22 ? (p.size() >= ihl + 16 ? &p[ihl + 12] : nullptr) : &p[ihl + 4];
    if (g)
      inet_ntop(AF_INET, g, text, sizeof(text));
  } else if (m.type == 4 && p.size() >= 48 + 24) {
    const uint8_t *mld = &p[48];
    const uint8_t *g = mld[0] == 143 ? (p.size() >= 48 + 28 ? mld + 12 : nullptr) : mld + 8;
    if (g)
      inet_ntop(AF_INET6, g, text, sizeof(text));
  }
  return text;
}

uint8_t messageKind(const Message &m)
{
  if (m.type == 2 && m.pkt.size() >= 20 && m.pkt.size() > (size_t)(m.pkt[0] & 0x0F) * 4)
    return m.pkt[(m.pkt[0] & 0x0F) * 4];
  if (m.type == 4 && m.pkt.size() > 48)
    return m.pkt[48];
  return 0;
}

uint32_t sysNumber(const NetNs &ns, const std::string &file)
{
  std::string out;
  ns.run("cat " + file, &out);
  return (uint32_t)strtoul(out.c_str(), nullptr, 0);
}

std::string mdb(const NetNs &ns)
{
  std::string out;
  ns.run("bridge mdb show dev br0", &out);
  return out;
}

class SnoopdTest : public BridgeHostsTest {
protected:
  void SetUp() override
  {
    BridgeHostsOptions o;
    o.portsUp = false;
    o.fixedMacs = true;
    ASSERT_NO_FATAL_FAILURE(setUpBridge("sdg", "sdh", o));
    if (IsSkipped())
      return;
    ASSERT_TRUE(bed.start());
    ASSERT_EQ(0, sh("mkdir -p " + bed.path("/var/snoop")));
    vaskd.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", bed.path("/var/snoop/vaskd.sock").c_str());
    ASSERT_EQ(0, bind(vaskd.get(), (sockaddr *)&sa, sizeof(sa)));
    // br1 is not there yet: a bridge that comes later is followed too.
    snoopd = bed.run("snoopd", {"-b", "br0,br1", "-v", "2"}, gw.get());
    ASSERT_TRUE(snoopd != nullptr);
    ASSERT_TRUE(snoopd->waitForOutput("port eth1 (")) << snoopd->err();
    ASSERT_TRUE(snoopd->waitForOutput("port eth2 (")) << snoopd->err();
    // The ports come up once they are tapped and ruled: the hosts' first reports are seen.
    ASSERT_EQ(0, gw->run("ip link set eth1 up && ip link set eth2 up"));
  }
  void TearDown() override
  {
    if (snoopd)
      snoopd->stop();
  }

  // The next message snoopd passes up, null when none comes in time.
  bool next(Message *m, int timeoutMs = 3000)
  {
    uint64_t end = nowMs() + (uint64_t)timeoutMs;
    while (nowMs() < end) {
      pollfd p{vaskd.get(), POLLIN, 0};
      if (poll(&p, 1, 20) != 1)
        continue;
      uint8_t buf[4096];
      ssize_t n = recv(vaskd.get(), buf, sizeof(buf), 0);
      if (n > 0 && parse(buf, (size_t)n, m)) {
        seen.push_back(*m);
        return true;
      }
    }
    return false;
  }
  // The next packet message that names the group.
  bool nextFor(const std::string &group, Message *m, int timeoutMs = 3000)
  {
    uint64_t end = nowMs() + (uint64_t)timeoutMs;
    while (nowMs() < end)
      if (next(m, (int)(end - nowMs())) && groupOf(*m) == group)
        return true;
    return false;
  }
  // A socket of a host that is a member of the group (the host's kernel reports it).
  OrvFd join(const NetNs &host, const std::string &group)
  {
    return joinGroup(host, group, &host == gw.get() ? "br0" : "eth0");
  }
  void sendDown(uint16_t type, const void *payload, uint16_t len)
  {
    std::vector<uint8_t> m((20 + len + 3) & ~3u, 0);
    uint32_t total = (uint32_t)m.size(), seq = 1, pid = (uint32_t)getpid();
    uint16_t nl = 5;
    memcpy(&m[0], &total, 4);
    memcpy(&m[4], &nl, 2);
    memcpy(&m[8], &seq, 4);
    memcpy(&m[12], &pid, 4);
    memcpy(&m[16], &type, 2);
    memcpy(&m[18], &len, 2);
    if (len)
      memcpy(&m[20], payload, len);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", bed.path("/var/snoop/kernel.sock").c_str());
    ASSERT_EQ((ssize_t)m.size(), sendto(vaskd.get(), m.data(), m.size(), 0, (sockaddr *)&sa, sizeof(sa)));
  }

  TestBed bed;
  OrvFd vaskd;
  std::unique_ptr<Process> snoopd;
  std::vector<Message> seen;
};

struct JoinCase {
  const char *name;
  const char *sysctl;  // the host's protocol version
  const char *group;
  uint16_t type;    // channel message type
  uint8_t kind;     // IGMP type / ICMPv6 type of the report
  uint32_t pktLen;  // IP packet, without the link's padding (v3/v2 reports: with one record)
  uint8_t dstMac[6];
};

const JoinCase kJoins[] = {
    {"IGMPv2", "net.ipv4.conf.eth0.force_igmp_version=2", "239.1.1.2", 2, 0x16, 32, {0x01, 0x00, 0x5e, 1, 1, 2}},
    {"IGMPv3", "net.ipv4.conf.eth0.force_igmp_version=3", "239.1.1.3", 2, 0x22, 40, {0x01, 0x00, 0x5e, 0, 0, 0x16}},
    {"MLDv1", "net.ipv6.conf.eth0.force_mld_version=1", "ff0e::1:1", 4, 131, 72, {0x33, 0x33, 0, 1, 0, 1}},
    {"MLDv2", "net.ipv6.conf.eth0.force_mld_version=2", "ff0e::1:2", 4, 143, 76, {0x33, 0x33, 0, 0, 0, 0x16}},
};

// Each version of report, from the host's own kernel, reaches vaskd's end with the packet
// information of its port, and the bridge learns nothing from it.
TEST_F(SnoopdTest, HostJoinsArePassedUpWithTheirPortAndTheBridgeLearnsNothing)
{
  uint32_t brIndex = sysNumber(*gw, "/sys/class/net/br0/ifindex");
  uint32_t portNo = sysNumber(*gw, "/sys/class/net/eth1/brport/port_no");
  uint32_t portIndex = sysNumber(*gw, "/sys/class/net/eth1/ifindex");
  ASSERT_NE(0u, brIndex);
  ASSERT_NE(0u, portIndex);
  std::vector<OrvFd> members;
  for (const JoinCase &c : kJoins) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, h1->run(std::string("sysctl -qw ") + c.sysctl));
    members.push_back(join(*h1, c.group));
    Message m;
    ASSERT_TRUE(nextFor(c.group, &m)) << snoopd->err();
    EXPECT_EQ(c.type, m.type);
    EXPECT_EQ(c.kind, messageKind(m));
    EXPECT_EQ(5, m.nlType);
    EXPECT_EQ(0, m.nlFlags);
    EXPECT_EQ(1u, m.seq);
    EXPECT_EQ((uint32_t)snoopd->pid(), m.pid);
    EXPECT_EQ(64, m.payloadLen);
    EXPECT_EQ((20 + 64 + m.pktLen + 3) & ~3u, m.len);
    EXPECT_EQ(m.len, m.received);
    EXPECT_STREQ("br0", m.bridge);
    EXPECT_STREQ("eth1", m.port);
    EXPECT_EQ(portNo, m.portNo);
    EXPECT_EQ(brIndex, m.ifindex);
    EXPECT_EQ(portIndex, m.portIfindex);
    // A v3/v2 report may carry more records than the one of this join.
    if (c.kind == 0x22 || c.kind == 143)
      EXPECT_LE(c.pktLen, m.pktLen);
    else
      EXPECT_EQ(c.pktLen, m.pktLen);
    EXPECT_EQ(0, memcmp(c.dstMac, m.macs, 6));
    const uint8_t hostMac[6] = {0x02, 0, 0, 0, 0, 0x11};
    EXPECT_EQ(0, memcmp(hostMac, m.macs + 6, 6));
    EXPECT_EQ(0, m.vid);
    // The packet starts with its IP header.
    ASSERT_GE(m.pkt.size(), m.pktLen);
    if (c.type == 2) {
      EXPECT_EQ(0x46, m.pkt[0]);  // IPv4 with the Router Alert option
      EXPECT_EQ(2, m.pkt[9]);
      EXPECT_EQ(m.pktLen, (uint32_t)(m.pkt[2] << 8 | m.pkt[3]));
    } else {
      EXPECT_EQ(6, m.pkt[0] >> 4);
      EXPECT_EQ(m.pktLen, 40u + (uint32_t)(m.pkt[4] << 8 | m.pkt[5]));
      EXPECT_EQ(0, m.pkt[6]);    // hop-by-hop
      EXPECT_EQ(58, m.pkt[40]);  // then ICMPv6
      EXPECT_EQ(0, m.pkt[41]);   // in 8 bytes
    }
    std::string entries = mdb(*gw);
    EXPECT_EQ(std::string::npos, entries.find(c.group)) << entries;
  }
  // And the leaves.
  ASSERT_EQ(0, h1->run("sysctl -qw net.ipv4.conf.eth0.force_igmp_version=2"));
  members.clear();
  bool leave = false;
  Message m;
  while (!leave && next(&m))
    leave = m.type == 2 && messageKind(m) == 0x17;
  EXPECT_TRUE(leave);
  EXPECT_EQ(std::string::npos, mdb(*gw).find("239.1.1.")) << mdb(*gw);
}

// Frames the bridge sends out of a port (here the gateway's own report, seen arriving at the
// other host) are not passed up.
TEST_F(SnoopdTest, FramesLeavingAPortAreNotPassedUp)
{
  ASSERT_EQ(0, gw->run("sysctl -qw net.ipv4.conf.br0.force_igmp_version=2 "
                       "net.ipv4.conf.br0.igmpv2_unsolicited_report_interval=50"));
  OrvFd cap = packetCapture(*h2, "eth0", ETH_P_IP);
  ASSERT_TRUE(cap.ok());
  OrvFd gwMember = join(*gw, "239.9.9.9");
  int reports = 0;
  uint64_t end = nowMs() + 5000;
  // The kernel reports twice (the unsolicited report and its repeat).
  while (reports < 2 && nowMs() < end) {
    pollfd p{cap.get(), POLLIN, 0};
    if (poll(&p, 1, 20) != 1)
      continue;
    uint8_t b[2048];
    ssize_t n = recv(cap.get(), b, sizeof(b), 0);
    if (n >= 32 && b[9] == 2 && b[24] == 0x16 && memcmp(b + 28, "\xef\x09\x09\x09", 4) == 0)
      reports++;
  }
  ASSERT_EQ(2, reports) << "the gateway's report did not leave the ports";
  OrvFd hostMember = join(*h1, "239.1.1.9");
  Message m;
  ASSERT_TRUE(nextFor("239.1.1.9", &m));
  EXPECT_STREQ("eth1", m.port);
  // Anything passed up before the host's report would be in the channel ahead of it.
  for (const Message &s : seen)
    EXPECT_NE("239.9.9.9", groupOf(s));
}

// Neighbour discovery between the hosts is not dropped, and a query passes the ports.
TEST_F(SnoopdTest, NeighbourDiscoveryBetweenHostsWorks)
{
  EXPECT_EQ(0, h1->run("ping -6 -c1 -W3 fd00::12 >/dev/null"));
  EXPECT_EQ(0, h2->run("ping -6 -c1 -W3 fd00::11 >/dev/null"));
  EXPECT_EQ(0, h1->run("ping -c1 -W3 192.168.1.12 >/dev/null"));
}

// The link-local groups the hosts report (their solicited-node groups, and any other of
// link-local scope) are kept as the port's temporary entries: vaskd leaves them aside and the
// ingress rules stop the bridge from learning them itself. A leave removes the entry.
TEST_F(SnoopdTest, LinkLocalGroupsAreKeptAsTemporaryPortEntries)
{
  std::string entries;
  ASSERT_TRUE(eventually([&] {
    entries = mdb(*gw);
    return entries.find("port eth1 grp ff02::1:ff00:11 temp") != std::string::npos &&
           entries.find("port eth2 grp ff02::1:ff00:12 temp") != std::string::npos;
  })) << entries;
  {
    OrvFd member = join(*h1, "ff02::1:3");
    ASSERT_TRUE(eventually([&] {
      entries = mdb(*gw);
      return entries.find("port eth1 grp ff02::1:3 temp") != std::string::npos;
    })) << entries;
    EXPECT_EQ(std::string::npos, entries.find("port eth2 grp ff02::1:3")) << entries;
  }
  ASSERT_TRUE(eventually([&] { return mdb(*gw).find("port eth1 grp ff02::1:3") == std::string::npos; })) << mdb(*gw);
  // Groups of wider scope are vaskd's: nothing of them here.
  OrvFd wide = join(*h1, "ff0e::77");
  Message m;
  ASSERT_TRUE(nextFor("ff0e::77", &m));
  EXPECT_EQ(std::string::npos, mdb(*gw).find("ff0e::77"));
}

// The registration is acknowledged; what vaskd sends down is recorded, the uplink state kept.
TEST_F(SnoopdTest, RegistrationIsAcknowledgedAndNotificationsRecorded)
{
  uint32_t zero = 0;
  sendDown(1, &zero, 4);
  Message m;
  // The hosts' own reports as their links came up may be ahead of the answer.
  while (next(&m) && m.type != 1) {
  }
  EXPECT_EQ(1, m.type);
  EXPECT_EQ(5, m.nlType);
  EXPECT_EQ(24u, m.len);
  EXPECT_EQ(4, m.payloadLen);
  EXPECT_TRUE(snoopd->waitForOutput("vaskd registered"));

  uint32_t up = 1;
  sendDown(11, &up, 4);
  EXPECT_TRUE(snoopd->waitForOutput("uplink present"));
  up = 0;
  sendDown(11, &up, 4);
  EXPECT_TRUE(snoopd->waitForOutput("uplink absent"));
  char ifc[20] = "eth0";
  sendDown(8, ifc, 16);
  EXPECT_TRUE(snoopd->waitForOutput("interface eth0 changed"));
  uint32_t proto = 2;
  memcpy(ifc + 16, &proto, 4);
  sendDown(8, ifc, 20);
  EXPECT_TRUE(snoopd->waitForOutput("interface eth0 cleaned (protocol 2)"));
  sendDown(9, nullptr, 0);
  EXPECT_TRUE(snoopd->waitForOutput("multicast clean-up"));
  uint8_t purge[24] = "br0";
  purge[16] = 5;
  inet_pton(AF_INET, "192.168.1.20", purge + 20);
  sendDown(12, purge, sizeof(purge));
  EXPECT_TRUE(snoopd->waitForOutput("purge reporter 192.168.1.20 on br0 port 5"));
  // A payload longer than the message is not read.
  uint8_t bad[20] = {};
  uint32_t len = 20;
  uint16_t nl = 5, type = 12, plen = 200;
  memcpy(bad, &len, 4);
  memcpy(bad + 4, &nl, 2);
  memcpy(bad + 16, &type, 2);
  memcpy(bad + 18, &plen, 2);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", bed.path("/var/snoop/kernel.sock").c_str());
  ASSERT_EQ(20, sendto(vaskd.get(), bad, sizeof(bad), 0, (sockaddr *)&sa, sizeof(sa)));
  sendDown(9, nullptr, 0);
  EXPECT_TRUE(snoopd->waitForOutput("malformed message"));
}

// Ports that join the bridge later are tapped and ruled; ports that leave lose both; at exit
// the table is gone.
TEST_F(SnoopdTest, PortsAreFollowedAndRulesRemovedAtExit)
{
  NetNs h3("sdh");
  ASSERT_TRUE(h3.ok());
  ASSERT_EQ(0, sh("ip link add eth3 netns " + gw->name() + " type veth peer name eth0 netns " + h3.name()));
  ASSERT_EQ(0, h3.run("ip link set eth0 up && ip addr add 192.168.1.13/24 dev eth0"));
  ASSERT_EQ(0, gw->run("ip link set eth3 master br0 && ip link set eth3 up"));
  ASSERT_TRUE(snoopd->waitForOutput("port eth3 ("));
  std::string rules;
  gw->run("nft list table netdev snoopd", &rules);
  EXPECT_NE(std::string::npos, rules.find("device \"eth3\"")) << rules;
  OrvFd member = join(h3, "239.3.3.3");
  Message m;
  ASSERT_TRUE(nextFor("239.3.3.3", &m));
  EXPECT_STREQ("eth3", m.port);
  EXPECT_EQ(sysNumber(*gw, "/sys/class/net/eth3/brport/port_no"), m.portNo);
  ASSERT_EQ(0, gw->run("ip link set eth3 nomaster"));
  ASSERT_TRUE(snoopd->waitForOutput("port eth3 left br0"));
  rules.clear();
  gw->run("nft list table netdev snoopd", &rules);
  EXPECT_EQ(std::string::npos, rules.find("eth3")) << rules;
  EXPECT_EQ(0, snoopd->stop());
  EXPECT_NE(0, gw->run("nft list table netdev snoopd >/dev/null 2>&1"));
}

// A second LAN bridge that appears while snoopd runs: its ports are tapped and their packets
// name that bridge; when the bridge goes, its ports are let go.
TEST_F(SnoopdTest, ASecondBridgeIsFollowed)
{
  NetNs h3("sdh");
  ASSERT_TRUE(h3.ok());
  ASSERT_EQ(0, gw->run("ip link add br1 type bridge mcast_snooping 1 mcast_querier 0 && ip link set br1 up"));
  ASSERT_EQ(0, sh("ip link add eth4 netns " + gw->name() + " type veth peer name eth0 netns " + h3.name()));
  ASSERT_EQ(0, h3.run("ip link set eth0 up && ip addr add 192.168.2.13/24 dev eth0"));
  ASSERT_EQ(0, gw->run("ip link set eth4 master br1"));
  ASSERT_TRUE(snoopd->waitForOutput("port eth4 (1) of br1 tapped")) << snoopd->err();
  ASSERT_EQ(0, gw->run("ip link set eth4 up"));
  OrvFd member = join(h3, "239.4.4.4");
  Message m;
  ASSERT_TRUE(nextFor("239.4.4.4", &m));
  EXPECT_STREQ("br1", m.bridge);
  EXPECT_STREQ("eth4", m.port);
  EXPECT_EQ(sysNumber(*gw, "/sys/class/net/br1/ifindex"), m.ifindex);
  EXPECT_EQ(std::string::npos, mdb(*gw).find("239.4.4.4"));
  ASSERT_EQ(0, gw->run("ip link del br1"));
  EXPECT_TRUE(snoopd->waitForOutput("port eth4 left br1")) << snoopd->err();
}

}  // namespace
