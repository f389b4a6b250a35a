// The kernel interface: forwarding-cache entries and VIFs through the routing seam, upstream
// memberships and source filters on a real interface, and snooping entries in a real bridge.
#include "vaskd_fixture.h"

#include "orv.h"
#include "snoop.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/mroute.h>
#include <linux/mroute6.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

using namespace vaskdtest;

namespace {

// Fixture for the tests below: join() builds the group state that the daemon's forwarding code
// reads, and mfc() decodes what that code then asked of the routing socket, as recorded by mrt().
class KrnlTest : public VaskdTest {
protected:
  // Builds one member in the object tree: the group on the interface, the host as its reporter,
  // and the source under the given filter mode. An any-source member is an all-zero source with
  // EXCLUDE. The group comes back so that a test can expire or drop it later.
  vaskd_group_obj *join(vaskd_interface_obj *ifp, int proto, const std::vector<uint8_t> &grp, const char *host,
                        const std::vector<uint8_t> &src, int mode)
  {
    vaskd_group_obj *gp = vaskd_interface_group_add(proto, ifp, grp.data());
    // Only the host is given as text; grp and src are already bytes and must be as long as proto
    // needs, 4 for IPv4 (0) and 16 for IPv6.
    std::vector<uint8_t> h = proto ? a6(host) : a4(host);
    vaskd_rep_obj *rep = vaskd_group_rep_add(proto, gp, h.data(), 1, nullptr);
    vaskd_src_obj *s = vaskd_group_src_add(proto, gp, src.data(), mode);
    // The link is made from both ends, source to reporter here and reporter to source next, so
    // that either side can be walked to the other.
    vaskd_group_src_rep_add(proto, s, rep);
    vaskd_group_rep_src_add(proto, rep, s);
    return gp;
  }
  static mfcctl mfc(const MrtCall &c)
  {
    // Copied out of the byte vector instead of cast, since those bytes are not an mfcctl object.
    // The recorded call must hold at least sizeof(mfcctl) bytes.
    mfcctl m;
    memcpy(&m, c.val.data(), sizeof(m));
    return m;
  }
};

TEST_F(KrnlTest, ForwardingCacheTtlsPerVifAndOneCallPerUpstreamVif)
{
  vaskd_interface_obj *up1 = addInterface("ppp0", 10, VASKD_DIR_UPSTREAM, VASKD_MODE_ROUTED, 0, "10.9.0.1");
  vaskd_interface_obj *up2 = addInterface("eth0", 11, VASKD_DIR_UPSTREAM, VASKD_MODE_ROUTED, 0, "10.8.0.1");
  vaskd_interface_obj *bridged = addInterface("eth9", 12, VASKD_DIR_UPSTREAM, VASKD_MODE_BRIDGED, 0, "10.7.0.1");
  vaskd_interface_obj *br0 = addInterface("br0", 3, VASKD_DIR_DOWNSTREAM, VASKD_MODE_ROUTED, 0, "192.168.1.1");
  vaskd_interface_obj *br1 = addInterface("br1", 4, VASKD_DIR_DOWNSTREAM, VASKD_MODE_ROUTED, 0, "192.168.2.1");
  vaskd_interface_obj *br2 = addInterface("br2", 5, VASKD_DIR_DOWNSTREAM, VASKD_MODE_BRIDGED, 0, "192.168.3.1");
  for (vaskd_interface_obj *ifp : {up1, up2, bridged, br0, br1, br2})
    ASSERT_EQ(0, vaskd_igmp_krnl_proxy_add_vif(ifp, &ifp->vif_index));
  // The lowest free index each time.
  EXPECT_EQ(0, up1->vif_index);
  EXPECT_EQ(5, br2->vif_index);
  std::vector<uint8_t> g = a4("232.1.1.1"), s1 = a4("10.0.0.1"), any = a4("0.0.0.0");
  join(br0, 0, g, "192.168.1.10", s1, VASKD_FILTER_INCLUDE);
  join(br1, 0, g, "192.168.2.10", any, VASKD_FILTER_EXCLUDE);
  join(br2, 0, g, "192.168.3.10", s1, VASKD_FILTER_INCLUDE);  // bridged: never forwarded by routing

  struct Case {
    const char *what;
    std::vector<uint8_t> src;
    int op;
    std::vector<int> ttl1;  // VIFs with TTL 1
  };
  const Case cases[] = {
      {"(S1, G): the bridge with S1 in its INCLUDE list", s1, MRT_ADD_MFC, {br0->vif_index}},
      {"(*, G): the bridge with the any-source entry", any, MRT_ADD_MFC, {br1->vif_index}},
      {"(S2, G): nobody", a4("10.0.0.2"), MRT_DEL_MFC, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    mrt().clear();
    EXPECT_EQ(0, vaskd_igmp_krnl_proxy_chg_mfc(c.src.data(), g.data()));
    ASSERT_EQ(2u, mrt().size());  // one per routed upstream VIF
    std::vector<int> parents;
    for (const MrtCall &call : mrt()) {
      EXPECT_EQ(IPPROTO_IP, call.level);
      EXPECT_EQ(c.op, call.name);
      mfcctl m = mfc(call);
      parents.push_back(m.mfcc_parent);
      EXPECT_EQ(0, memcmp(&m.mfcc_origin, c.src.data(), 4));
      EXPECT_EQ(0, memcmp(&m.mfcc_mcastgrp, g.data(), 4));
      for (int v = 0; v < MAXVIFS; v++) {
        bool want = std::find(c.ttl1.begin(), c.ttl1.end(), v) != c.ttl1.end();
        EXPECT_EQ(want ? 1 : 0, m.mfcc_ttls[v]) << v;
      }
    }
    EXPECT_EQ((std::vector<int>{up2->vif_index, up1->vif_index}), parents);
  }
  // A null source is any source.
  mrt().clear();
  EXPECT_EQ(0, vaskd_igmp_krnl_proxy_chg_mfc(nullptr, g.data()));
  ASSERT_EQ(2u, mrt().size());
  EXPECT_EQ(1, mfc(mrt()[0]).mfcc_ttls[br1->vif_index]);

  // The first failing upstream VIF stops the update and gives its errno.
  mrt().clear();
  mrtFails(ENOPROTOOPT);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ENOPROTOOPT, vaskd_igmp_krnl_proxy_chg_mfc(s1.data(), g.data()));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, mrt().size());
  EXPECT_NE(std::string::npos, log.find("setsockopt- MRT_ADD_MFC with err 92: Protocol not available\n")) << log;
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, vaskd_igmp_krnl_proxy_chg_mfc(s1.data(), nullptr));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Group not specified\n"));
}

// Covers how indexes are handed out from the 32-bit maps, what a full map does to an interface,
// and how an index is given back.
TEST_F(KrnlTest, VifLimitAndTheSkippedInterface)
{
  vaskd_interface_obj *up = addInterface("ppp0", 10, VASKD_DIR_UPSTREAM, VASKD_MODE_ROUTED, 0, "10.9.0.1");
  ASSERT_EQ(0, vaskd_igmp_krnl_proxy_add_vif(up, &up->vif_index));
  EXPECT_EQ(0, up->vif_index);
  ASSERT_EQ(1u, mrt().size());
  EXPECT_EQ(MRT_ADD_VIF, mrt()[0].name);
  vifctl vc;
  // The request must carry both the chosen index and the interface's own IPv4 address in network
  // order.
  memcpy(&vc, mrt()[0].val.data(), sizeof(vc));
  EXPECT_EQ(0, vc.vifc_vifi);
  EXPECT_EQ(0, memcmp(&vc.vifc_lcl_addr, a4("10.9.0.1").data(), 4));
  // Added again with the index it has.
  ASSERT_EQ(0, vaskd_igmp_krnl_proxy_add_vif(up, &up->vif_index));
  // Adding again keeps index 0 and does not move on to the free index 1.
  EXPECT_EQ(0, up->vif_index);

  // All 32 bits set means no index is free. The add still returns 0, so a caller can tell the
  // skipped interface only by its index, which stays VASKD_NO_VIF.
  router.vif_bitmap = 0xFFFFFFFFu;
  vaskd_interface_obj *br = addInterface("br9", 3, VASKD_DIR_DOWNSTREAM, VASKD_MODE_ROUTED, 0, "192.168.9.1");
  // The whole of stdout is compared, so the message must match to the letter and nothing else may
  // be printed between here and the end of the capture.
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, vaskd_igmp_krnl_proxy_add_vif(br, &br->vif_index));
  EXPECT_EQ("ERROR: Can't add mutlicast interface : Exceeds limit", testing::internal::GetCapturedStdout());
  EXPECT_EQ(VASKD_NO_VIF, br->vif_index);
  // Its members are not forwarded to: the entry is not wanted.
  join(br, 0, a4("239.1.1.1"), "192.168.9.10", a4("0.0.0.0"), VASKD_FILTER_EXCLUDE);
  mrt().clear();
  vaskd_igmp_krnl_proxy_chg_mfc(nullptr, a4("239.1.1.1").data());
  // One routed upstream interface, so one request. The only member sits on an interface without a
  // VIF, which has no slot in the TTL array, so the entry ends up with no receivers and is
  // deleted.
  ASSERT_EQ(1u, mrt().size());
  EXPECT_EQ(MRT_DEL_MFC, mrt()[0].name);

  // Deleting frees the index again; an interface without one deletes nothing.
  mrt().clear();
  EXPECT_EQ(0, vaskd_igmp_krnl_proxy_del_vif(up, up->vif_index));
  // Only bit 0, the index of up, is cleared: 0xFFFFFFFF becomes 0xFFFFFFFE.
  EXPECT_EQ(0xFFFFFFFEu, router.vif_bitmap);
  EXPECT_EQ(0, vaskd_igmp_krnl_proxy_del_vif(br, br->vif_index));
  // Two deletes were asked for but one request was made: br has no index, so its delete returns 0
  // without a call.
  ASSERT_EQ(1u, mrt().size());
  EXPECT_EQ(MRT_DEL_VIF, mrt()[0].name);

  // The MLD twin.
  router.mif_bitmap = 0xFFFFFFFFu;
  // Set beforehand so that the last check can show the index was left alone. This call takes an
  // ifindex and a place for the result, not an interface object.
  uint16_t mif = VASKD_NO_VIF;
  testing::internal::CaptureStdout();
  vaskd_mld_krnl_proxy_add_mif(3, &mif);
  EXPECT_EQ("ERROR: Can't add IPV6 mutlicast interface : Excceds limit", testing::internal::GetCapturedStdout());
  EXPECT_EQ(VASKD_NO_VIF, mif);
}

// The MLD side works like the IPv4 one, but the receivers are bits in an interface set instead of
// TTLs in an array.
TEST_F(KrnlTest, MldForwardingCacheMarksTheInterfaceSet)
{
  vaskd_interface_obj *up = addInterface("ppp0", 10, VASKD_DIR_UPSTREAM, VASKD_MODE_ROUTED);
  vaskd_interface_obj *br0 = addInterface("br0", 3, VASKD_DIR_DOWNSTREAM, VASKD_MODE_ROUTED);
  vaskd_interface_obj *br1 = addInterface("br1", 4, VASKD_DIR_DOWNSTREAM, VASKD_MODE_ROUTED);
  for (vaskd_interface_obj *ifp : {up, br0, br1})
    ASSERT_EQ(0, vaskd_mld_krnl_proxy_add_mif(ifp->ifindex, &ifp->mif_index));
  // The loop adds up first, so record 0 is its request. A MIF is named by ifindex (10 here), not
  // by an address.
  ASSERT_EQ(3u, mrt().size());
  mif6ctl mc;
  memcpy(&mc, mrt()[0].val.data(), sizeof(mc));
  EXPECT_EQ(MRT6_ADD_MIF, mrt()[0].name);
  EXPECT_EQ(10, mc.mif6c_pifi);
  EXPECT_EQ(up->mif_index, mc.mif6c_mifi);
  std::vector<uint8_t> g = a6("ff3e::8000:1"), s = a6("2001:db8::5");
  join(br0, 1, g, "fe80::10", s, VASKD_FILTER_INCLUDE);
  join(br1, 1, g, "fe80::11", a6("::"), VASKD_FILTER_EXCLUDE);
  // The two passes are opposites: with the source only br0's bit is set, and with a null source,
  // meaning any source, only br1's.
  for (bool specific : {true, false}) {
    mrt().clear();
    EXPECT_EQ(0, vaskd_mld_krnl_proxy_chg_mfc(specific ? s.data() : nullptr, g.data()));
    ASSERT_EQ(1u, mrt().size());
    EXPECT_EQ(IPPROTO_IPV6, mrt()[0].level);
    EXPECT_EQ(MRT6_ADD_MFC, mrt()[0].name);
    mf6cctl m;
    memcpy(&m, mrt()[0].val.data(), sizeof(m));
    EXPECT_EQ(up->mif_index, m.mf6cc_parent);
    EXPECT_EQ(AF_INET6, m.mf6cc_mcastgrp.sin6_family);
    EXPECT_EQ(0, memcmp(&m.mf6cc_mcastgrp.sin6_addr, g.data(), 16));
    // IF_ISSET gives the masked bit, which may be any power of two, so it is reduced to true or
    // false before it is compared with a bool.
    EXPECT_EQ(specific, IF_ISSET(br0->mif_index, &m.mf6cc_ifset) != 0);
    EXPECT_EQ(!specific, IF_ISSET(br1->mif_index, &m.mf6cc_ifset) != 0);
  }
  mrt().clear();
  // No member listed this source, so the interface set would be empty and the entry is deleted.
  EXPECT_EQ(0, vaskd_mld_krnl_proxy_chg_mfc(a6("2001:db8::6").data(), g.data()));
  ASSERT_EQ(1u, mrt().size());
  EXPECT_EQ(MRT6_DEL_MFC, mrt()[0].name);
}

// An upstream interface in a namespace of its own, with the daemon's raw sockets made there.
class UpstreamTest : public KrnlTest {
protected:
  void SetUp() override
  {
    KrnlTest::SetUp();
    if (!orvtest::canUseNetns())
      GTEST_SKIP() << orvtest::netnsSkipReason();
    ns = std::make_unique<orvtest::NetNs>("vku");
    ASSERT_TRUE(ns->ok());
    ASSERT_EQ(0, ns->run("ip link add wan0 type veth peer name wanpeer && ip link set wanpeer up && ip link set wan0 "
                         "up && "
                         "ip addr add 10.0.0.1/24 dev wan0 && ip -6 addr add 2001:db8::1/64 dev wan0 nodad"));
    in = std::make_unique<InNs>(*ns);
    ASSERT_TRUE(in->ok());
    router.igmp_sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_IGMP);
    router.icmpv6_sock = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    ASSERT_GE(router.igmp_sock, 0);
    ASSERT_GE(router.icmpv6_sock, 0);
    wan = addInterface("wan0", (uint16_t)if_nametoindex("wan0"), VASKD_DIR_UPSTREAM, VASKD_MODE_ROUTED,
                       VASKD_IGMP_PROXY_ENABLE | VASKD_MLD_PROXY_ENABLE, "10.0.0.1");
    memcpy(wan->ipv6_addr, a6("2001:db8::1").data(), 16);
    br0 = addInterface("br0", 30, VASKD_DIR_DOWNSTREAM, VASKD_MODE_ROUTED);
    br1 = addInterface("br1", 31, VASKD_DIR_DOWNSTREAM, VASKD_MODE_ROUTED);
  }
  void TearDown() override
  {
    in.reset();
    ns.reset();
    KrnlTest::TearDown();
  }
  int apply4(const char *group, uint32_t mode, std::vector<const char *> srcs)
  {
    vaskd_igmp_upstream_filter f{};
    memcpy(f.group, a4(group).data(), 4);
    f.filter_mode = mode;
    f.num_srcs = (uint32_t)srcs.size();
    for (size_t i = 0; i < srcs.size(); i++)
      memcpy(f.srcs[i], a4(srcs[i]).data(), 4);
    vaskd_pkt_info info = pktInfo("br0", "eth1", 1, 30, 0);
    vaskd_group_obj *gp = vaskd_interface_group_add(0, br0, f.group);
    return vaskd_igmp_krnl_update_ssm_filters(br0, gp, &f, &info);
  }
  int apply6(const char *group, uint32_t mode, std::vector<const char *> srcs)
  {
    vaskd_mld_upstream_filter f{};
    memcpy(f.group, a6(group).data(), 16);
    f.filter_mode = mode;
    f.num_srcs = (uint32_t)srcs.size();
    for (size_t i = 0; i < srcs.size(); i++)
      memcpy(f.srcs[i], a6(srcs[i]).data(), 16);
    vaskd_pkt_info info = pktInfo("br0", "eth1", 1, 30, 0);
    vaskd_group_obj *gp = vaskd_interface_group_add(1, br0, f.group);
    return vaskd_mld_krnl_update_ssm_filters(br0, gp, &f, &info);
  }
  // wan0's groups in /proc/net/igmp (as dotted text).
  static std::vector<std::string> groups4()
  {
    std::vector<std::string> out;
    std::istringstream in(orvtest::readFile("/proc/thread-self/net/igmp"));
    std::string line;
    bool onWan = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] != '\t') {
        onWan = line.find("wan0") != std::string::npos;
        continue;
      }
      unsigned hex;
      if (onWan && sscanf(line.c_str(), " %x", &hex) == 1) {
        in_addr a;
        a.s_addr = hex;  // printed as the raw network-order word
        out.push_back(inet_ntoa(a));
      }
    }
    return out;
  }
  // "group source INC|EXC" rows of wan0 in /proc/net/mcfilter.
  static std::vector<std::string> filters4()
  {
    std::vector<std::string> out;
    std::istringstream in(orvtest::readFile("/proc/thread-self/net/mcfilter"));
    std::string line;
    while (std::getline(in, line)) {
      char dev[32];
      unsigned idx, mca, src, inc, exc;
      if (sscanf(line.c_str(), "%u %31s 0x%x 0x%x %u %u", &idx, dev, &mca, &src, &inc, &exc) != 6 ||
          strcmp(dev, "wan0") != 0)
        continue;
      in_addr g{htonl(mca)}, s{htonl(src)};
      std::string gs = inet_ntoa(g);
      out.push_back(gs + " " + inet_ntoa(s) + (inc ? " INC" : " EXC"));
    }
    return out;
  }
  static bool has6(const char *file, const char *needle)
  {
    return orvtest::readFile(std::string("/proc/thread-self/net/") + file).find(needle) != std::string::npos;
  }

  std::unique_ptr<orvtest::NetNs> ns;
  std::unique_ptr<InNs> in;
  vaskd_interface_obj *wan = nullptr, *br0 = nullptr, *br1 = nullptr;
};

bool contains(const std::vector<std::string> &v, const std::string &x)
{
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The steps build on each other: each one starts from the membership the socket was left with by
// the one before.
TEST_F(UpstreamTest, Ipv4FiltersOnTheUpstreamSocket)
{
  // INCLUDE {S1, S2} on a socket that is not a member: source join, then the whole filter.
  ASSERT_EQ(0, apply4("232.1.1.1", VASKD_FILTER_INCLUDE, {"10.1.1.1", "10.1.1.2"}));
  EXPECT_TRUE(contains(groups4(), "232.1.1.1"));
  std::vector<std::string> f = filters4();
  EXPECT_TRUE(contains(f, "232.1.1.1 10.1.1.1 INC")) << ::testing::PrintToString(f);
  EXPECT_TRUE(contains(f, "232.1.1.1 10.1.1.2 INC")) << ::testing::PrintToString(f);
  // A member changes to EXCLUDE {S3}.
  ASSERT_EQ(0, apply4("232.1.1.1", VASKD_FILTER_EXCLUDE, {"10.1.1.3"}));
  // Read again, since the earlier rows are a snapshot from before the change.
  f = filters4();
  EXPECT_TRUE(contains(f, "232.1.1.1 10.1.1.3 EXC")) << ::testing::PrintToString(f);
  EXPECT_FALSE(contains(f, "232.1.1.1 10.1.1.1 INC"));

  // EXCLUDE {} on a non-member: a plain membership.
  ASSERT_EQ(0, apply4("239.2.2.2", VASKD_FILTER_EXCLUDE, {}));
  EXPECT_TRUE(contains(groups4(), "239.2.2.2"));
  // The filter file has one row per source, so a membership without sources must not appear in it
  // at all.
  for (const std::string &row : filters4())
    EXPECT_EQ(std::string::npos, row.find("239.2.2.2")) << row;

  // The empty INCLUDE leaves where the socket is a member, and does nothing where it is not.
  ASSERT_EQ(0, apply4("239.2.2.2", VASKD_FILTER_INCLUDE, {}));
  EXPECT_FALSE(contains(groups4(), "239.2.2.2"));
  // Asking the kernel to leave a group that was not joined would give EADDRNOTAVAIL, while the
  // daemon must return 0 here.
  ASSERT_EQ(0, apply4("239.3.3.3", VASKD_FILTER_INCLUDE, {}));
  EXPECT_FALSE(contains(groups4(), "239.3.3.3"));

  // A filter mode that is neither is refused.
  testing::internal::CaptureStderr();
  EXPECT_EQ(1, apply4("239.4.4.4", 2, {}));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Wrong filter mode.\n"));
}

TEST_F(UpstreamTest, Ipv6FiltersOnTheUpstreamSocket)
{
  ASSERT_EQ(0, apply6("ff3e::8000:1", VASKD_FILTER_INCLUDE, {"2001:db8:1::1", "2001:db8:1::2"}));
  EXPECT_TRUE(has6("igmp6", "ff3e0000000000000000000080000001"));
  EXPECT_TRUE(has6("mcfilter6", "20010db8000100000000000000000001"));
  EXPECT_TRUE(has6("mcfilter6", "20010db8000100000000000000000002"));
  ASSERT_EQ(0, apply6("ff0e::5", VASKD_FILTER_EXCLUDE, {}));
  EXPECT_TRUE(has6("igmp6", "ff0e0000000000000000000000000005"));
  ASSERT_EQ(0, apply6("ff0e::5", VASKD_FILTER_INCLUDE, {}));
  EXPECT_FALSE(has6("igmp6", "ff0e0000000000000000000000000005"));
}

// One upstream membership serves all bridges, so an expiring group may give it up only when no
// other bridge still holds that group.
TEST_F(UpstreamTest, MembershipKeptWhileAnotherBridgeHoldsTheGroup)
{
  std::vector<uint8_t> g = a4("239.5.5.5");
  vaskd_group_obj *on0 = join(br0, 0, g, "192.168.1.10", a4("0.0.0.0"), VASKD_FILTER_EXCLUDE);
  vaskd_group_obj *on1 = join(br1, 0, g, "192.168.2.10", a4("0.0.0.0"), VASKD_FILTER_EXCLUDE);
  // The joins above only create objects; this call makes the one membership in the kernel. Both
  // objects must exist before the first timer runs, as they decide whether the membership is kept.
  ASSERT_EQ(0, apply4("239.5.5.5", VASKD_FILTER_EXCLUDE, {}));
  ASSERT_TRUE(contains(groups4(), "239.5.5.5"));
  // br1's group times out: br0 still wants it.
  vaskd_igmp_timer_group(on1);
  EXPECT_TRUE(contains(groups4(), "239.5.5.5"));
  // The timer took the group off br1, so on1 is not used again after it.
  EXPECT_EQ(nullptr, vaskd_interface_group_lookup(0, br1, g.data()));
  // The last one goes: the membership goes on every routed upstream interface.
  vaskd_igmp_timer_group(on0);
  EXPECT_FALSE(contains(groups4(), "239.5.5.5"));

  // The same for MLD.
  std::vector<uint8_t> g6 = a6("ff0e::77");
  vaskd_group_obj *m0 = join(br0, 1, g6, "fe80::10", a6("::"), VASKD_FILTER_EXCLUDE);
  vaskd_group_obj *m1 = join(br1, 1, g6, "fe80::11", a6("::"), VASKD_FILTER_EXCLUDE);
  ASSERT_EQ(0, apply6("ff0e::77", VASKD_FILTER_EXCLUDE, {}));
  ASSERT_TRUE(has6("igmp6", "ff0e0000000000000000000000000077"));
  vaskd_mld_timer_group(m1);
  EXPECT_TRUE(has6("igmp6", "ff0e0000000000000000000000000077"));
  vaskd_mld_timer_group(m0);
  EXPECT_FALSE(has6("igmp6", "ff0e0000000000000000000000000077"));
}

// The WAN lost its lease (address gone) before the refresh dropped the memberships: the drop
// must still leave the group there, or the operator goes on sending the stream.
TEST_F(UpstreamTest, MembershipDroppedAfterTheWanLostItsAddress)
{
  std::vector<uint8_t> g = a4("232.1.1.7");
  vaskd_group_obj *gp = join(br0, 0, g, "192.168.1.10", a4("10.1.1.1"), VASKD_FILTER_INCLUDE);
  ASSERT_EQ(0, apply4("232.1.1.7", VASKD_FILTER_INCLUDE, {"10.1.1.1"}));
  ASSERT_TRUE(contains(groups4(), "232.1.1.7"));
  ASSERT_EQ(0, ns->run("ip addr flush dev wan0"));
  EXPECT_EQ(0, vaskd_igmp_krnl_drop_membership(wan, gp));
  EXPECT_FALSE(contains(groups4(), "232.1.1.7"));

  // The same refresh may have found the bridge bridged (a WAN port without an address joined
  // it) before it removes the WAN: the WAN's memberships still go.
  ASSERT_EQ(0, ns->run("ip addr add 10.0.0.1/24 dev wan0"));
  // The first half left the group, so it is joined afresh before the address is taken away again.
  ASSERT_EQ(0, apply4("232.1.1.7", VASKD_FILTER_INCLUDE, {"10.1.1.1"}));
  ASSERT_TRUE(contains(groups4(), "232.1.1.7"));
  ASSERT_EQ(0, ns->run("ip addr flush dev wan0"));
  // Switched only after the join, so that the cleanup meets a bridged bridge whose group still has
  // an upstream membership. Passing over bridged interfaces would leave it behind.
  br0->mode = VASKD_MODE_BRIDGED;
  vaskd_cleanup_memberships(wan, VASKD_PROTO_IGMP);
  EXPECT_FALSE(contains(groups4(), "232.1.1.7"));
}

// A Linux bridge br0 with ports eth0 (a sender behind it) and eth1 to eth3, each port the end of
// a link to a host in a namespace of its own.
class BridgeTest : public KrnlTest {
protected:
  void SetUp() override
  {
    KrnlTest::SetUp();
    if (!orvtest::canUseNetns())
      GTEST_SKIP() << orvtest::netnsSkipReason();
    gw = std::make_unique<orvtest::NetNs>("vkb");
    ASSERT_TRUE(gw->ok());
    // The bridge forwards by its database only while a querier exists; here its own stands in,
    // switched on after a short response interval (which is also its start-up delay).
    ASSERT_EQ(0, gw->run("ip link add br0 type bridge mcast_snooping 1 mcast_query_response_interval 10 && "
                         "ip link set br0 type bridge mcast_querier 1 && ip link set br0 up"));
    for (int i = 0; i < 4; i++) {
      hosts.push_back(std::make_unique<orvtest::NetNs>("vkh"));
      ASSERT_TRUE(hosts.back()->ok());
      std::string port = "eth" + std::to_string(i);
      ASSERT_EQ(0, orvtest::sh("ip link add " + port + " netns " + gw->name() + " type veth peer name veth0 netns " +
                               hosts.back()->name()));
      ASSERT_EQ(0, gw->run("ip link set " + port + " master br0 && ip link set " + port + " up"));
      // With IPv6 off, the hosts send no MLD reports of their own, which the snooping bridge would
      // enter in its database.
      ASSERT_EQ(0, hosts.back()->run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 && ip addr add 10.1.0." +
                                     std::to_string(10 + i) + "/24 dev veth0 && ip link set veth0 up"));
    }
    in = std::make_unique<InNs>(*gw);
    ASSERT_TRUE(in->ok());
    br = addInterface("br0", (uint16_t)if_nametoindex("br0"), VASKD_DIR_DOWNSTREAM, VASKD_MODE_BRIDGED,
                      VASKD_IGMP_SNOOPING_ENABLE);
    // The real snooping update, into the bridge of this namespace.
    router.ops.update_snooping[0] = vaskd_igmp_update_snooping_info;
  }
  void TearDown() override
  {
    in.reset();
    hosts.clear();
    gw.reset();
    KrnlTest::TearDown();
  }
  // Pair 3 for one reporter's change on a port.
  int snoop(vaskd_group_obj *gp, const char *port, uint32_t portNo, uint8_t action, const char *src, const char *rep)
  {
    vaskd_pkt_info info = pktInfo("br0", port, portNo, br->ifindex, 0);
    std::vector<uint8_t> s = a4(src ? src : "0.0.0.0"), r = a4(rep);
    return router.ops.update_snooping[0](br, gp, action, &info, src ? s.data() : nullptr, r.data());
  }
  std::string mdb()
  {
    std::string out;
    // grep drops the link-local IPv6 groups. It exits with 1 when nothing is left, so the status
    // is ignored and an empty string means no entries.
    gw->run("bridge mdb show dev br0 | grep -v ff02", &out);
    return out;
  }
  // Sends a burst of the group's stream from the host behind eth0; returns which hosts saw it.
  std::vector<bool> stream(const char *group)
  {
    // Opened before anything is sent, so no frame is missed. The order is eth1, eth2, eth3, which
    // is also the order of the result.
    std::vector<int> taps;
    for (int i = 1; i < 4; i++) {
      InNs inHost(*hosts[i]);
      // A packet socket sees every frame that arrives, even though the host itself never joined
      // the group. It keeps working after inHost ends, because it stays in that host's namespace.
      // Non-blocking lets the read loop below stop when the queue is empty.
      int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
      sockaddr_ll sll{};
      sll.sll_family = AF_PACKET;
      sll.sll_protocol = htons(ETH_P_ALL);
      sll.sll_ifindex = (int)if_nametoindex("veth0");
      bind(fd, (sockaddr *)&sll, sizeof(sll));
      taps.push_back(fd);
    }
    {
      InNs inSender(*hosts[0]);
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      in_addr ifa;
      inet_pton(AF_INET, "10.1.0.10", &ifa);
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(5004);
      inet_pton(AF_INET, group, &to.sin_addr);
      for (int i = 0; i < 10; i++)
        sendto(fd, "stream", 6, 0, (sockaddr *)&to, sizeof(to));
      close(fd);
    }
    std::vector<bool> seen;
    in_addr g;
    inet_pton(AF_INET, group, &g);
    for (int fd : taps) {
      bool hit = false;
      uint8_t buf[2048];
      // The burst is on the wire once the sender returned; give the links a moment.
      for (int tries = 0; tries < 20 && !hit; tries++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) != 1)
          continue;
        ssize_t n;
        while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
          // Counts only IPv4 UDP frames to this group, so queries and other traffic do not. After
          // the 14-byte Ethernet header the protocol is at byte 23 and the destination at byte 30;
          // 42 bytes is the least that holds all three headers.
          if (n >= 14 + 20 + 8 && buf[12] == 0x08 && buf[13] == 0x00 && buf[14 + 9] == IPPROTO_UDP &&
              memcmp(buf + 14 + 16, &g, 4) == 0)
            hit = true;
        }
      }
      seen.push_back(hit);
      close(fd);
    }
    return seen;
  }

  // Until the bridge's querier counts as present, the stream is flooded: retry a while.
  bool streamReaches(const char *group, const std::vector<bool> &expect)
  {
    // Kept outside the lambda so that a failure can show the last result. The match is exact: a
    // flooded {true, true, true} does not pass for {false, true, false}.
    std::vector<bool> last;
    bool ok = orvtest::eventually([&] { return (last = stream(group)) == expect; }, 5000);
    if (!ok)
      ADD_FAILURE() << "stream reached " << ::testing::PrintToString(last);
    return ok;
  }

  std::unique_ptr<orvtest::NetNs> gw;
  std::vector<std::unique_ptr<orvtest::NetNs>> hosts;
  std::unique_ptr<InNs> in;
  vaskd_interface_obj *br = nullptr;
};

// Follows one port's entry from the first reporter to the last, in the bridge's database and in
// where the stream really goes.
TEST_F(BridgeTest, AnySourceJoinReachesThatPortOnly)
{
  std::vector<uint8_t> g = a4("239.1.2.3");
  vaskd_group_obj *gp = vaskd_interface_group_add(0, br, g.data());
  ASSERT_EQ(0, snoop(gp, "eth2", 2, 3, nullptr, "10.1.0.12"));
  std::string m = mdb();
  EXPECT_NE(std::string::npos, m.find("port eth2 grp 239.1.2.3")) << m;
  EXPECT_EQ(std::string::npos, m.find("port eth1")) << m;
  EXPECT_EQ(std::string::npos, m.find("port eth3")) << m;
  EXPECT_TRUE(streamReaches("239.1.2.3", {false, true, false}));

  // Two reporters on the port: the entry stays until the second one leaves.
  ASSERT_EQ(0, snoop(gp, "eth2", 2, 3, nullptr, "10.1.0.22"));
  // The second join does not add a second entry; it raises the reporter count, so the first leave
  // below only brings it from 2 to 1.
  EXPECT_EQ(2, snoop_reporter_count(0, "br0", "eth2", g.data(), nullptr, 1));
  ASSERT_EQ(0, snoop(gp, "eth2", 2, 4, nullptr, "10.1.0.12"));
  EXPECT_NE(std::string::npos, mdb().find("port eth2 grp 239.1.2.3"));
  ASSERT_EQ(0, snoop(gp, "eth2", 2, 4, nullptr, "10.1.0.22"));
  EXPECT_EQ(std::string::npos, mdb().find("239.1.2.3")) << mdb();

  // Every call is on record: action, port, group, source, reporter.
  ASSERT_EQ(4u, snoop_call_count());
  // Index 3 is the last of the four calls, the leave of 10.1.0.22. Its null source is on record as
  // 0.0.0.0.
  const snoop_call *c = snoop_call_get(3);
  EXPECT_EQ(4, c->action);
  EXPECT_STREQ("br0", c->bridge);
  EXPECT_STREQ("eth2", c->port);
  EXPECT_EQ(2u, c->port_no);
  EXPECT_EQ(0, memcmp(c->grp, g.data(), 4));
  EXPECT_EQ(0, memcmp(c->src, a4("0.0.0.0").data(), 4));
  EXPECT_EQ(0, memcmp(c->rep, a4("10.1.0.22").data(), 4));
  EXPECT_EQ(0, c->result);
}

TEST_F(BridgeTest, IncludeSourceJoinHoldsItsSource)
{
  std::vector<uint8_t> g = a4("232.1.2.3");
  vaskd_group_obj *gp = vaskd_interface_group_add(0, br, g.data());
  // The source is the address of the host behind eth0, so the stream sent below matches the entry.
  ASSERT_EQ(0, snoop(gp, "eth2", 2, 1, "10.1.0.10", "10.1.0.12"));
  std::string m = mdb();
  EXPECT_NE(std::string::npos, m.find("port eth2 grp 232.1.2.3 src 10.1.0.10")) << m;
  EXPECT_EQ(std::string::npos, m.find("port eth1")) << m;
  EXPECT_EQ(std::string::npos, m.find("port eth3")) << m;
  EXPECT_TRUE(streamReaches("232.1.2.3", {false, true, false}));
  ASSERT_EQ(0, snoop(gp, "eth2", 2, 2, "10.1.0.10", "10.1.0.12"));
  EXPECT_EQ(std::string::npos, mdb().find("232.1.2.3")) << mdb();
}

TEST_F(BridgeTest, RejectedUpdateIsLogged)
{
  vaskd_group_obj *gp = vaskd_interface_group_add(0, br, a4("239.9.9.9").data());
  testing::internal::CaptureStderr();
  // The bridge has no such port, so the update cannot be applied; the caller gets 1 and the
  // failure goes to stderr.
  EXPECT_EQ(1, snoop(gp, "nosuchport", 7, 3, nullptr, "10.1.0.12"));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Error while updating snooping info\n"));
  testing::internal::CaptureStderr();
  // Without packet info there is no port to name, so the call is refused with a message of its
  // own.
  EXPECT_EQ(1, vaskd_igmp_update_snooping_info(br, gp, 3, nullptr, nullptr, a4("10.1.0.12").data()));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("invalid snoop entry\n"));
}

// A set-top box switched off sends no leave: when its reporter times out the bridge forgets
// its port, and the stream no longer reaches it, while the host that keeps reporting keeps its
// own; an interface clean-up takes the entries of the groups it destroys.
TEST_F(BridgeTest, SilentHostLosesItsPortEntry)
{
  auto report = [&](const char *host, const char *port, uint32_t portNo, const char *group) {
    uint8_t igmp[8] = {0x16, 0, 0, 0};
    memcpy(igmp + 4, a4(group).data(), 4);
    vaskd_pkt_info info = pktInfo("br0", port, portNo, br->ifindex, 8);
    info.port_ifindex = if_nametoindex(port);
    uint32_t src;
    memcpy(&src, a4(host).data(), 4);
    return vaskd_igmp_interface_membership_report_v12(br, src, igmp, &info);
  };
  ASSERT_EQ(0, report("10.1.0.12", "eth2", 2, "239.7.7.7"));
  ASSERT_EQ(0, report("10.1.0.13", "eth3", 3, "239.7.7.7"));
  ASSERT_EQ(0, report("10.1.0.12", "eth2", 2, "239.7.7.8"));
  std::string m = mdb();
  ASSERT_NE(std::string::npos, m.find("port eth2 grp 239.7.7.7")) << m;
  ASSERT_NE(std::string::npos, m.find("port eth3 grp 239.7.7.7")) << m;
  EXPECT_TRUE(streamReaches("239.7.7.7", {false, true, true}));

  // eth3's host reports again; eth2's box is silent past the membership interval.
  advance(VASKD_MEMBERSHIP_TIMEOUT_MS - 60000);
  ASSERT_EQ(0, report("10.1.0.13", "eth3", 3, "239.7.7.7"));
  advance(60000 + 10000);
  runTimers();
  m = mdb();
  EXPECT_EQ(std::string::npos, m.find("port eth2 grp 239.7.7.7")) << m;
  EXPECT_EQ(std::string::npos, m.find("239.7.7.8")) << m;
  EXPECT_NE(std::string::npos, m.find("port eth3 grp 239.7.7.7")) << m;
  EXPECT_TRUE(streamReaches("239.7.7.7", {false, false, true}));

  // The clean-up of the interface destroys the group and its entry with it.
  vaskd_interface_cleanup(br, 0, 0, VASKD_PROTO_IGMP);
  EXPECT_EQ(nullptr, br->igmp_groups);
  EXPECT_EQ(std::string::npos, mdb().find("239.7.7.7")) << mdb();
}

}  // namespace
