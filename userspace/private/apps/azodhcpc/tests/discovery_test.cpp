// Discovery on br0: a bridge with ports eth0 to eth3 in the gateway's namespace, DHCP servers
// behind some of them, the daemon under pivd in mode 3.
#include "azodhcpc.h"
#include "dhcplab.h"

#include <gtest/gtest.h>

using namespace orvtest;
using namespace dhcplab;

namespace {

class DiscoveryTest : public LabTest {
protected:
  void SetUp() override
  {
    LabTest::SetUp();
    if (IsSkipped())
      return;
    ASSERT_TRUE(gw.start(WAN_MODE_AUTO));
    lan = std::make_unique<NetNs>("dgw");
    ASSERT_TRUE(lan->ok());
    ASSERT_EQ(lan->run("ip link add br0 type bridge && ip link set br0 up"), 0);
    for (int i = 0; i < 4; i++) {
      peers.push_back(std::make_unique<NetNs>("dp"));
      std::string port = "eth" + std::to_string(i), peer = "p" + std::to_string(i);
      ASSERT_EQ(sh("ip link add " + port + " netns " + lan->name() + " type veth peer name " + peer + " netns " +
                   peers[i]->name()),
                0);
      // The bridge never learns where eth3's server is.
      std::string noLearning = i == 3 ? " && bridge link set dev eth3 learning off" : "";
      ASSERT_EQ(lan->run("ip link set " + port + " master br0" + noLearning + " && ip link set " + port + " up"), 0);
      ASSERT_EQ(peers[i]->run("ip addr add 10.81." + std::to_string(i) + ".1/24 dev " + peer + " && ip link set " +
                              peer + " up"),
                0);
    }
  }
  void serve(int port, bool marker)
  {
    std::string net = "10.81." + std::to_string(port) + ".";
    std::vector<std::string> opts = {"--dhcp-option=3," + net + "1"};
    if (marker)
      opts.push_back("--dhcp-option=43,AzoBB-DHCP");
    servers.push_back(std::make_unique<Dnsmasq>(*peers[port], "p" + std::to_string(port),
                                                net + "50," + net + "60,255.255.255.0,1h", opts, gw.bed.root()));
    ASSERT_TRUE(servers.back()->ok());
  }

  Gateway gw;
  std::unique_ptr<NetNs> lan;
  std::vector<std::unique_ptr<NetNs>> peers;
  std::vector<std::unique_ptr<Dnsmasq>> servers;
};

TEST_F(DiscoveryTest, FindsThePortOfTheMarkedServerTheBridgeLearnt)
{
  serve(1, false);  // answers without the marker
  serve(3, true);   // marked, but behind a port the bridge does not learn
  ASSERT_TRUE(gw.startDaemon(lan.get())) << gw.log();
  ASSERT_EQ(gw.link(ORV_MSG_ETH_LINK_UP, false, true, "eth2"), ORVRET_SUCCESS);
  ASSERT_TRUE(gw.waitForLog("No option 43 received in server response")) << gw.log();
  ASSERT_TRUE(gw.waitForLog("Failed to find port id of mac addres")) << gw.log();
  AzoDhcpcStateChangedMsgBody s;
  EXPECT_FALSE(gw.status(&s, 300)) << "no server of the operator yet";

  serve(2, true);  // the operator's network, behind eth2
  ASSERT_TRUE(gw.status(&s, 15000)) << gw.log();
  EXPECT_EQ(s.vessaFound, 1);
  EXPECT_EQ(s.addressAssigned, 0);
  EXPECT_EQ(s.isDSL, 0);
  EXPECT_EQ(s.ip, 0u);
  EXPECT_STREQ(s.dhcpcInterface, "eth2");
  EXPECT_NE(gw.log().find("reply from eth2"), std::string::npos);  // bridge port 3
  EXPECT_NE(gw.log().find("PortName=eth2"), std::string::npos);
  EXPECT_EQ(gw.bed.getField(MDMOID_AZO_WAN_LED, iid(), "msgType"), std::to_string(ORV_MSG_AZO_WAN_TRAINING));
  EXPECT_EQ(gw.bed.getField(MDMOID_AZO_WAN_LED, iid(), "ifName"), "br0");

  // nVessaPort is 2: a LAN link-up starts no new discovery, a link-down shows the port.
  ASSERT_EQ(gw.link(ORV_MSG_ETH_LINK_UP, false, true, "eth1"), ORVRET_SUCCESS);
  ASSERT_EQ(gw.link(ORV_MSG_ETH_LINK_DOWN, false, false, "eth1"), ORVRET_SUCCESS);
  ASSERT_TRUE(gw.settle());
  EXPECT_NE(gw.log().find("ORV_MSG_ETH_LINK_DOWN port 1 nVessaPort 2"), std::string::npos) << gw.log();
  EXPECT_EQ(countOf(gw.log(), "broadcastDiscoveryOnBridge, pid"), 1u);

  // The DISCOVERs left through every port with the bridge's address and asked for option 43.
  Capture onEth0(*peers[0], "p0", gw.bed.root());
  ASSERT_TRUE(onEth0.ok());
  ASSERT_EQ(gw.link(ORV_MSG_ETH_LINK_DOWN, false, false, "eth2"), ORVRET_SUCCESS);  // clears nVessaPort
  ASSERT_EQ(gw.link(ORV_MSG_ETH_LINK_UP, false, true, "eth0"), ORVRET_SUCCESS);     // so discovery runs again
  ASSERT_TRUE(onEth0.waitFor(DHCP_MESSAGE_TYPE_DISCOVER, 10000));
  for (const WireDhcp &m : onEth0.messages()) {
    if (m.type == DHCP_MESSAGE_TYPE_DISCOVER) {
      EXPECT_EQ(m.options.at(55).back(), 43);
      EXPECT_EQ(m.dstIp, "255.255.255.255");
    }
  }
}

}  // namespace
