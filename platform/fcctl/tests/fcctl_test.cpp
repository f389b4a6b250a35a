// The flow-statistics stand-in on a small gateway in namespaces: the kernel's counts of what is
// routed, bridged and streamed to one host; nothing for a host that is silent or unknown.
#include "fcctl.h"
#include "netns.h"
#include "process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using namespace orvtest;

namespace {

FcFlwStatsQuery query(const char *ip)
{
  FcFlwStatsQuery q = {};
  // -1 is not a valid slot, so an index in range can only have come from a successful create.
  q.queryIndex = -1;
  snprintf(q.ipAddr, sizeof(q.ipAddr), "%s", ip);
  return q;
}

// The gateway's br0 (192.168.1.1/24) with the host a (.40) on p1, the silent host b (.41) on
// p2, a PC (.50) on p3, and an operator host 10.0.1.1 on its WAN link.
class FcCtl : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (!canUseNetns())
      GTEST_SKIP() << netnsSkipReason();
    ASSERT_TRUE(gw.ok() && a.ok() && b.ok() && pc.ok() && wan.ok());
    ASSERT_EQ(gw.run("sysctl -qw net.ipv4.ip_forward=1 && ip link add br0 type bridge mcast_snooping 0 && "
                     "ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up"),
              0);
    struct {
      NetNs *ns;
      const char *port, *ip, *mac;
    } hosts[] = {{&a, "p1", "192.168.1.40", "02:00:00:00:00:40"},
                 {&b, "p2", "192.168.1.41", "02:00:00:00:00:41"},
                 {&pc, "p3", "192.168.1.50", "02:00:00:00:00:50"}};
    for (auto &h : hosts) {
      ASSERT_EQ(sh(std::string("ip link add ") + h.port + " netns " + gw.name() + " type veth peer name eth0 netns " +
                   h.ns->name()),
                0);
      ASSERT_EQ(gw.run(std::string("ip link set ") + h.port + " master br0 && ip link set " + h.port + " up"), 0);
      ASSERT_EQ(h.ns->run(std::string("ip link set eth0 address ") + h.mac + " && ip addr add " + h.ip +
                          "/24 dev eth0 && ip link set eth0 up && ip route add default via 192.168.1.1"),
                0);
    }
    // A stream reaches only the port that asked for it, as the bridge's snooping has it.
    ASSERT_EQ(gw.run("bridge link set dev p2 mcast_flood off"), 0);
    ASSERT_EQ(sh("ip link add wan0 netns " + gw.name() + " type veth peer name eth0 netns " + wan.name()), 0);
    ASSERT_EQ(gw.run("ip addr add 10.0.1.100/24 dev wan0 && ip link set wan0 up"), 0);
    ASSERT_EQ(wan.run("ip addr add 10.0.1.1/24 dev eth0 && ip link set eth0 up && "
                      "ip route add 192.168.1.0/24 via 10.0.1.100"),
              0);
    // Both boxes have spoken once: the gateway knows their MACs and ports.
    ASSERT_EQ(a.run("ping -c1 -W2 192.168.1.1 >/dev/null"), 0);
    ASSERT_EQ(b.run("ping -c1 -W2 192.168.1.1 >/dev/null"), 0);
  }
  // A stream to the group 232.1.1.1 from the PC, through the bridge.
  void stream(int n)
  {
    EnterNetNs in(pc);
    ASSERT_TRUE(in.ok());
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    struct in_addr from;
    inet_pton(AF_INET, "192.168.1.50", &from);
    ASSERT_EQ(setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof(from)), 0);
    struct sockaddr_in g = {};
    g.sin_family = AF_INET;
    g.sin_port = htons(5004);
    inet_pton(AF_INET, "232.1.1.1", &g.sin_addr);
    char payload[1316] = {};
    for (int i = 0; i < n; i++)
      ASSERT_EQ(sendto(s, payload, sizeof(payload), 0, (struct sockaddr *)&g, sizeof(g)), (ssize_t)sizeof(payload));
    close(s);
  }
  // Runs fn with this thread in the gateway's namespace, where the counters are.
  template <class F> void inGw(F fn)
  {
    EnterNetNs in(gw);
    ASSERT_TRUE(in.ok());
    fn();
  }
  NetNs gw{"fcgw"}, a{"fca"}, b{"fcb"}, pc{"fcpc"}, wan{"fcwan"};
};

TEST_F(FcCtl, CountsWhatTheKernelForwardsForTheHostOnly)
{
  FcFlwStatsQuery qa = query("192.168.1.40"), qb = query("192.168.1.41"), nobody = query("192.168.1.99");
  inGw([&] {
    for (FcFlwStatsQuery *q : {&qa, &qb, &nobody})
      ASSERT_EQ(fcCtlCreateFlwStatsQuery(q), 0) << q->ipAddr;
    EXPECT_NE(qa.queryIndex, qb.queryIndex);
  });
  // Routed from the operator, bridged from the PC, and a stream out of its port.
  ASSERT_EQ(wan.run("ping -c5 -i0.05 -W2 192.168.1.40 >/dev/null"), 0);
  ASSERT_EQ(pc.run("ping -c5 -i0.05 -W2 192.168.1.40 >/dev/null"), 0);
  stream(20);
  inGw([&] {
    for (FcFlwStatsQuery *q : {&qa, &qb, &nobody})
      ASSERT_EQ(fcCtlGetFlwStatsQuery(q), 0) << q->ipAddr;
  });
  EXPECT_GE(qa.txPackets, 30u) << "echo requests routed and bridged, and the stream";
  EXPECT_GE(qa.txBytes, 20u * 1316);
  EXPECT_GE(qa.rxPackets, 10u) << "echo replies";
  EXPECT_STREQ(qa.ipAddr, "192.168.1.40");
  for (FcFlwStatsQuery *q : {&qb, &nobody}) {
    EXPECT_EQ(q->txPackets + q->rxPackets + q->txBytes + q->rxBytes, 0u) << q->ipAddr;
  }

  // Another query, made later, counts from its own start; the first keeps counting.
  FcFlwStatsQuery again = query("192.168.1.40");
  uint64_t first = qa.txPackets;
  inGw([&] { ASSERT_EQ(fcCtlCreateFlwStatsQuery(&again), 0); });
  stream(5);
  inGw([&] {
    ASSERT_EQ(fcCtlGetFlwStatsQuery(&qa), 0);
    ASSERT_EQ(fcCtlGetFlwStatsQuery(&again), 0);
    for (FcFlwStatsQuery *q : {&qa, &qb, &nobody, &again})
      EXPECT_EQ(fcCtlDeleteFlwStatsQuery(q->queryIndex), 0);
    EXPECT_EQ(fcCtlGetFlwStatsQuery(&qa), -1);
  });
  EXPECT_EQ(qa.txPackets, first + 5);
  EXPECT_EQ(again.txPackets, 5u);
  // With the last query the tables go.
  std::string tables;
  gw.run("nft list tables", &tables);
  EXPECT_EQ(tables.find("orv_fcctl"), std::string::npos) << tables;
}

// The rules are made over netlink by hand: nft must read them back as the rules they stand
// for, and a host that moves takes its rules along while its counters keep their figures.
TEST_F(FcCtl, RulesReadBackAsWrittenAndFollowAMove)
{
  FcFlwStatsQuery qa = query("192.168.1.40");
  inGw([&] { ASSERT_EQ(fcCtlCreateFlwStatsQuery(&qa), 0); });
  std::string tx = "counter name \"q" + std::to_string(qa.queryIndex) + "_tx\"",
              rx = "counter name \"q" + std::to_string(qa.queryIndex) + "_rx\"";
  std::string routed, bridged;
  ASSERT_EQ(gw.run("nft list table inet orv_fcctl", &routed), 0);
  ASSERT_EQ(gw.run("nft list table bridge orv_fcctl", &bridged), 0);
  for (const std::string &line : {std::string("meta iifkind \"bridge\" meta oifkind \"bridge\" return"),
                                  "ip daddr 192.168.1.40 " + tx, "ip saddr 192.168.1.40 " + rx})
    EXPECT_NE(routed.find(line), std::string::npos) << line << "\n" << routed;
  for (const std::string &line :
       {"ether daddr 02:00:00:00:00:40 " + tx,
        "ether saddr 02:00:00:00:00:40 ether daddr & 01:00:00:00:00:00 == 00:00:00:00:00:00 " + rx,
        "oifname \"p1\" ip daddr 224.0.0.0/4 ip daddr != 224.0.0.0/24 ip daddr != 239.255.255.250 " + tx,
        "oifname \"p1\" ip6 daddr ff00::/8 ip6 daddr != ff02::/16 ip6 daddr != ff05::c " + tx})
    EXPECT_NE(bridged.find(line), std::string::npos) << line << "\n" << bridged;

  ASSERT_EQ(wan.run("ping -c3 -i0.05 -W2 192.168.1.40 >/dev/null"), 0);
  inGw([&] { ASSERT_EQ(fcCtlGetFlwStatsQuery(&qa), 0); });
  uint64_t before = qa.txPackets;
  EXPECT_GE(before, 3u);
  // The bridge now has the host's MAC on p3.
  ASSERT_EQ(gw.run("bridge fdb replace 02:00:00:00:00:40 dev p3 master static"), 0);
  inGw([&] { ASSERT_EQ(fcCtlGetFlwStatsQuery(&qa), 0); });
  EXPECT_EQ(qa.txPackets, before);
  ASSERT_EQ(gw.run("nft list table bridge orv_fcctl", &bridged), 0);
  EXPECT_NE(bridged.find("oifname \"p3\" ip daddr 224.0.0.0/4"), std::string::npos) << bridged;
  EXPECT_EQ(bridged.find("oifname \"p1\""), std::string::npos) << bridged;
  inGw([&] { EXPECT_EQ(fcCtlDeleteFlwStatsQuery(qa.queryIndex), 0); });
}

TEST_F(FcCtl, BadQueriesAndFullTableAreRefused)
{
  inGw([&] {
    const char *bad[] = {"", "192.168.1", "192.168.1.300", "host.example"};
    for (const char *ip : bad) {
      FcFlwStatsQuery q = query(ip);
      EXPECT_EQ(fcCtlCreateFlwStatsQuery(&q), -1) << ip;
    }
    EXPECT_EQ(fcCtlCreateFlwStatsQuery(nullptr), -1);
    EXPECT_EQ(fcCtlDeleteFlwStatsQuery(-1), -1);
    EXPECT_EQ(fcCtlDeleteFlwStatsQuery(FCCTL_MAX_QUERIES), -1);
    FcFlwStatsQuery out = query("10.0.0.1");
    out.queryIndex = FCCTL_MAX_QUERIES;
    EXPECT_EQ(fcCtlGetFlwStatsQuery(&out), -1);

    std::vector<int> made;
    for (int i = 0; i < FCCTL_MAX_QUERIES; i++) {
      FcFlwStatsQuery q = query("10.0.0.1");
      ASSERT_EQ(fcCtlCreateFlwStatsQuery(&q), 0);
      made.push_back(q.queryIndex);
    }
    FcFlwStatsQuery extra = query("10.0.0.2");
    EXPECT_EQ(fcCtlCreateFlwStatsQuery(&extra), -1);
    EXPECT_EQ(fcCtlDeleteFlwStatsQuery(made[3]), 0);
    EXPECT_EQ(fcCtlDeleteFlwStatsQuery(made[3]), -1);
    EXPECT_EQ(fcCtlCreateFlwStatsQuery(&extra), 0);
    EXPECT_EQ(extra.queryIndex, made[3]);
    made[3] = extra.queryIndex;
    for (int i : made)
      EXPECT_EQ(fcCtlDeleteFlwStatsQuery(i), 0);
  });
}

}  // namespace
