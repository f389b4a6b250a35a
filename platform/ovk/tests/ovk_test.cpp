// The WAN keeper in a namespace of its own: carriers become link events, lease reports become
// addresses, routes, /var/dnsinfo.conf and connection events, and ports move between the bridge
// and the WAN side.
#include "orv_owners.h"
#include "ovk.h"
#include "netns_skip.h"
#include "testbed.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <set>

using namespace orvtest;

namespace {

struct Lab {
  NetNs gw{"ovkg"}, isp{"ovki"};
  TestBed bed;
  std::unique_ptr<Entity> watcher, dhcpc, vaskd;
  std::unique_ptr<Process> ovk;

  bool up()
  {
    if (!gw.ok() || !isp.ok())
      return false;
    // eth0: Ethernet WAN; ptm0: the DSL line; br0 with eth2: the LAN.
    std::string ns = " netns " + isp.name();
    if (sh("ip link add eth0 netns " + gw.name() + " type veth peer name isp0" + ns) ||
        sh("ip link add ptm0 netns " + gw.name() + " type veth peer name dsl0" + ns) ||
        sh("ip link add eth2 netns " + gw.name() + " type veth peer name pc0" + ns))
      return false;
    if (gw.run("ip link add br0 type bridge && ip link set eth2 master br0 && "
               "for l in eth0 ptm0 eth2 br0; do ip link set $l up; done") ||
        isp.run("ip link set isp0 up && ip link set pc0 up && ip link set dsl0 up && ip addr add 10.77.0.1/24 dev "
                "isp0"))
      return false;
    if (!bed.start())
      return false;
    watcher = bed.entity(EID_AZOSELFHEAL);
    dhcpc = bed.entity(EID_AZODHCPC);
    vaskd = bed.entity(EID_VASKD);
    for (OrvMsgType t :
         {ORV_MSG_SYSTEM_BOOT, ORV_MSG_WAN_LINK_UP, ORV_MSG_WAN_LINK_DOWN, ORV_MSG_ETH_LINK_UP, ORV_MSG_ETH_LINK_DOWN,
          ORV_MSG_WAN_CONNECTION_UP, ORV_MSG_WAN_CONNECTION_DOWN, ORV_MSG_AZO_WAN_TRAINING})
      if (watcher->registerInterest(t) != ORVRET_SUCCESS)
        return false;
    return startOvk();
  }

  // Up, with the boot and the links told.
  bool upPastBoot()
  {
    if (!up())
      return false;
    for (int i = 0; i < 5; i++)
      next();
    return true;
  }

  // The keeper killed and waited for: it left as a crash would.
  bool killOvk()
  {
    ovk->kill(SIGKILL);
    return ovk->wait(10000) != -1;
  }

  bool startOvk()
  {
    ovk = bed.run("ovk",
                  {"-d", "ptm0", "-e", "eth0", "-l", "eth1,eth2", "-b", "br0", "-B", "200", "-M", "ptm0", "-v", "2"},
                  &gw);
    return ovk != nullptr;
  }

  // The next event, as its type and the port of its link body when it has one.
  std::string next(int ms = 5000)
  {
    OrvMsgHeader *m = watcher->receive(ms);
    if (m == nullptr)
      return "<none>";
    char t[16];
    snprintf(t, sizeof t, "%x", m->type);
    std::string what = t;
    if (m->dataLength == sizeof(linkUpDownMsgBody)) {
      auto *b = (linkUpDownMsgBody *)ORV_MSG_DATA(m);
      what += std::string(" ") + b->layer2InterfaceName + " dsl=" + std::to_string(b->isDSL) +
              " dhcp=" + std::to_string(b->dhcpcRequired);
    }
    orvMem_free(m);
    return what;
  }

  void sendLease(bool assigned, bool expired, bool found, const char *ifName, const char *ip = "0.0.0.0")
  {
    UINT8 body[64] = {};
    body[0] = assigned;
    body[1] = expired;
    body[3] = found;
    UINT32 v[7] = {ntohl(inet_addr(ip)),
                   assigned ? 0xffffff00u : 0,
                   assigned ? 0x0a4d0001u : 0,
                   assigned ? 0x0a4d0001u : 0,
                   0,
                   0,
                   0};
    memcpy(body + 4, v, sizeof v);
    snprintf((char *)body + 32, 32, "%s", ifName);
    ASSERT_EQ(dhcpc->sendEvent(ORV_MSG_DHCPC_STATE_CHANGED, 0, body, sizeof body, EID_OVK), ORVRET_SUCCESS);
  }

  std::string in(const NetNs &ns, const std::string &cmd)
  {
    std::string out;
    ns.run(cmd, &out);
    return out;
  }
};

}  // namespace

TEST(Ovk, CarriersBecomeLinkEventsAndPortStatus)
{
  if (!canUseNetns())
    GTEST_SKIP() << netnsSkipReason();
  Lab lab;
  ASSERT_TRUE(lab.up());
  // Boot first, then the links that are up at boot, the DSL line trained before its link;
  // eth1 does not exist and is never told.
  std::vector<std::string> boot;
  for (int i = 0; i < 5; i++)
    boot.push_back(lab.next());
  EXPECT_EQ(boot, (std::vector<std::string>{"10000250", "20002802", "10000252 ptm0 dsl=1 dhcp=1",
                                            "10000252 eth0 dsl=0 dhcp=1", "10000256 eth2 dsl=0 dhcp=1"}));
  EXPECT_EQ(lab.bed.getField(MDMOID_WAN_ETH_INTF, iid({2}), "status"), "Up");
  EXPECT_EQ(lab.bed.getField(MDMOID_WAN_DSL_INTF_CFG, iid({1}), "status"), "Up");
  EXPECT_EQ(lab.bed.getField(MDMOID_WAN_IP_CONN, iid({2, 1, 1}), "connectionStatus"), "Connecting");
  // The DSL line had no connection record: one is made below the DSL WAN device.
  std::string dslConn;
  for (const InstanceIdStack &i : lab.bed.instances(MDMOID_WAN_IP_CONN))
    if (lab.bed.getField(MDMOID_WAN_IP_CONN, i, "X_QUORIN_IfName") == "ptm0")
      dslConn = iidText(i) + " " + lab.bed.getField(MDMOID_WAN_IP_CONN, i, "name") + " " +
                lab.bed.getField(MDMOID_WAN_IP_CONN, i, "connectionStatus");
  EXPECT_EQ(dslConn, "1.1.1 ipoe_ptm0 Connecting");
  // The WAN ports are marked for the bridge layer's WAN question; the LAN ports are not.
  for (const char *wan : {"ptm0", "eth0"})
    EXPECT_EQ(0, access((lab.bed.root() + "/var/wan/devices/" + wan).c_str(), F_OK)) << wan;
  EXPECT_NE(0, access((lab.bed.root() + "/var/wan/devices/eth2").c_str(), F_OK));

  lab.isp.run("ip link set isp0 down");
  EXPECT_EQ(lab.next(), "10000253 eth0 dsl=0 dhcp=1");
  EXPECT_EQ(lab.bed.getField(MDMOID_WAN_ETH_INTF, iid({2}), "status"), "NoLink");
  EXPECT_EQ(lab.bed.getField(MDMOID_WAN_IP_CONN, iid({2, 1, 1}), "connectionStatus"), "Disconnected");
  lab.isp.run("ip link set pc0 down");
  EXPECT_EQ(lab.next(), "10000257 eth2 dsl=0 dhcp=1");
  lab.isp.run("ip link set isp0 up");
  EXPECT_EQ(lab.next(), "10000252 eth0 dsl=0 dhcp=1");
  lab.isp.run("ip link set dsl0 down");
  EXPECT_EQ(lab.next(), "10000253 ptm0 dsl=1 dhcp=1");
  EXPECT_EQ(lab.bed.getField(MDMOID_WAN_DSL_INTF_CFG, iid({1}), "status"), "NoSignal");
}

TEST(Ovk, LeaseIsAppliedAndWithdrawn)
{
  if (!canUseNetns())
    GTEST_SKIP() << netnsSkipReason();
  Lab lab;
  ASSERT_TRUE(lab.upPastBoot());
  std::unique_ptr<Entity> timeWatcher = lab.bed.entity(EID_QUD);
  ASSERT_EQ(timeWatcher->registerInterest(ORV_MSG_SNTP_STATE_CHANGED), ORVRET_SUCCESS);
  lab.sendLease(true, false, false, "eth0", "10.77.0.5");
  EXPECT_EQ(lab.next(), "10000254");
  // The first connection up also brings the time client's "synchronised".
  OrvMsgHeader *sntp = timeWatcher->receive(5000);
  ASSERT_NE(sntp, nullptr);
  EXPECT_EQ(sntp->type, (OrvMsgType)ORV_MSG_SNTP_STATE_CHANGED);
  EXPECT_EQ(sntp->wordData, 2u);
  orvMem_free(sntp);
  // The multicast proxy was told to read its settings at boot and again now.
  for (const char *when : {"boot", "connection up"}) {
    OrvMsgHeader *reload = lab.vaskd->receiveType(ORV_MSG_VASKD_RELOAD, 5000);
    EXPECT_NE(reload, nullptr) << when;
    orvMem_free(reload);
  }
  std::string settings = readFile(lab.bed.path("/var/vaskd.conf"));
  for (const char *line :
       {"\nigmp-proxy-interfaces ptm0\n", "\nigmp-mcast-interfaces ptm0\n", "\nigmp-snooping-interfaces br0\n",
        "\nmld-snooping-interfaces br0\n", "\nigmp-query-interval 125\n"})
    EXPECT_NE(settings.find(line), std::string::npos) << line << " in\n" << settings;
  EXPECT_NE(lab.in(lab.gw, "ip -4 addr show dev eth0").find("10.77.0.5/24"), std::string::npos);
  EXPECT_NE(lab.in(lab.gw, "ip route show default").find("via 10.77.0.1 dev eth0"), std::string::npos);
  EXPECT_EQ(readFile(lab.bed.path("/var/dnsinfo.conf")), "eth0;10.77.0.5;10.77.0.1,0.0.0.0\n");
  EXPECT_EQ(lab.bed.getField(MDMOID_WAN_IP_CONN, iid({2, 1, 1}), "connectionStatus"), "Connected");
  EXPECT_EQ(lab.bed.getField(MDMOID_WAN_IP_CONN, iid({2, 1, 1}), "externalIPAddress"), "10.77.0.5");
  // The gateway really reaches the operator's side through the lease.
  EXPECT_EQ(lab.gw.run("ping -c1 -W2 10.77.0.1 >/dev/null"), 0) << "needs iputils-ping";

  lab.sendLease(false, true, false, "eth0");
  EXPECT_EQ(lab.next(), "10000255");
  OrvMsgHeader *reload = lab.vaskd->receiveType(ORV_MSG_VASKD_RELOAD, 5000);
  EXPECT_NE(reload, nullptr) << "connection down";
  orvMem_free(reload);
  EXPECT_EQ(lab.in(lab.gw, "ip -4 addr show dev eth0").find("10.77.0.5"), std::string::npos);
  EXPECT_FALSE(access(lab.bed.path("/var/dnsinfo.conf").c_str(), F_OK) == 0);
  // A short body is refused, not read past its end.
  UINT8 shortBody[10] = {1};
  lab.dhcpc->sendEvent(ORV_MSG_DHCPC_STATE_CHANGED, 0, shortBody, sizeof shortBody, EID_OVK);
  EXPECT_TRUE(lab.ovk->waitForOutput("lease report of 10 bytes ignored"));
}

TEST(Ovk, DiscoveredPortMovesToTheWanAndBack)
{
  if (!canUseNetns())
    GTEST_SKIP() << netnsSkipReason();
  Lab lab;
  ASSERT_TRUE(lab.upPastBoot());
  lab.sendLease(false, false, true, "eth2");
  EXPECT_EQ(lab.next(), "10000252 eth2 dsl=0 dhcp=1");
  EXPECT_EQ(lab.in(lab.gw, "ip -o link show eth2").find("master br0"), std::string::npos);
  EXPECT_EQ(0, access((lab.bed.root() + "/var/wan/devices/eth2").c_str(), F_OK));

  EXPECT_EQ(lab.dhcpc->request(EID_OVK, ORV_MSG_MOVE_ETHPORT_TO_BRIDGE, 2), ORVRET_SUCCESS);
  EXPECT_NE(lab.in(lab.gw, "ip -o link show eth2").find("master br0"), std::string::npos);
  EXPECT_NE(0, access((lab.bed.root() + "/var/wan/devices/eth2").c_str(), F_OK));
  EXPECT_EQ(lab.next(), "10000256 eth2 dsl=0 dhcp=1");
  EXPECT_EQ(lab.dhcpc->request(EID_OVK, ORV_MSG_MOVE_ETHPORT_TO_BRIDGE, 7), ORVRET_INVALID_ARGUMENTS);
}

// What comes in on a WAN device reaches the gateway's own services only as an answer; the LAN
// is not filtered, and a port moved to the WAN side is filtered with the others.
TEST(Ovk, TheWanSideOnlyGetsAnswers)
{
  if (std::string why = netnsSkipReason({"nft", "python3"}); !why.empty())
    GTEST_SKIP() << why;
  Lab lab;
  ASSERT_TRUE(lab.up());
  ASSERT_TRUE(lab.ovk->waitForOutput("WAN input filter on"));
  ASSERT_EQ(lab.gw.run("ip addr add 10.77.0.5/24 dev eth0 && ip addr add 192.168.1.1/24 dev br0 && "
                       "setsid python3 -c \"import socket\ns=socket.socket()\n"
                       "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\ns.bind(('0.0.0.0',9901))\n"
                       "s.listen(8)\nwhile True:\n  c,a=s.accept()\n  c.sendall(b'hi')\n  c.close()\" "
                       "</dev/null >/dev/null 2>&1 &"),
            0);
  // The LAN side: pc0 in the operator's namespace is the peer of the bridge port eth2.
  ASSERT_EQ(lab.isp.run("ip addr add 192.168.1.20/24 dev pc0"), 0);
  auto answers = [&](const std::string &addr) {
    std::string out;
    lab.isp.run("timeout 3 python3 -c \"import socket\ns=socket.create_connection(('" + addr +
                    "',9901),2)\nprint(s.recv(8).decode())\" 2>/dev/null",
                &out);
    return out.find("hi") != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return answers("192.168.1.1"); }, 10000));
  EXPECT_FALSE(answers("10.77.0.5"));
  // Echo is answered (the default setting), and what the gateway asks is answered back.
  EXPECT_EQ(lab.isp.run("ping -c1 -W2 10.77.0.5 >/dev/null"), 0);
  EXPECT_EQ(lab.gw.run("ping -c1 -W2 10.77.0.1 >/dev/null"), 0);
  std::string rules;
  lab.gw.run("nft list ruleset", &rules);
  EXPECT_NE(rules.find("\"eth0\""), std::string::npos) << rules;
  EXPECT_NE(rules.find("\"ptm0\""), std::string::npos) << rules;
  // A LAN port found to lead to the operator becomes a WAN device of the filter, and back.
  for (int i = 0; i < 5; i++)
    lab.next();
  lab.sendLease(false, false, true, "eth2");
  EXPECT_EQ(lab.next(), "10000252 eth2 dsl=0 dhcp=1");
  lab.gw.run("nft list set inet orv_wan wan", &rules);
  EXPECT_NE(rules.find("\"eth2\""), std::string::npos) << rules;
  EXPECT_EQ(lab.dhcpc->request(EID_OVK, ORV_MSG_MOVE_ETHPORT_TO_BRIDGE, 2), ORVRET_SUCCESS);
  lab.gw.run("nft list set inet orv_wan wan", &rules);
  EXPECT_EQ(rules.find("\"eth2\""), std::string::npos) << rules;
}

// A keeper killed and started again finds the WAN as the one before it left it: the links, the
// leases on the ports, the connections in the data model, a LAN port moved to the WAN side. It
// tells the daemons nothing of that (no boot, no link or connection event), only what changes.
TEST(Ovk, StartedAgainTellsOnlyWhatChanged)
{
  if (std::string why = netnsSkipReason({"nft"}); !why.empty())
    GTEST_SKIP() << why;
  Lab lab;
  ASSERT_TRUE(lab.upPastBoot());
  lab.sendLease(true, false, false, "eth0", "10.77.0.5");
  ASSERT_EQ(lab.next(), "10000254");
  lab.sendLease(false, false, true, "eth2");
  ASSERT_EQ(lab.next(), "10000252 eth2 dsl=0 dhcp=1");
  lab.sendLease(true, false, false, "eth2", "10.77.1.5");
  ASSERT_EQ(lab.next(), "10000254");
  auto conn = [&](const char *ifName) {
    for (const InstanceIdStack &i : lab.bed.instances(MDMOID_WAN_IP_CONN))
      if (lab.bed.getField(MDMOID_WAN_IP_CONN, i, "X_QUORIN_IfName") == ifName)
        return lab.bed.getField(MDMOID_WAN_IP_CONN, i, "connectionStatus");
    return std::string("<none>");
  };
  ASSERT_EQ(conn("eth2"), "Connected");

  ASSERT_TRUE(lab.killOvk());
  ASSERT_TRUE(lab.startOvk());
  ASSERT_TRUE(lab.ovk->waitForOutput("WAN input filter on", 10000)) << lab.ovk->err();
  std::string set;
  EXPECT_TRUE(eventually(
      [&] {
        lab.gw.run("nft list set inet orv_wan wan", &set);
        return set.find("\"eth2\"") != std::string::npos;
      },
      10000))
      << set;
  EXPECT_EQ(lab.in(lab.gw, "ip -o link show eth2").find("master br0"), std::string::npos);
  EXPECT_EQ(0, access((lab.bed.root() + "/var/wan/devices/eth2").c_str(), F_OK));
  EXPECT_EQ(conn("eth0"), "Connected");
  EXPECT_EQ(conn("eth2"), "Connected");
  EXPECT_NE(lab.in(lab.gw, "ip -4 addr show dev eth0").find("10.77.0.5/24"), std::string::npos);

  // The first thing told after the start is a true change: the moved port's link going down
  // takes its connection with it. Anything told before it (a boot, links that did not change)
  // would come first.
  lab.isp.run("ip link set pc0 down");
  EXPECT_EQ(lab.next(), "10000255");
  EXPECT_EQ(lab.next(), "10000253 eth2 dsl=0 dhcp=1");
  EXPECT_EQ(conn("eth2"), "Disconnected");
  EXPECT_EQ(conn("eth0"), "Connected");
  // Still a WAN port: it goes back to the bridge on request.
  EXPECT_EQ(lab.dhcpc->request(EID_OVK, ORV_MSG_MOVE_ETHPORT_TO_BRIDGE, 2), ORVRET_SUCCESS);
  EXPECT_NE(lab.in(lab.gw, "ip -o link show eth2").find("master br0"), std::string::npos);
}

// A boot (its /var starts empty) that leaves a moved port outside the bridge: the keeper boots
// as ever and tells the port as a WAN link at boot, filtered with the other WAN ports.
TEST(Ovk, BootWithAPortOutsideTheBridge)
{
  if (std::string why = netnsSkipReason({"nft"}); !why.empty())
    GTEST_SKIP() << why;
  Lab lab;
  ASSERT_TRUE(lab.upPastBoot());
  lab.sendLease(false, false, true, "eth2");
  ASSERT_EQ(lab.next(), "10000252 eth2 dsl=0 dhcp=1");
  ASSERT_TRUE(lab.killOvk());
  ASSERT_EQ(sh("rm -rf '" + lab.bed.root() + "/var/ovk.state' '" + lab.bed.root() + "/var/wan'"), 0);
  ASSERT_TRUE(lab.startOvk());
  std::vector<std::string> boot;
  for (int i = 0; i < 5; i++)
    boot.push_back(lab.next());
  EXPECT_EQ(boot, (std::vector<std::string>{"10000250", "20002802", "10000252 ptm0 dsl=1 dhcp=1",
                                            "10000252 eth0 dsl=0 dhcp=1", "10000252 eth2 dsl=0 dhcp=1"}));
  std::string set;
  lab.gw.run("nft list set inet orv_wan wan", &set);
  EXPECT_NE(set.find("\"eth2\""), std::string::npos) << set;
  EXPECT_EQ(0, access((lab.bed.root() + "/var/wan/devices/eth2").c_str(), F_OK));
}
