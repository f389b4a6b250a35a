// The nftables forwarding backend on a kernel without multicast routing: a (S,G) stream that
// enters the upstream device leaves by the downstream devices of its forwarding-cache entry only.
#include "mroute.h"
#include "netns.h"
#include "process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/mroute.h>
#include <linux/mroute6.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvtest;

namespace {

// Two tests call mroute_setsockopt the way a multicast routing daemon would, inside temporary
// network namespaces, and check what nftables then does. The first judges by traffic: it sends
// datagrams and compares the receive counters of the downstream devices before and after. The
// second judges by the text of `nft monitor` and `nft list`. Both choose the backend with an
// mroute.conf below a temporary ORV_ROOT, which has to be in place before MRT_INIT. Both finish
// with mroute_set_backend(nullptr) and unsetenv, because the environment would otherwise carry
// over to later tests in the same process.
long rxPackets(const NetNs &ns, const std::string &dev)
{
  std::string out;
  ns.run("cat /sys/class/net/" + dev + "/statistics/rx_packets", &out);
  return atol(out.c_str());
}

// A failed ASSERT in here leaves only this helper; the test that called it runs on and then fails
// on its counters as well.
void sendStream(const NetNs &from, const char *group, int count)
{
  // A socket belongs to the namespace it is created in, so the switch has to come before socket().
  EnterNetNs in(from);
  ASSERT_TRUE(in.ok());
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  in_addr ifaddr;
  inet_pton(AF_INET, "10.9.0.2", &ifaddr);
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
  // Multicast is sent with a TTL of 1 by default, and the forwarding rules take only packets with
  // a TTL above 1.
  int ttl = 8;
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5004);
  inet_pton(AF_INET, group, &to.sin_addr);
  for (int i = 0; i < count; i++)
    sendto(s, "tv", 2, 0, (sockaddr *)&to, sizeof to);
  close(s);
  // Forwarding goes on after sendto returns; the callers read the counters right after this wait.
  sleepMs(200);
}

}  // namespace

TEST(MrouteNft, StreamsFollowTheForwardingCache)
{
  if (!canUseNetns())
    GTEST_SKIP() << netnsSkipReason();
  if (!haveProgram("nft"))
    GTEST_SKIP() << "no nft";
  // gw is the router in the middle: isp sends into up0, while a and b listen behind d1 and d2.
  NetNs gw("mrg"), isp("mri"), a("mra"), b("mrb");
  ASSERT_TRUE(gw.ok() && isp.ok() && a.ok() && b.ok());
  // IPv6 sends neighbour discovery and multicast reports by itself, which would add to rx_packets.
  // The limits of 3 below leave room for a few stray packets such as ARP.
  for (const NetNs *ns : {&isp, &a, &b})
    ns->run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
  gw.run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1");
  ASSERT_TRUE(vethPair(gw, "up0", "10.9.0.1/24", &isp, "wan0", "10.9.0.2/24"));
  ASSERT_TRUE(vethPair(gw, "d1", "192.168.5.1/24", &a, "lan0", "192.168.5.2/24"));
  ASSERT_TRUE(vethPair(gw, "d2", "192.168.6.1/24", &b, "lan0", "192.168.6.2/24"));
  isp.run("ip route add 224.0.0.0/4 dev wan0");

  TempDir root;
  ASSERT_EQ(mkdir(root.file("etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root.file("etc/orv").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root.file("var").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root.file("var/orv").c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(root.file("etc/orv/mroute.conf"), "backend=nft\n"));
  setenv("ORV_ROOT", root.path().c_str(), 1);

  int s;
  {
    // The socket stays tied to gw after this block ends, so the later blocks go on using the same
    // s.
    EnterNetNs in(gw);
    ASSERT_TRUE(in.ok());
    s = socket(AF_INET, SOCK_RAW, IPPROTO_IGMP);
    ASSERT_GE(s, 0);
    int one = 1;
    ASSERT_EQ(mroute_setsockopt(s, IPPROTO_IP, MRT_INIT, &one, sizeof one), 0) << "falls back to nftables";
    // The position in this list becomes the interface number: 0 is up0, 1 is d1, 2 is d2. Each is
    // named by its local address here, where the other test uses the interface index.
    const char *devs[] = {"10.9.0.1", "192.168.5.1", "192.168.6.1"};
    for (int i = 0; i < 3; i++) {
      vifctl vc{};
      vc.vifc_vifi = (vifi_t)i;
      vc.vifc_threshold = 1;
      inet_pton(AF_INET, devs[i], &vc.vifc_lcl_addr);
      ASSERT_EQ(mroute_setsockopt(s, IPPROTO_IP, MRT_ADD_VIF, &vc, sizeof vc), 0) << devs[i];
    }
    mfcctl mc{};
    inet_pton(AF_INET, "10.9.0.2", &mc.mfcc_origin);
    inet_pton(AF_INET, "232.1.1.1", &mc.mfcc_mcastgrp);
    // Packets must come in on interface 0. A threshold of 0 means "do not forward", so with mc
    // zeroed and only mfcc_ttls[1] set, d1 gets the stream and d2 does not.
    mc.mfcc_parent = 0;
    mc.mfcc_ttls[1] = 1;  // d1 only
    ASSERT_EQ(mroute_setsockopt(s, IPPROTO_IP, MRT_ADD_MFC, &mc, sizeof mc), 0);
  }
  // Only differences are compared, since setting up the links may already have moved the counters.
  long a0 = rxPackets(a, "lan0"), b0 = rxPackets(b, "lan0");
  sendStream(isp, "232.1.1.1", 20);
  EXPECT_GE(rxPackets(a, "lan0") - a0, 20);
  EXPECT_LT(rxPackets(b, "lan0") - b0, 3);
  // Another group has no entry: it goes nowhere.
  a0 = rxPackets(a, "lan0");
  sendStream(isp, "232.1.1.2", 20);
  EXPECT_LT(rxPackets(a, "lan0") - a0, 3);

  {
    EnterNetNs in(gw);
    // Origin and group are enough to name the entry to delete; the thresholds stay zero.
    mfcctl mc{};
    inet_pton(AF_INET, "10.9.0.2", &mc.mfcc_origin);
    inet_pton(AF_INET, "232.1.1.1", &mc.mfcc_mcastgrp);
    ASSERT_EQ(mroute_setsockopt(s, IPPROTO_IP, MRT_DEL_MFC, &mc, sizeof mc), 0);
    EXPECT_NE(mroute_setsockopt(s, IPPROTO_IP, MRT_DEL_MFC, &mc, sizeof mc), 0) << "gone already";
  }
  a0 = rxPackets(a, "lan0");
  sendStream(isp, "232.1.1.1", 20);
  EXPECT_LT(rxPackets(a, "lan0") - a0, 3);
  {
    EnterNetNs in(gw);
    int one = 1;
    EXPECT_EQ(mroute_setsockopt(s, IPPROTO_IP, MRT_DONE, &one, sizeof one), 0);
    close(s);
  }
  std::string out;
  gw.run("nft list tables", &out);
  EXPECT_EQ(out.find("orv_mroute"), std::string::npos) << out;
  mroute_set_backend(nullptr);
  unsetenv("ORV_ROOT");
}

namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int countOf(const std::string &text, const std::string &what)
{
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

}  // namespace

// Each change sends the elements of its own entry only, an entry set again unchanged sends
// nothing, an entry set before its interface came is forwarded once it comes, and IPv6 goes
// the same way (`nft monitor` shows every commit).
TEST(MrouteNft, OnlyTheChangedEntryIsCommitted)
{
  if (!canUseNetns())
    GTEST_SKIP() << netnsSkipReason();
  if (!haveProgram("nft"))
    GTEST_SKIP() << "no nft";
  NetNs gw("mrc");
  ASSERT_TRUE(gw.ok());
  // Both ends of each pair stay in gw; no traffic is sent in this test, the devices only have to
  // exist and be up.
  for (const char *d : {"up0", "d1", "d2"})
    ASSERT_EQ(gw.run(std::string("ip link add ") + d + " type veth peer name p" + d + " && ip link set " + d +
                     " up && ip link set p" + d + " up"),
              0);
  TempDir root;
  ASSERT_EQ(mkdir(root.file("etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root.file("etc/orv").c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(root.file("etc/orv/mroute.conf"), "backend=nft\n"));
  setenv("ORV_ROOT", root.path().c_str(), 1);

  Process monitor;
  ASSERT_TRUE(monitor.start({"/usr/bin/ip", "netns", "exec", gw.name(), "nft", "monitor"}));
  // Subscribed once it reports a table of ours.
  ASSERT_TRUE(eventually(
      [&] {
        // Commits made before the monitor has subscribed are not reported. The probe table is made
        // and dropped again until one shows up, otherwise the counts below could come out short.
        gw.run("nft add table netdev orv_probe && nft delete table netdev orv_probe");
        return monitor.out().find("orv_probe") != std::string::npos;
      },
      10000));

  EnterNetNs in(gw);
  ASSERT_TRUE(in.ok());
  int s = socket(AF_INET, SOCK_RAW, IPPROTO_IGMP), s6 = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  ASSERT_GE(s, 0);
  ASSERT_GE(s6, 0);
  int one = 1;
  ASSERT_EQ(mroute_setsockopt(s, IPPROTO_IP, MRT_INIT, &one, sizeof one), 0);
  for (int i = 0; i < 2; i++) {  // d2 comes later
    vifctl vc{};
    vc.vifc_vifi = (vifi_t)i;
    // These devices have no IPv4 address, so the interface is given by index; vifc_lcl_ifindex
    // shares its storage with vifc_lcl_addr.
    vc.vifc_flags = VIFF_USE_IFINDEX;
    vc.vifc_threshold = 1;
    vc.vifc_lcl_ifindex = (int)if_nametoindex(i == 0 ? "up0" : "d1");
    ASSERT_EQ(mroute_setsockopt(s, IPPROTO_IP, MRT_ADD_VIF, &vc, sizeof vc), 0);
  }
  // Adds or deletes the entry for one group from the fixed source 10.9.0.2. The parent stays 0
  // (up0), and downs lists the interface numbers that forward.
  auto entry = [&](const char *group, std::initializer_list<int> downs, int option) {
    mfcctl mc{};
    inet_pton(AF_INET, "10.9.0.2", &mc.mfcc_origin);
    inet_pton(AF_INET, group, &mc.mfcc_mcastgrp);
    for (int d : downs)
      mc.mfcc_ttls[d] = 1;
    return mroute_setsockopt(s, IPPROTO_IP, option, &mc, sizeof mc);
  };
  ASSERT_EQ(entry("232.1.1.1", {1}, MRT_ADD_MFC), 0);
  ASSERT_EQ(entry("232.1.1.1", {1}, MRT_ADD_MFC), 0) << "unchanged";
  // Interface 2 is not registered yet, so only the d1 element can go out now; the d2 element has
  // to follow from the MRT_ADD_VIF below.
  ASSERT_EQ(entry("232.1.1.2", {1, 2}, MRT_ADD_MFC), 0) << "d2 is not there yet";
  vifctl vc{};
  vc.vifc_vifi = 2;
  vc.vifc_flags = VIFF_USE_IFINDEX;
  vc.vifc_threshold = 1;
  vc.vifc_lcl_ifindex = (int)if_nametoindex("d2");
  ASSERT_EQ(mroute_setsockopt(s, IPPROTO_IP, MRT_ADD_VIF, &vc, sizeof vc), 0);
  ASSERT_EQ(entry("232.1.1.1", {1}, MRT_DEL_MFC), 0);

  ASSERT_EQ(mroute_setsockopt(s6, IPPROTO_IPV6, MRT6_INIT, &one, sizeof one), 0);
  for (int i = 0; i < 2; i++) {
    mif6ctl mc{};
    mc.mif6c_mifi = (mifi_t)i;
    mc.mif6c_pifi = (unsigned short)if_nametoindex(i == 0 ? "up0" : "d1");
    mc.vifc_threshold = 1;
    ASSERT_EQ(mroute_setsockopt(s6, IPPROTO_IPV6, MRT6_ADD_MIF, &mc, sizeof mc), 0);
  }
  // The origin address stays all zero, meaning any source, which is why the element expected below
  // holds the group alone.
  mf6cctl m6{};
  m6.mf6cc_origin.sin6_family = m6.mf6cc_mcastgrp.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "ff3e::8000:1", &m6.mf6cc_mcastgrp.sin6_addr);
  m6.mf6cc_parent = 0;
  IF_SET(1, &m6.mf6cc_ifset);
  ASSERT_EQ(mroute_setsockopt(s6, IPPROTO_IPV6, MRT6_ADD_MFC, &m6, sizeof m6), 0);
  ASSERT_EQ(mroute_setsockopt(s6, IPPROTO_IPV6, MRT6_ADD_MFC, &m6, sizeof m6), 0) << "unchanged";
  // This entry serves as an end mark: the monitor prints commits in order, so once this group
  // appears the earlier ones have been printed too.
  ASSERT_EQ(entry("232.1.1.9", {1}, MRT_ADD_MFC), 0) << "the last change";

  ASSERT_TRUE(monitor.waitForOutput("232.1.1.9", 10000)) << monitor.out();
  std::string out = monitor.out();
  // The set name ends in the upstream and downstream numbers, so 0 to 1 gives fwd4_0_1 and 0 to 2
  // gives fwd4_0_2. Two identical adds must leave one line here.
  EXPECT_EQ(countOf(out, "add element netdev orv_mroute fwd4_0_1 { 232.1.1.1 . 10.9.0.2 }"), 1) << out;
  EXPECT_EQ(countOf(out, "delete element netdev orv_mroute fwd4_0_1 { 232.1.1.1 . 10.9.0.2 }"), 1) << out;
  EXPECT_EQ(countOf(out, "add element netdev orv_mroute fwd4_0_2 { 232.1.1.2 . 10.9.0.2 }"), 1)
      << "forwarded to d2 once it came\n"
      << out;
  EXPECT_EQ(countOf(out, "add element netdev orv_mroute any6_0_1 { ff3e::8000:1 }"), 1) << out;
  // Searching for the bare key catches adds and deletes in whichever set, so a needless resend of
  // the d1 element when d2 came would make this 3.
  EXPECT_EQ(countOf(out, "232.1.1.2 . 10.9.0.2"), 2) << "set once for d1, once for d2\n" << out;
  std::string list;
  gw.run("nft list table netdev orv_mroute", &list);
  EXPECT_NE(list.find("ip daddr . ip saddr @fwd4_0_1 ip ttl > 1 dup to \"d1\""), std::string::npos) << list;
  EXPECT_NE(list.find("ip6 daddr @any6_0_1 ip6 hoplimit > 1 dup to \"d1\""), std::string::npos) << list;

  EXPECT_EQ(mroute_setsockopt(s6, IPPROTO_IPV6, MRT6_DONE, &one, sizeof one), 0);
  EXPECT_EQ(mroute_setsockopt(s, IPPROTO_IP, MRT_DONE, &one, sizeof one), 0);
  close(s);
  close(s6);
  monitor.stop();
  mroute_set_backend(nullptr);
  unsetenv("ORV_ROOT");
}
