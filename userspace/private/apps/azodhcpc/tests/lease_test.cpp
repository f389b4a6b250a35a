// azodhcpc as a program under pivd, against dnsmasq across a veth link; the test bed plays
// ovk and the WAN side, and the wire is read with tcpdump.
#include "azodhcpc.h"
#include "dhcplab.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace orvtest;
using namespace dhcplab;

namespace {

const char *kRange = "10.77.0.50,10.77.0.60,255.255.255.0,1h";
const std::vector<std::string> kLeaseOptions = {
    "--dhcp-option=3,10.77.0.1",
    "--dhcp-option=6,10.77.0.1,10.77.0.2",
    "--dhcp-option-force=242,00:00:03:e8",
    "--dhcp-option-force=243,00:00:07:d0",
};

class LeaseTest : public LabTest {
protected:
  // The client's namespace with ifName, joined to the server's srv0 (10.77.0.1).
  void link(const std::string &ifName)
  {
    client = std::make_unique<NetNs>("dhc");
    server = std::make_unique<NetNs>("dhs");
    ASSERT_TRUE(client->ok() && server->ok());
    ASSERT_EQ(sh("ip link add " + ifName + " netns " + client->name() + " type veth peer name srv0 netns " +
                 server->name()),
              0);
    ASSERT_EQ(client->run("ip link set " + ifName + " up"), 0);
    ASSERT_EQ(server->run("ip addr add 10.77.0.1/24 dev srv0 && ip link set srv0 up"), 0);
    wire = std::make_unique<Capture>(*server, "srv0", gw.bed.root());
    ASSERT_TRUE(wire->ok());
  }
  void serve(const std::vector<std::string> &options, const char *range = kRange)
  {
    dnsmasq = std::make_unique<Dnsmasq>(*server, "srv0", range, options, gw.bed.root());
    ASSERT_TRUE(dnsmasq->ok());
  }

  // Members are destroyed in reverse order: the server process and the capture go before the
  // namespaces they run in, and gw, whose directory they use, goes last.
  Gateway gw;
  std::unique_ptr<NetNs> client, server;
  std::unique_ptr<Capture> wire;
  std::unique_ptr<Dnsmasq> dnsmasq;
};

void expectLease(const AzoDhcpcStateChangedMsgBody &s, bool isDSL, const char *ifName)
{
  EXPECT_EQ(s.addressAssigned, 1);
  EXPECT_EQ(s.isExpired, 0);
  EXPECT_EQ(s.isDSL, isDSL ? 1 : 0);
  EXPECT_EQ(s.vessaFound, 0);
  // The message carries addresses in host byte order, so ntohl makes the range test a plain
  // numeric one: 0x0A4D0032 up to 0x0A4D003C.
  EXPECT_GE(s.ip, ntohl(inet_addr("10.77.0.50")));
  EXPECT_LE(s.ip, ntohl(inet_addr("10.77.0.60")));
  EXPECT_EQ(dotted(s.mask), "255.255.255.0");
  EXPECT_EQ(dotted(s.router), "10.77.0.1");
  EXPECT_EQ(dotted(s.dnsServer), "10.77.0.1");
  EXPECT_EQ(dotted(s.dnsServer1), "10.77.0.2");
  EXPECT_EQ(s.upstreamCurrRate, 1000u);
  EXPECT_EQ(s.downstreamCurrRate, 2000u);
  EXPECT_STREQ(s.dhcpcInterface, ifName);
}

TEST_F(LeaseTest, DslLinkObtainsALeaseWithoutTheMarkerAndTheWireCarriesTheIdentity)
{
  ASSERT_TRUE(gw.start(WAN_MODE_DSL));
  gw.bed.setField(MDMOID_FACTORY, iid(), "ADSLUsername", "line-user");
  gw.bed.setField(MDMOID_FACTORY, iid(), "ADSLPassword", "Pw-s3cret");
  gw.bed.setField(MDMOID_FACTORY, iid(), "serialNumber", "SN4711");
  ASSERT_NO_FATAL_FAILURE(link("ptm0"));
  ASSERT_NO_FATAL_FAILURE(serve(kLeaseOptions));
  ASSERT_TRUE(gw.startDaemon(client.get())) << gw.log();
  ASSERT_EQ(gw.link(ORV_MSG_WAN_LINK_UP, true, true, "ptm0"), ORVRET_SUCCESS);
  AzoDhcpcStateChangedMsgBody s;
  ASSERT_TRUE(gw.status(&s, 15000)) << gw.log();
  expectLease(s, true, "ptm0");
  EXPECT_NE(gw.log().find("Not checking option 43 in DHCP OFFER since interfaceData->interface = ptm0"),
            std::string::npos);

  // A disconnect releases the lease with the whole identification fields.
  ASSERT_EQ(client->run("ip addr add " + dotted(s.ip) + "/24 dev ptm0"), 0);  // what ovk does with the lease
  EXPECT_EQ(gw.wan->request(EID_AZODHCPC, ORV_MSG_AZO_WAN_DISCONNECT, 0, nullptr, 0, 10000), ORVRET_SUCCESS);
  ASSERT_TRUE(wire->waitFor(DHCP_MESSAGE_TYPE_RELEASE, 5000));

  const std::string id60 = "1.0.0|default|default|SN4711", id61 = "line-user|Pw-s3cret";
  int seen = 0;
  for (const WireDhcp &m : wire->messages()) {
    SCOPED_TRACE(m.type);
    if (m.type == DHCP_MESSAGE_TYPE_DISCOVER) {
      seen |= 1;
      EXPECT_EQ(m.order, (std::vector<int>{53, 61, 60, 55}));
      EXPECT_EQ(m.options.at(55), (std::vector<uint8_t>{1, 3, 6, 12, 15, 28}));
    } else if (m.type == DHCP_MESSAGE_TYPE_REQUEST) {
      seen |= 2;
      EXPECT_EQ(m.order, (std::vector<int>{53, 61, 60, 50, 54, 55}));
      EXPECT_EQ(m.text(54), std::string("\x0a\x4d\x00\x01", 4));
      EXPECT_EQ(m.options.at(50).size(), 4u);
    } else if (m.type == DHCP_MESSAGE_TYPE_RELEASE) {
      seen |= 4;
      EXPECT_EQ(m.order, (std::vector<int>{53, 50, 54, 60, 61}));
      EXPECT_EQ(m.options.at(61).size(), 64u);
      EXPECT_EQ(m.text(61).substr(0, id61.size() + 1), id61 + std::string(1, '\0'));
      EXPECT_EQ(m.srcIp, dotted(s.ip));
      EXPECT_EQ(m.dstIp, "10.77.0.1");
      EXPECT_EQ(m.ciaddr, dotted(s.ip));
      continue;
    } else {
      continue;
    }
    EXPECT_EQ(m.srcIp, "0.0.0.0");
    EXPECT_EQ(m.dstIp, "255.255.255.255");
    EXPECT_EQ(m.srcPort, 68);
    EXPECT_EQ(m.dstPort, 67);
    EXPECT_EQ(m.text(60), id60);
    EXPECT_EQ(m.text(61), id61);
  }
  EXPECT_EQ(seen, 7);
  EXPECT_NE(gw.log().find("Sending release packet on DSL interface"), std::string::npos);
  // The line password went out in option 61 but into no log line of the run, at debug level
  // from the first bus message on.
  EXPECT_NE(gw.log().find("adding string option 0x3d"), std::string::npos);
  EXPECT_EQ(gw.log().find("Pw-s3cret"), std::string::npos) << gw.log();
  EXPECT_EQ(gw.bed.pivdLog().find("Pw-s3cret"), std::string::npos);
  EXPECT_EQ(readFile(gw.bed.path("/var/dhcp6c.log")).find("Pw-s3cret"), std::string::npos);
}

TEST_F(LeaseTest, EthernetWanTakesOnlyTheOperatorsMarker)
{
  struct Case {
    const char *what;
    std::string option43;  // dnsmasq option, empty: none
    bool accepted;
    const char *log;
  } cases[] = {
      {"no option 43", "", false, "DHCP OFFER doesn't contain option 43. Hence ignoring..."},
      {"9 bytes", "--dhcp-option=43,AzoBB-DHC", false, "In DHCP OFFER the length of option 43 is not 10"},
      {"11 bytes", "--dhcp-option=43,AzoBB-DHCPX", false, "In DHCP OFFER the length of option 43 is not 10"},
      {"other text", "--dhcp-option=43,AzoBB-XXXX", false, "DHCP OFFER doesn't contain a valid option 43"},
      {"the marker", "--dhcp-option=43,AzoBB-DHCP", true, "DHCP OFFER contains a valid option 43"},
  };
  ASSERT_TRUE(gw.start(WAN_MODE_ETH));
  ASSERT_NO_FATAL_FAILURE(link("eth0"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> opts = kLeaseOptions;
    if (!c.option43.empty())
      opts.push_back(c.option43);
    ASSERT_NO_FATAL_FAILURE(serve(opts));
    ASSERT_TRUE(gw.startDaemon(client.get())) << gw.log();
    ASSERT_EQ(gw.link(ORV_MSG_WAN_LINK_UP, false, true, "eth0"), ORVRET_SUCCESS);
    EXPECT_TRUE(gw.waitForLog(c.log, 10000)) << gw.log();
    AzoDhcpcStateChangedMsgBody s;
    if (c.accepted) {
      ASSERT_TRUE(gw.status(&s, 10000));
      expectLease(s, false, "eth0");
    } else {
      EXPECT_FALSE(gw.status(&s, 500));
      EXPECT_EQ(gw.log().find("Entered DHCPC_STATE_SEND_IP_REQUEST"), std::string::npos);
    }
    gw.daemon->stop();
    dnsmasq.reset();
  }
  // The DISCOVER of the Ethernet WAN asks for option 43.
  for (const WireDhcp &m : wire->messages()) {
    if (m.type == DHCP_MESSAGE_TYPE_DISCOVER) {
      EXPECT_EQ(m.options.at(55), (std::vector<uint8_t>{1, 3, 6, 12, 15, 28, 43}));
    }
  }
}

TEST_F(LeaseTest, NakSendsTheClientBackToDiscovery)
{
  ASSERT_TRUE(gw.start(WAN_MODE_DSL));
  ASSERT_NO_FATAL_FAILURE(link("ptm0"));
  ASSERT_TRUE(gw.startDaemon(client.get())) << gw.log();
  ASSERT_EQ(gw.link(ORV_MSG_WAN_LINK_UP, true, true, "ptm0"), ORVRET_SUCCESS);
  // No server runs yet, so the client keeps discovering. The lock is taken only once this DISCOVER
  // and the DHCPv6 start are behind it.
  ASSERT_TRUE(wire->waitFor(DHCP_MESSAGE_TYPE_DISCOVER, 5000));
  ASSERT_TRUE(gw.waitForLog("Exit startDhcpv6ClientOnInterface"));
  // The client takes the data-model lock for the WAN LED between the OFFER and its REQUEST:
  // holding it gives the time to hand the server another range.
  gw.bed.withLock(
      [&] {
        serve(kLeaseOptions);
        ASSERT_TRUE(wire->waitFor(DHCP_MESSAGE_TYPE_OFFER, 10000));
        dnsmasq.reset();
        serve(kLeaseOptions, "10.77.0.70,10.77.0.80,255.255.255.0,1h");
      },
      1000);
  ASSERT_TRUE(wire->waitFor(DHCP_MESSAGE_TYPE_NAK, 10000)) << dnsmasq->log();
  AzoDhcpcStateChangedMsgBody s;
  ASSERT_TRUE(gw.status(&s, 20000)) << gw.log();
  EXPECT_EQ(s.addressAssigned, 1);
  EXPECT_GE(s.ip, ntohl(inet_addr("10.77.0.70")));
  EXPECT_TRUE(gw.waitForLog("Received DHCP NAK", 1000));
  // After the NAK a fresh DISCOVER went out.
  auto all = wire->messages();
  // If there were no NAK, the index would stop at all.size(), the second loop would not run and
  // the test would fail. DISCOVERs before the NAK do not count.
  size_t nak = 0;
  while (nak < all.size() && all[nak].type != DHCP_MESSAGE_TYPE_NAK)
    nak++;
  bool discoverAfter = false;
  for (size_t i = nak; i < all.size(); i++)
    discoverAfter |= all[i].type == DHCP_MESSAGE_TYPE_DISCOVER;
  EXPECT_TRUE(discoverAfter);
}

// A whole reply of the faulty server: type, server id, lease, mask and router, then END.
std::vector<uint8_t> replyOptions(int type, uint32_t lease = 3600, const char *mask = "255.255.255.0",
                                  const char *router = "10.77.0.1")
{
  return opt(DHCP_MESSAGE_TYPE, {(uint8_t)type}) + opt32(DHCP_SERVER_ID, ntohl(inet_addr("10.77.0.1"))) +
         opt32(DHCP_LEASE_TIME, lease) + opt32(DHCP_SUBNET, ntohl(inet_addr(mask))) +
         opt32(DHCP_ROUTER, ntohl(inet_addr(router))) + std::vector<uint8_t>{DHCP_END};
}

FaultyServer::Answer answerWith(uint32_t yiaddr, std::function<std::vector<uint8_t>(int type)> options)
{
  return [yiaddr, options](int type) {
    FaultyServer::Reply r;
    r.yiaddr = yiaddr;
    r.options = options(type == DHCP_MESSAGE_TYPE_DISCOVER ? DHCP_MESSAGE_TYPE_OFFER : DHCP_MESSAGE_TYPE_ACK);
    return r;
  };
}

const uint32_t kOffered = ntohl(inet_addr("10.77.0.55"));

TEST_F(LeaseTest, IdentificationTextsHoldAtMost62Characters)
{
  ASSERT_TRUE(gw.start(WAN_MODE_DSL));
  gw.bed.setField(MDMOID_FACTORY, iid(), "serialNumber", std::string(70, 'S'));
  gw.bed.setField(MDMOID_FACTORY, iid(), "ADSLUsername", std::string(70, 'u'));
  ASSERT_NO_FATAL_FAILURE(link("ptm0"));
  ASSERT_TRUE(gw.startDaemon(client.get())) << gw.log();
  ASSERT_EQ(gw.link(ORV_MSG_WAN_LINK_UP, true, true, "ptm0"), ORVRET_SUCCESS);
  ASSERT_TRUE(wire->waitFor(DHCP_MESSAGE_TYPE_DISCOVER, 10000));
  for (const WireDhcp &m : wire->messages()) {
    if (m.type != DHCP_MESSAGE_TYPE_DISCOVER)
      continue;
    EXPECT_EQ(m.text(60), ("1.0.0|default|default|" + std::string(70, 'S')).substr(0, 62));
    EXPECT_EQ(m.text(61), std::string(62, 'u'));
  }
}

TEST_F(LeaseTest, AckWithoutEndIsNotReadWithTheOffersOptions)
{
  ASSERT_TRUE(gw.start(WAN_MODE_DSL));
  ASSERT_NO_FATAL_FAILURE(link("ptm0"));
  // The ACK ends right after its message type: no lease, mask or router of its own, no END.
  FaultyServer srv(*server, "srv0", answerWith(kOffered, [](int type) {
    return type == DHCP_MESSAGE_TYPE_OFFER ? replyOptions(type) : opt(DHCP_MESSAGE_TYPE, {DHCP_MESSAGE_TYPE_ACK});
  }));
  ASSERT_TRUE(srv.ok());
  ASSERT_TRUE(gw.startDaemon(client.get())) << gw.log();
  ASSERT_EQ(gw.link(ORV_MSG_WAN_LINK_UP, true, true, "ptm0"), ORVRET_SUCCESS);
  EXPECT_TRUE(gw.waitForLog("DHCP packet missing SUBNET MASK option")) << gw.log();
  AzoDhcpcStateChangedMsgBody s;
  EXPECT_FALSE(gw.status(&s, 1000)) << "an ACK without a mask made a lease of " << dotted(s.ip);
  EXPECT_EQ(gw.log().find("lease period: 3600"), std::string::npos);
  // Five seconds on, the client falls back and asks again.
  EXPECT_TRUE(eventually([&] { return srv.discovers() >= 2; }, 15000));
}

TEST_F(LeaseTest, AddressesThatCannotServeAreNotTaken)
{
  struct Case {
    const char *what;
    const char *yiaddr, *mask, *router;
    bool taken;
  } cases[] = {
      {"loopback", "127.0.0.5", "255.255.255.0", "127.0.0.1", false},
      {"multicast", "224.0.0.9", "255.255.255.0", "10.77.0.1", false},
      {"broadcast", "255.255.255.255", "255.255.255.0", "10.77.0.1", false},
      {"zero", "0.0.0.0", "255.255.255.0", "10.77.0.1", false},
      {"mask of zero", "10.77.0.55", "0.0.0.0", "10.77.0.1", false},
      {"router outside the subnet", "10.77.0.55", "255.255.255.0", "10.78.0.1", false},
      {"router is the subnet's broadcast", "10.77.0.55", "255.255.255.0", "10.77.0.255", false},
      {"a sound lease", "10.77.0.55", "255.255.255.0", "10.77.0.1", true},
  };
  ASSERT_TRUE(gw.start(WAN_MODE_DSL));
  ASSERT_NO_FATAL_FAILURE(link("ptm0"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string mask = c.mask, router = c.router;
    FaultyServer srv(*server, "srv0", answerWith(ntohl(inet_addr(c.yiaddr)), [mask, router](int type) {
      return replyOptions(type, 3600, mask.c_str(), router.c_str());
    }));
    ASSERT_TRUE(srv.ok());
    ASSERT_TRUE(gw.startDaemon(client.get())) << gw.log();
    ASSERT_EQ(gw.link(ORV_MSG_WAN_LINK_UP, true, true, "ptm0"), ORVRET_SUCCESS);
    AzoDhcpcStateChangedMsgBody s;
    if (c.taken) {
      ASSERT_TRUE(gw.status(&s, 10000)) << gw.log();
      EXPECT_EQ(dotted(s.ip), c.yiaddr);
    } else {
      EXPECT_TRUE(gw.waitForLog("which cannot serve: ignoring it")) << gw.log();
      EXPECT_FALSE(gw.status(&s, 500)) << "reported " << dotted(s.ip) << " mask " << dotted(s.mask);
    }
    gw.daemon->stop();
  }
}

TEST_F(LeaseTest, LeasesOfZeroAndOfNearly2To32SecondsAreHeldNotRetriedAtOnce)
{
  struct Case {
    uint32_t lease;
    const char *log;
  } cases[] = {
      {0, "lease time of 0 s is too short, holding it for 60 s"},
      // Beyond the 32-bit clock from any uptime: the deadline must not wrap into the past.
      {0xfffffff0u, "lease period: 4294967280 Seconds"},
  };
  ASSERT_TRUE(gw.start(WAN_MODE_DSL));
  ASSERT_NO_FATAL_FAILURE(link("ptm0"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lease);
    uint32_t lease = c.lease;
    FaultyServer srv(*server, "srv0", answerWith(kOffered, [lease](int type) { return replyOptions(type, lease); }));
    ASSERT_TRUE(srv.ok());
    ASSERT_TRUE(gw.startDaemon(client.get())) << gw.log();
    ASSERT_EQ(gw.link(ORV_MSG_WAN_LINK_UP, true, true, "ptm0"), ORVRET_SUCCESS);
    AzoDhcpcStateChangedMsgBody s;
    ASSERT_TRUE(gw.status(&s, 10000)) << gw.log();
    EXPECT_EQ(s.addressAssigned, 1);
    EXPECT_TRUE(gw.waitForLog(c.log)) << gw.log();
    // Nothing more for a while: no expiry, no new exchange.
    EXPECT_FALSE(gw.status(&s, 3000)) << "assigned " << (int)s.addressAssigned << " expired " << (int)s.isExpired;
    EXPECT_EQ(srv.discovers(), 1);
    EXPECT_EQ(srv.requests(), 1);
    gw.daemon->stop();
  }
}

TEST_F(LeaseTest, InfiniteLeaseIsHeldWithoutRenewalAndItsSocketTakesOnlyDhcp)
{
  ASSERT_TRUE(gw.start(WAN_MODE_DSL));
  ASSERT_NO_FATAL_FAILURE(link("ptm0"));
  ASSERT_NO_FATAL_FAILURE(serve(kLeaseOptions, "10.77.0.50,10.77.0.60,255.255.255.0,infinite"));
  ASSERT_TRUE(gw.startDaemon(client.get())) << gw.log();
  ASSERT_EQ(gw.link(ORV_MSG_WAN_LINK_UP, true, true, "ptm0"), ORVRET_SUCCESS);
  AzoDhcpcStateChangedMsgBody s;
  ASSERT_TRUE(gw.status(&s, 15000)) << gw.log();
  expectLease(s, true, "ptm0");
  EXPECT_TRUE(gw.waitForLog("infinite lease: held without renewal, it never expires"));
  ASSERT_EQ(client->run("ip addr add " + dotted(s.ip) + "/24 dev ptm0"), 0);  // what ovk does with the lease

  // Other traffic for the client: pings, each answered, so each was seen on the link.
  ASSERT_EQ(server->run("ping -c 20 -i 0.05 -W 2 -q " + dotted(s.ip) + " >/dev/null"), 0);
  EXPECT_FALSE(gw.status(&s, 3000)) << "assigned " << (int)s.addressAssigned << " expired " << (int)s.isExpired;
  size_t discovers = 0, releases = 0;
  for (const WireDhcp &m : wire->messages()) {
    discovers += m.type == DHCP_MESSAGE_TYPE_DISCOVER;
    releases += m.type == DHCP_MESSAGE_TYPE_RELEASE;
  }
  EXPECT_EQ(discovers, 1u);
  EXPECT_EQ(releases, 0u);

  // None of it waits in the client's packet socket (the receive memory of each packet socket
  // bound to ptm0 for IPv4).
  std::string ifIndex, table;
  ASSERT_EQ(client->run("cat /sys/class/net/ptm0/ifindex", &ifIndex), 0);
  ASSERT_EQ(client->run("cat /proc/net/packet", &table), 0);
  std::istringstream rows(table);
  std::string row;
  std::getline(rows, row);  // heading
  int sockets = 0;
  while (std::getline(rows, row)) {
    std::istringstream f(row);
    std::string sk, ref, type, proto, iface, running, rmem;
    f >> sk >> ref >> type >> proto >> iface >> running >> rmem;
    if (proto != "0800" || iface != std::to_string(std::stoi(ifIndex)))
      continue;
    sockets++;
    EXPECT_EQ(rmem, "0") << row;
  }
  EXPECT_EQ(sockets, 1) << table;
}

}  // namespace
