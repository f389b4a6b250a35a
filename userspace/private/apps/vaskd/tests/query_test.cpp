// Queries on the wire: sent from the daemon's raw sockets in a namespace, captured at the far
// end of the link and compared byte for byte.
#include "vaskd_fixture.h"

#include "orv.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vaskdtest;

namespace {

// The Internet checksum over big-endian 16-bit words. The checksum field must be zero on entry,
// and an odd last byte would be left out, so m needs an even length. For the v2 general query the
// sum is 0x1164 and the result 0xEE9B.
uint16_t checksum(const std::vector<uint8_t> &m)
{
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < m.size(); i += 2)
    sum += (uint32_t)(m[i] << 8 | m[i + 1]);
  // Carries above 16 bits are added back in. The v3 group-and-source query sums to 0x106E5, which
  // folds to 0x06E6 and is returned as 0xF919.
  while (sum >> 16)
    sum = (sum & 0xFFFF) + (sum >> 16);
  return (uint16_t)~sum;
}

// A veth pair in a private namespace stands for the LAN: vaskd's raw sockets send out of lan0, and
// tap, a packet socket on cap0, sees the frames as they crossed the link. Tests call drain(),
// trigger a query, then read it with frame().
class QueryTest : public VaskdTest {
protected:
  void SetUp() override
  {
    VaskdTest::SetUp();
    // A skip or a failed ASSERT ends SetUp early, but gtest still runs TearDown, which therefore
    // has to cope with members that were not set yet.
    if (!orvtest::canUseNetns())
      GTEST_SKIP() << orvtest::netnsSkipReason();
    ns = std::make_unique<orvtest::NetNs>("vkq");
    ASSERT_TRUE(ns->ok());
    // accept_dad=0 is set before lan0 comes up, so its link-local address is usable at once and
    // MLD queries have a source. Both ends must be up for the link to carry frames.
    ASSERT_EQ(0, ns->run("ip link add lan0 type veth peer name cap0 && sysctl -qw net.ipv6.conf.lan0.accept_dad=0 && "
                         "ip addr add 10.2.0.1/24 dev lan0 && ip link set cap0 up && ip link set lan0 up"));
    in = std::make_unique<InNs>(*ns);
    ASSERT_TRUE(in->ok());
    router.igmp_sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_IGMP);
    router.icmpv6_sock = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    ASSERT_EQ(0, vaskd_igmp_init());
    ASSERT_EQ(0, vaskd_mld_init());
    lan = addInterface("lan0", (uint16_t)if_nametoindex("lan0"), VASKD_DIR_DOWNSTREAM, VASKD_MODE_ROUTED,
                       VASKD_IGMP_SNOOPING_ENABLE | VASKD_MLD_SNOOPING_ENABLE, "10.2.0.1");
    lan->mld_version = 2;
    lan->mld_robustness = 2;
    lan->mld_query_interval = 125;
    // In milliseconds, and sent unchanged in the 16-bit response field, while the IGMP value below
    // counts tenths of a second: 100 there is the same ten seconds.
    lan->mld_query_resp_interval = 10000;
    // Non-blocking so that drain() can stop at an empty queue. Until the bind to cap0 below, the
    // socket takes frames from every interface of the namespace; drain() also clears such strays.
    tap = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = (int)if_nametoindex("cap0");
    ASSERT_EQ(0, bind(tap, (sockaddr *)&sll, sizeof(sll)));
    router.igmp_config.query_resp_interval = 100;
    router.igmp_config.robustness = 2;
    router.igmp_config.query_interval = 125;
  }
  void TearDown() override
  {
    // tap is still -1 when SetUp stopped early. After it, in goes before ns, the namespace it was
    // built on.
    if (tap >= 0)
      close(tap);
    in.reset();
    ns.reset();
    VaskdTest::TearDown();
  }
  // The next frame of the ethertype at cap0 (empty when none comes).
  std::vector<uint8_t> frame(uint16_t ethertype, uint8_t ipProto, int timeoutMs = 500)
  {
    // The deadline covers the whole search, since frames that do not match are skipped and must
    // not extend the wait. A test that expects silence always spends the full timeout.
    uint64_t end = orvtest::nowMs() + (uint64_t)timeoutMs;
    while (orvtest::nowMs() < end) {
      pollfd p{tap, POLLIN, 0};
      // Short waits of 20 ms bring the loop back to its deadline check even when nothing arrives.
      if (poll(&p, 1, 20) != 1)
        continue;
      uint8_t buf[2048];
      ssize_t n = recv(tap, buf, sizeof(buf), 0);
      // The ethertype follows the two 6-byte MAC addresses, at offset 12 in network order.
      if (n < 14 || (buf[12] << 8 | buf[13]) != ethertype)
        continue;
      // 34 is 14 bytes of Ethernet plus the smallest IPv4 header; the protocol is byte 9 of that
      // header.
      if (ethertype == ETH_P_IP && (n < 34 || buf[14 + 9] != ipProto))
        continue;
      // ipProto is not used for IPv6. The frame must have hop-by-hop options first (next header
      // 0), ICMPv6 behind them (58) and type 130, a query, at 14 + 40 + 8 = 62. This passes over
      // the kernel's own neighbour discovery and MLD reports.
      if (ethertype == ETH_P_IPV6 && (n < 62 || buf[14 + 6] != 0 || buf[14 + 40] != 58 || buf[62] != 130))
        continue;
      return std::vector<uint8_t>(buf, buf + n);
    }
    return {};
  }
  void drain()
  {
    // A query left from an earlier step would otherwise be returned as the answer to the next one.
    uint8_t buf[2048];
    while (recv(tap, buf, sizeof(buf), 0) > 0) {
    }
  }

  std::unique_ptr<orvtest::NetNs> ns;
  std::unique_ptr<InNs> in;
  vaskd_interface_obj *lan = nullptr;
  int tap = -1;
};

TEST_F(QueryTest, IgmpQueriesByVersion)
{
  struct Case {
    const char *what;
    uint8_t version;
    const char *group;
    std::vector<const char *> srcs;
    const char *dst;
    std::vector<uint8_t> igmp;  // checksum left zero here
  };
  // The response time 100 and interval 125 are below 128, so the one-byte codes equal the values.
  // Version 1 sends a zero response byte. Version 3 adds robustness, interval and source count,
  // then four bytes a source. The last case passes a source under version 2 and expects it to be
  // left off the wire.
  const Case cases[] = {
      {"v3 general", 3, nullptr, {}, "224.0.0.1", {0x11, 100, 0, 0, 0, 0, 0, 0, 2, 125, 0, 0}},
      {"v2 general", 2, nullptr, {}, "224.0.0.1", {0x11, 100, 0, 0, 0, 0, 0, 0}},
      {"v1 general", 1, nullptr, {}, "224.0.0.1", {0x11, 0, 0, 0, 0, 0, 0, 0}},
      {"v3 group and source",
       3,
       "232.1.1.1",
       {"10.0.0.1"},
       "232.1.1.1",
       {0x11, 100, 0, 0, 232, 1, 1, 1, 2, 125, 0, 1, 10, 0, 0, 1}},
      {"v2 group specific", 2, "239.1.1.1", {"10.0.0.1"}, "239.1.1.1", {0x11, 100, 0, 0, 239, 1, 1, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    router.igmp_config.default_version = c.version;
    drain();
    std::vector<uint8_t> srcs;
    for (const char *s : c.srcs) {
      std::vector<uint8_t> a = a4(s);
      srcs.insert(srcs.end(), a.begin(), a.end());
    }
    // The temporary made by a4() lives until the end of this call, so its data pointer is valid
    // for the call but must not be kept in a variable.
    vaskd_igmp_membership_query(lan, c.group ? a4(c.group).data() : nullptr, srcs.empty() ? nullptr : srcs.data(),
                                (int)c.srcs.size(), 0, 0);
    std::vector<uint8_t> f = frame(ETH_P_IP, IPPROTO_IGMP);
    ASSERT_FALSE(f.empty());
    const uint8_t *ip = &f[14];
    int ihl = (ip[0] & 0x0F) * 4;
    EXPECT_EQ(24, ihl);
    EXPECT_EQ(1, ip[8]);                                   // TTL
    EXPECT_EQ(0, memcmp(ip + 20, "\x94\x04\x00\x00", 4));  // Router Alert
    EXPECT_EQ(0, memcmp(ip + 12, a4("10.2.0.1").data(), 4));
    EXPECT_EQ(0, memcmp(ip + 16, a4(c.dst).data(), 4));
    std::vector<uint8_t> expect = c.igmp;
    // Computed while bytes 2 and 3 are still zero, then stored there high byte first.
    uint16_t sum = checksum(expect);
    expect[2] = (uint8_t)(sum >> 8);
    expect[3] = (uint8_t)sum;
    EXPECT_EQ(expect, std::vector<uint8_t>(f.begin() + 14 + ihl, f.begin() + 14 + ihl + (long)expect.size()));
    EXPECT_EQ((size_t)(ip[2] << 8 | ip[3]), ihl + expect.size());  // IP total length: nothing more
  }
  // With fast leave a leave-triggered query is not sent; without it, it is.
  router.igmp_config.default_version = 3;
  router.igmp_config.fast_leave = 1;
  vaskd_group_obj *gp = vaskd_interface_group_add(0, lan, a4("239.5.5.5").data());
  drain();
  vaskd_igmp_leave_membership_query(lan, gp, a4("0.0.0.0").data(), 1);
  // 200 ms instead of the default, because this wait runs to its end when no query comes.
  EXPECT_TRUE(frame(ETH_P_IP, IPPROTO_IGMP, 200).empty());
  router.igmp_config.fast_leave = 0;
  vaskd_igmp_leave_membership_query(lan, gp, a4("0.0.0.0").data(), 1);
  EXPECT_FALSE(frame(ETH_P_IP, IPPROTO_IGMP).empty());
}

TEST_F(QueryTest, MldQueriesWithRouterAlert)
{
  for (uint32_t version : {2u, 1u}) {
    SCOPED_TRACE(version);
    lan->mld_version = version;
    drain();
    ASSERT_EQ(0, vaskd_mld_membership_query(lan, nullptr, nullptr, 0, 0, 0));
    std::vector<uint8_t> f = frame(ETH_P_IPV6, 0);
    ASSERT_FALSE(f.empty());
    const uint8_t *ip6 = &f[14];
    EXPECT_EQ(1, ip6[7]);  // hop limit
    // A general query goes to all nodes on the link, ff02::1.
    EXPECT_EQ(0, memcmp(ip6 + 24, a6("ff02::1").data(), 16));
    EXPECT_EQ(0, memcmp(ip6 + 40, "\x3a\x00\x01\x00\x05\x02\x00\x00", 8));  // hop-by-hop Router Alert
    // The IPv6 payload length also counts the 8 bytes of hop-by-hop options: 36 - 8 = 28 for
    // version 2 and 32 - 8 = 24 for version 1. The extra four bytes hold robustness, interval and
    // source count.
    size_t mldLen = (size_t)(ip6[4] << 8 | ip6[5]) - 8;
    EXPECT_EQ(version == 2 ? 28u : 24u, mldLen);
    const uint8_t *mld = ip6 + 48;
    EXPECT_EQ(130, mld[0]);
    EXPECT_EQ(0, mld[1]);
    EXPECT_NE(0, mld[2] | mld[3]);  // the kernel's checksum
    EXPECT_EQ(10000, mld[4] << 8 | mld[5]);
    if (version == 2) {
      EXPECT_EQ(2, mld[24]);
      EXPECT_EQ(125, mld[25]);
      EXPECT_EQ(0, mld[26] << 8 | mld[27]);
    }
  }
  // mld-is-querier 0: the tick makes no MLD querier.
  router.mld_config.is_querier = 0;
  lan->mld_querier = 0;
  router.igmp_config.default_version = 2;
  drain();
  // The tick may still send IGMP; frame() looks at IPv6 queries alone, so that does not disturb
  // the check.
  vaskd_process_query_timer(nullptr);
  EXPECT_TRUE(frame(ETH_P_IPV6, 0, 200).empty());
  EXPECT_EQ(0u, lan->mld_querier);
}

// The startup count is 2, so the ticks numbered 1 and 2 each arm the next after 31 seconds and
// later ones after 125. The first tick is called directly, the rest come from the timer it armed.
TEST_F(QueryTest, QueryTickPeriods)
{
  router.igmp_config.query_interval = 125;
  router.igmp_config.startup_query_interval = 31;
  router.igmp_config.startup_query_count = 2;
  lan->igmp_querier = 1;
  vaskd_query_ticks = 0;
  std::vector<uint32_t> periods;
  for (int i = 0; i < 4; i++) {
    if (i == 0)
      vaskd_process_query_timer(nullptr);
    UINT32 ms = 0;
    // The remaining time is read right after a tick and before the clock moves, so it is the full
    // period that tick chose. The last round fires one more tick, which leaves a timer pending for
    // the check below.
    ASSERT_EQ(ORVRET_SUCCESS, orvTmr_getTimeRemaining(tmrHandle, vaskd_process_query_timer, nullptr, &ms));
    periods.push_back(ms / 1000);
    advance(ms);
    runTimers();
  }
  EXPECT_EQ((std::vector<uint32_t>{31, 31, 125, 125}), periods);
  // Called from outside while a tick is pending: queries now, the period stays.
  UINT32 before = 0, after = 0;
  orvTmr_getTimeRemaining(tmrHandle, vaskd_process_query_timer, nullptr, &before);
  drain();
  vaskd_process_query_timer(nullptr);
  orvTmr_getTimeRemaining(tmrHandle, vaskd_process_query_timer, nullptr, &after);
  EXPECT_EQ(before, after);
  EXPECT_FALSE(frame(ETH_P_IP, IPPROTO_IGMP).empty());
}

}  // namespace

namespace {

// A bridge whose link-local address is still tentative sends no MLD query; once an address has
// passed duplicate address detection it does.
TEST_F(QueryTest, NoMldQueryBeforeTheLinkLocalAddressPassedDad)
{
  // 100 probes, by default one a second, keep the address tentative far longer than the test runs.
  ASSERT_EQ(0, ns->run("ip link add lan1 type veth peer name cap1 && sysctl -qw net.ipv6.conf.lan1.accept_dad=1 "
                       "net.ipv6.conf.lan1.dad_transmits=100 && ip link set cap1 up && ip link set lan1 up"));
  int idx = (int)if_nametoindex("lan1");
  // A line of /proc/net/if_inet6 for the index, prefix length 64 and link scope, whose flags
  // say tentative.
  auto tentative = [idx] {
    std::string t = orvtest::readFile("/proc/net/if_inet6");
    // The file's columns are address, index, prefix length, scope and flags, all in hex. Index 5
    // gives the key " 05 40 20 ", and the number read behind it is the flags: c0 has the tentative
    // bit 0x40 set.
    char key[16];
    snprintf(key, sizeof(key), " %02x 40 20 ", idx);
    for (size_t at = t.find(key); at != std::string::npos; at = t.find(key, at + 1))
      if (strtoul(t.c_str() + at + strlen(key), nullptr, 16) & 0x40)
        return true;
    return false;
  };
  // The address must be present and tentative first; otherwise the refusal below could come from
  // an interface with no address at all.
  ASSERT_TRUE(orvtest::eventually(tentative, 3000)) << orvtest::readFile("/proc/net/if_inet6");
  vaskd_interface_obj *l1 = addInterface("lan1", (uint16_t)idx, VASKD_DIR_DOWNSTREAM, VASKD_MODE_ROUTED,
                                         VASKD_MLD_SNOOPING_ENABLE);
  l1->mld_version = 2;
  l1->mld_robustness = 2;
  l1->mld_query_interval = 125;
  l1->mld_query_resp_interval = 10000;
  int cap = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = (int)if_nametoindex("cap1");
  ASSERT_EQ(0, bind(cap, (sockaddr *)&sll, sizeof(sll)));
  // frame() reads from tap, so the socket on cap1 takes its place for this test. The swap back
  // before the close gives the fixture its own socket again for TearDown.
  std::swap(tap, cap);
  EXPECT_EQ(-1, vaskd_mld_membership_query(l1, nullptr, nullptr, 0, 0, 0));
  EXPECT_TRUE(frame(ETH_P_IPV6, 0, 300).empty());
  // The tentative address gives way to one that needs no detection.
  ASSERT_EQ(0, ns->run("ip -6 addr flush dev lan1 scope link && ip addr add fe80::1/64 dev lan1 nodad"));
  EXPECT_EQ(0, vaskd_mld_membership_query(l1, nullptr, nullptr, 0, 0, 0));
  EXPECT_FALSE(frame(ETH_P_IPV6, 0).empty());
  std::swap(tap, cap);
  close(cap);
}

// /proc/net/if_inet6 prints the interface index with at least two hex digits: 419 is "1a3".
// Both readers take the field whole, and index 26 ("1a") is not taken for it.
TEST_F(QueryTest, IfInet6IndexFrom256On)
{
  // Without generated addresses d26 has none, so a result for index 26 could come just from
  // misreading the lines of 419: 0x1a3 is 256 + 160 + 3, and its first two digits are 0x1a, which
  // is 26.
  ASSERT_EQ(0, ns->run("ip link add d419 index 419 type veth peer name d26 index 26 && "
                       "ip link set d419 addrgenmode none && ip link set d26 addrgenmode none && "
                       "ip link set d419 up && ip link set d26 up && "
                       "ip addr add fe80::419/64 dev d419 nodad && ip addr add 2001:db8::419/64 dev d419 nodad"));
  ASSERT_TRUE(orvtest::eventually(
      [] {
        return orvtest::readFile("/proc/net/if_inet6").find("20010db8000000000000000000000419 1a3") !=
               std::string::npos;
      },
      3000))
      << orvtest::readFile("/proc/net/if_inet6");
  sockaddr_in6 sa{};
  ASSERT_EQ(0, vaskd_get_ipv6_addr_by_ifidx(419, &sa));
  // d419 also has fe80::419; the lookup must return the global address, not the link-local one.
  EXPECT_EQ(0, memcmp(&sa.sin6_addr, a6("2001:db8::419").data(), 16));
  EXPECT_EQ(0, vaskd_check_ipv6_dad_status(419));
  EXPECT_EQ(-1, vaskd_get_ipv6_addr_by_ifidx(26, &sa));
  EXPECT_EQ(-1, vaskd_check_ipv6_dad_status(26));
}

}  // namespace
