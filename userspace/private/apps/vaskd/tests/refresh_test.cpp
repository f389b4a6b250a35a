// The interface refresh on real links in a namespace: discovery, the records it leaves, the
// messages down the snooping channel, the firewall rules as iptables reads them back, the
// bridge commands and the routing calls.
#include "vaskd_fixture.h"

#include "brplat.h"
#include "orv.h"

#include <arpa/inet.h>
#include <linux/mroute.h>
#include <linux/mroute6.h>
#include <net/if.h>
#include <string.h>

#include <algorithm>
#include <sstream>

using namespace vaskdtest;

namespace {

std::vector<std::string> g_commands;

int recordCommand(const char *const argv[])
{
  std::string line;
  for (int i = 0; argv[i]; i++)
    line += (i ? " " : "") + std::string(argv[i]);
  g_commands.push_back(line);
  return vaskd_exec_command(argv);
}

struct ChannelMsg {
  uint16_t type;
  std::vector<uint8_t> payload;
};

void setList(vaskd_if_list &l, std::initializer_list<const char *> names)
{
  memset(l, 0, sizeof(l));
  int i = 0;
  for (const char *n : names)
    strncpy(l[i++], n, VASKD_IFNAME_LEN);
}

class RefreshTest : public VaskdTest {
protected:
  void SetUp() override
  {
    VaskdTest::SetUp();
    for (vaskd_if_list *l :
         {&vaskd_igmp_upstream_interface, &vaskd_igmp_downstream_interface, &vaskd_igmp_mcast_interface,
          &vaskd_mld_upstream_interface, &vaskd_mld_downstream_interface, &vaskd_mld_mcast_interface})
      memset(*l, 0, sizeof(*l));
    if (!orvtest::canUseNetns())
      GTEST_SKIP() << orvtest::netnsSkipReason();
    if (!orvtest::haveProgram("iptables") || !orvtest::haveProgram("ip6tables"))
      GTEST_SKIP() << "iptables and ip6tables are needed";
    ns = std::make_unique<orvtest::NetNs>("vkr");
    ASSERT_TRUE(ns->ok());
    in = std::make_unique<InNs>(*ns);
    ASSERT_TRUE(in->ok());
    openChannel();
    router.igmp_sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_IGMP);
    router.icmpv6_sock = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    ASSERT_GE(router.igmp_sock, 0);
    ASSERT_GE(router.icmpv6_sock, 0);
    g_commands.clear();
    vaskd_command_runner = recordCommand;
    router.mld_config.default_version = 2;
    router.mld_config.is_querier = 1;
    router.mld_config.query_interval = 125;
    router.mld_config.robustness = 2;
  }
  void TearDown() override
  {
    vaskd_command_runner = vaskd_exec_command;
    in.reset();
    ns.reset();
    VaskdTest::TearDown();
  }

  void sh(const std::string &cmd) { ASSERT_EQ(0, ns->run(cmd)) << cmd; }

  // One refresh; returns what it sent down the channel.
  std::vector<ChannelMsg> refresh()
  {
    g_commands.clear();
    mrt().clear();
    vaskd_update_interface_info();
    std::vector<ChannelMsg> out;
    for (;;) {
      std::vector<uint8_t> m = kernelReceive(50);
      if (m.size() < VASKD_NL_HDR_LEN)
        break;
      ChannelMsg c;
      uint16_t len;
      memcpy(&c.type, &m[16], 2);
      memcpy(&len, &m[18], 2);
      c.payload.assign(m.begin() + VASKD_NL_HDR_LEN,
                       m.begin() + VASKD_NL_HDR_LEN + std::min<size_t>(len, m.size() - 20));
      out.push_back(c);
    }
    return out;
  }

  static vaskd_interface_obj *rec(const char *name)
  {
    for (vaskd_interface_obj *i = router.interfaces; i; i = i->next)
      if (strncmp(i->name, name, VASKD_IFNAME_LEN) == 0)
        return i;
    return nullptr;
  }
  static size_t count()
  {
    size_t n = 0;
    for (vaskd_interface_obj *i = router.interfaces; i; i = i->next)
      n++;
    return n;
  }
  static std::vector<uint32_t> uplinks(const std::vector<ChannelMsg> &ms)
  {
    std::vector<uint32_t> u;
    for (const auto &m : ms)
      if (m.type == VASKD_MSG_UPLINK_INDICATION && m.payload.size() == 4) {
        uint32_t v;
        memcpy(&v, m.payload.data(), 4);
        u.push_back(v);
      }
    return u;
  }
  // IF_CHANGE messages as "name" (16 bytes) or "name/protocol" (20 bytes).
  static std::vector<std::string> ifChanges(const std::vector<ChannelMsg> &ms)
  {
    std::vector<std::string> v;
    for (const auto &m : ms) {
      if (m.type != VASKD_MSG_IF_CHANGE)
        continue;
      std::string s((const char *)m.payload.data(),
                    strnlen((const char *)m.payload.data(), std::min<size_t>(16, m.payload.size())));
      if (m.payload.size() == 20) {
        uint32_t p;
        memcpy(&p, &m.payload[16], 4);
        s += "/" + std::to_string(p);
      } else if (m.payload.size() != 16) {
        s += "/bad length " + std::to_string(m.payload.size());
      }
      v.push_back(s);
    }
    return v;
  }
  static bool ran(const std::string &cmd)
  {
    for (const auto &c : g_commands)
      if (c == cmd)
        return true;
    return false;
  }
  size_t mrtCount(int level, int name)
  {
    size_t n = 0;
    for (const auto &c : mrt())
      if (c.level == level && c.name == name)
        n++;
    return n;
  }
  // The rules of a chain as "iptables -S" prints them, policy line left out.
  std::vector<std::string> rules(const std::string &tool, const std::string &table, const std::string &chain)
  {
    std::string out;
    EXPECT_EQ(0, ns->run(tool + " -t " + table + " -S " + chain, &out));
    std::vector<std::string> v;
    std::istringstream is(out);
    std::string line;
    while (std::getline(is, line))
      if (line.rfind("-A ", 0) == 0)
        v.push_back(line);
    return v;
  }
  static int allmulti(const char *name) { return (vaskd_get_interface_flags(name) & IFF_ALLMULTI) != 0; }

  std::unique_ptr<orvtest::NetNs> ns;
  std::unique_ptr<InNs> in;
};

// The roles of the links over a sequence of changes, each step one refresh.
TEST_F(RefreshTest, DiscoveryRolesRulesAndMessages)
{
  using V = std::vector<std::string>;
  sh("ip link add br0 type bridge && ip link add lan1 type veth peer name host1 && ip link set lan1 master br0 && "
     "ip addr add 192.168.1.1/24 dev br0 && ip link add br1 type bridge && ip link add ppp0 type veth peer name isp0 "
     "&& "
     "sysctl -qw net.ipv6.conf.ppp0.accept_dad=0 && ip addr add 10.9.0.1/24 dev ppp0 && "
     "ip addr add 2001:db8:9::1/64 dev ppp0 nodad && "
     "for d in br0 lan1 host1 br1 ppp0 isp0; do ip link set $d up; done");
  ASSERT_EQ(0, brplat_mark_wan_device("ppp0", 1));
  setList(vaskd_igmp_downstream_interface, {"br0"});
  setList(vaskd_igmp_upstream_interface, {"ppp0"});
  setList(vaskd_igmp_mcast_interface, {"ppp0"});
  setList(vaskd_mld_upstream_interface, {"ppp0"});
  setList(vaskd_mld_mcast_interface, {"ppp0"});
  // A copy of a rule left by an earlier run, and a rule of someone else at the head.
  sh("iptables -I FORWARD 1 -i ppp0 -d 224.0.0.0/4 -j ACCEPT && iptables -I FORWARD 1 -i host1 -j DROP");

  // 1. A snooped bridge with a LAN port and a routed WAN with addresses, in the proxy and
  //    source lists; the unlisted bridge br1 is left out.
  std::vector<ChannelMsg> ms = refresh();
  ms = refresh();  // twice: every rule must stand once
  ASSERT_EQ(2u, count());
  vaskd_interface_obj *br0 = rec("br0"), *ppp0 = rec("ppp0");
  ASSERT_NE(nullptr, br0);
  ASSERT_NE(nullptr, ppp0);
  EXPECT_EQ(nullptr, rec("br1"));
  EXPECT_EQ(VASKD_DIR_DOWNSTREAM, br0->direction);
  EXPECT_EQ((uint32_t)VASKD_MODE_ROUTED, br0->mode);
  EXPECT_EQ((uint32_t)VASKD_IGMP_SNOOPING_ENABLE, br0->proto_flags);
  EXPECT_EQ(if_nametoindex("br0"), br0->ifindex);
  EXPECT_EQ(VASKD_DIR_UPSTREAM, ppp0->direction);
  EXPECT_EQ((uint32_t)VASKD_MODE_ROUTED, ppp0->mode);
  EXPECT_EQ((uint32_t)(VASKD_IGMP_PROXY_ENABLE | VASKD_IPV4_MCAST_ENABLE | VASKD_MLD_PROXY_ENABLE |
                       VASKD_IPV6_MCAST_ENABLE),
            ppp0->proto_flags);
  EXPECT_EQ(a4("10.9.0.1"), std::vector<uint8_t>((uint8_t *)&ppp0->ipv4_addr, (uint8_t *)&ppp0->ipv4_addr + 4));
  EXPECT_EQ(a6("2001:db8:9::1"), std::vector<uint8_t>(ppp0->ipv6_addr, ppp0->ipv6_addr + 16));
  EXPECT_EQ(1u, ppp0->igmp_querier);
  EXPECT_EQ(2u, br0->mld_version);
  EXPECT_EQ(125u, br0->mld_query_interval);
  EXPECT_EQ(std::vector<uint32_t>{1}, uplinks(ms));
  EXPECT_TRUE(ran("brctl enableproxymode br0 1"));
  EXPECT_TRUE(ran("brctl mldenableproxymode br0 1"));
  EXPECT_TRUE(ran("iptables -t filter -I FORWARD 1 -i ppp0 -d 224.0.0.0/4 -j ACCEPT"));
  // br0 is not in the MLD snooping list: its MLD state is cleaned, the bridge told.
  std::vector<std::string> changes = ifChanges(ms);
  EXPECT_NE(changes.end(), std::find(changes.begin(), changes.end(), "br0/1")) << ::testing::PrintToString(changes);
  // Routing: VIFs for the IPv4 addresses, MIFs for the IPv6 address and the bridge.
  EXPECT_EQ(2u, mrtCount(IPPROTO_IP, MRT_ADD_VIF));
  EXPECT_EQ(2u, mrtCount(IPPROTO_IPV6, MRT6_ADD_MIF));
  EXPECT_TRUE(allmulti("br0"));
  EXPECT_TRUE(allmulti("ppp0"));
  // The bridge's sockets listen to the routers' and the v3 reports' groups; the WAN's do not.
  std::string maddr;
  ns->run("ip maddr show dev br0; echo ==; ip maddr show dev ppp0", &maddr);
  std::string brPart = maddr.substr(0, maddr.find("=="));
  std::string wanPart = maddr.substr(maddr.find("=="));
  for (const char *g : {"inet  224.0.0.2\n", "inet  224.0.0.22\n", "inet6 ff02::2\n", "inet6 ff02::16\n"}) {
    EXPECT_NE(std::string::npos, brPart.find(g)) << g << maddr;
    EXPECT_EQ(std::string::npos, wanPart.find(g)) << g << maddr;
  }

  EXPECT_EQ((V{"-A FORWARD -d 224.0.0.0/4 -i ppp0 -j ACCEPT", "-A FORWARD -i host1 -j DROP"}),
            rules("iptables", "filter", "FORWARD"));
  EXPECT_EQ((V{"-A PREROUTING -d 224.0.0.0/4 -i ppp0 -j ACCEPT"}), rules("iptables", "nat", "PREROUTING"));
  EXPECT_EQ((V{"-A INPUT -i ppp0 -p igmp -j ACCEPT"}), rules("iptables", "filter", "INPUT"));
  EXPECT_EQ((V{"-A FORWARD -d ff00::/8 -i ppp0 -j ACCEPT"}), rules("ip6tables", "filter", "FORWARD"));
  EXPECT_EQ((V{"-A INPUT -i ppp0 -p ipv6-icmp -m icmp6 --icmpv6-type 130 -j ACCEPT"}),
            rules("ip6tables", "filter", "INPUT"));

  // 2. The WAN goes away: its record, VIF, MIF and the four rules go; no uplink is left.
  sh("ip link del ppp0");
  ms = refresh();
  EXPECT_EQ(nullptr, rec("ppp0"));
  ASSERT_EQ(1u, count());
  changes = ifChanges(ms);
  EXPECT_NE(changes.end(), std::find(changes.begin(), changes.end(), "ppp0/2")) << ::testing::PrintToString(changes);
  EXPECT_EQ(std::vector<uint32_t>{0}, uplinks(ms));
  EXPECT_EQ(1u, mrtCount(IPPROTO_IP, MRT_DEL_VIF));
  EXPECT_EQ(1u, mrtCount(IPPROTO_IPV6, MRT6_DEL_MIF));
  for (const char *c : {"iptables -t filter -D FORWARD -i ppp0 -d 224.0.0.0/4 -j ACCEPT",
                        "iptables -t nat -D PREROUTING -i ppp0 -d 224.0.0.0/4 -j ACCEPT",
                        "ip6tables -t filter -D FORWARD -i ppp0 -d FF00::0/8 -j ACCEPT",
                        "iptables -t filter -D INPUT -i ppp0 -p 2 -j ACCEPT", "brctl enableproxymode br0 0",
                        "brctl mldenableproxymode br0 0"})
    EXPECT_TRUE(ran(c)) << c << "\n" << ::testing::PrintToString(g_commands);
  EXPECT_EQ((V{"-A FORWARD -i host1 -j DROP"}), rules("iptables", "filter", "FORWARD"));
  EXPECT_EQ(V{}, rules("iptables", "nat", "PREROUTING"));
  EXPECT_EQ(V{}, rules("iptables", "filter", "INPUT"));
  EXPECT_EQ(V{}, rules("ip6tables", "filter", "FORWARD"));
  EXPECT_EQ((uint32_t)VASKD_MODE_ROUTED, rec("br0")->mode);

  // 3. A WAN port of br0 without an address, listed as a source, whose link is down: left out,
  //    and br0 now bridges.
  setList(vaskd_igmp_mcast_interface, {"wan1"});
  sh("ip link add wan1 type veth peer name olt1 && ip link set wan1 master br0 && ip link set wan1 up");
  ASSERT_EQ(0, brplat_mark_wan_device("wan1", 1));
  ms = refresh();
  EXPECT_EQ(nullptr, rec("wan1"));
  EXPECT_EQ((uint32_t)VASKD_MODE_BRIDGED, rec("br0")->mode);
  // A bridge's mode change is no interface change: only the MLD clean-up of br0 is told.
  EXPECT_EQ((V{"br0/1"}), ifChanges(ms));
  EXPECT_EQ(std::vector<uint32_t>{0}, uplinks(ms));

  // 4. Its link comes up: accepted, bridged, upstream; bridged WANs open no firewall rule.
  sh("ip link set olt1 up");
  ASSERT_TRUE(orvtest::eventually([] { return (vaskd_get_interface_flags("wan1") & IFF_RUNNING) != 0; }, 3000));
  ms = refresh();
  vaskd_interface_obj *wan1 = rec("wan1");
  ASSERT_NE(nullptr, wan1);
  EXPECT_EQ(VASKD_DIR_UPSTREAM, wan1->direction);
  EXPECT_EQ((uint32_t)VASKD_MODE_BRIDGED, wan1->mode);
  EXPECT_EQ((uint32_t)VASKD_IPV4_MCAST_ENABLE, wan1->proto_flags);
  EXPECT_EQ(std::vector<uint32_t>{1}, uplinks(ms));
  EXPECT_EQ(V{}, rules("iptables", "nat", "PREROUTING"));

  // 5. It gets an address: now routed, and br0 routes as well; the change is announced with
  //    the 16-byte name. Losing the address again makes it bridged, announced the same way.
  sh("ip addr add 10.8.0.1/24 dev wan1");
  ms = refresh();
  EXPECT_EQ((uint32_t)VASKD_MODE_ROUTED, rec("wan1")->mode);
  EXPECT_EQ((uint32_t)VASKD_MODE_ROUTED, rec("br0")->mode);
  // The mode change first, then the MLD clean-ups of the refresh (no MLD list names them).
  EXPECT_EQ((V{"wan1", "wan1/1", "br0/1"}), ifChanges(ms));
  EXPECT_EQ((V{"-A PREROUTING -d 224.0.0.0/4 -i wan1 -j ACCEPT"}), rules("iptables", "nat", "PREROUTING"));
  sh("ip addr flush dev wan1");
  ms = refresh();
  EXPECT_EQ((uint32_t)VASKD_MODE_BRIDGED, rec("wan1")->mode);
  EXPECT_EQ((uint32_t)VASKD_MODE_BRIDGED, rec("br0")->mode);
  EXPECT_EQ((V{"wan1", "wan1/1", "br0/1"}), ifChanges(ms));

  // The IFF_ALLMULTI the daemon set stays its own over refreshes: removal clears it.
  ASSERT_TRUE(allmulti("br0"));
  vaskd_shutdown();
  EXPECT_EQ(nullptr, router.interfaces);
  EXPECT_FALSE(allmulti("br0"));
  EXPECT_FALSE(allmulti("wan1"));
}

// The interface list itself: header lines, names the kernel cannot have, blanks before the
// colon; every accepted line read in order.
TEST_F(RefreshTest, InterfaceListLines)
{
  sh("ip link add br0 type bridge && ip link add br7 type bridge && ip link set br0 up");
  setList(vaskd_igmp_downstream_interface, {"br0", "br7", "abcdefghijklmnopq"});
  setList(vaskd_mld_downstream_interface, {"br7"});
  const char *text = "Inter-|   Receive                                                |  Transmit\n"
                     " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
                     "abcdefghijklmnopq:       0       0    0    0    0     0          0         0        0\n"
                     "  br0:       0       0    0    0    0     0          0         0        0       0\n"
                     "br 7:        0       0\n"
                     "nosuch0:     0       0\n"
                     "    br7: 1 2 3\n";
  FILE *f = fmemopen((void *)text, strlen(text), "r");
  ASSERT_NE(nullptr, f);
  vaskd_ifinfo *list = vaskd_get_ifinfo_file(f, IFF_MULTICAST, IFF_LOOPBACK);
  fclose(f);
  std::vector<std::string> names;
  for (vaskd_ifinfo *r = list; r; r = r->next) {
    names.push_back(std::string(r->name, strnlen(r->name, 16)));
    EXPECT_EQ((uint32_t)VASKD_MODE_ROUTED, r->mode);
    EXPECT_EQ(if_nametoindex(names.back().c_str()), r->ifindex);
  }
  vaskd_free_ifinfo(list);
  EXPECT_EQ((std::vector<std::string>{"br0", "br7"}), names);
  EXPECT_EQ(0u, vaskd_malloced_objs[IF_OBJ]);
}

// A bridge no longer in a snooping list is no longer discovered: its record goes.
TEST_F(RefreshTest, BridgeLeavingTheListsIsRemoved)
{
  sh("ip link add br0 type bridge && ip link set br0 up");
  setList(vaskd_igmp_downstream_interface, {"br0"});
  refresh();
  ASSERT_NE(nullptr, rec("br0"));
  setList(vaskd_igmp_downstream_interface, {});
  std::vector<ChannelMsg> ms = refresh();
  EXPECT_EQ(nullptr, router.interfaces);
  EXPECT_EQ((std::vector<std::string>{"br0/2"}), ifChanges(ms));
  EXPECT_EQ(std::vector<uint32_t>{0}, uplinks(ms));
  EXPECT_EQ(0u, vaskd_malloced_objs[INTERFACE_OBJ]);
}

}  // namespace
