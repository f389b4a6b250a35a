// The MLD engine fed as the bridge passes messages up: which groups it takes, its records, the
// done message, and what it logs.
#include "vaskd_fixture.h"

#include "orv.h"

#include <arpa/inet.h>
#include <string.h>

using namespace vaskdtest;

namespace {

// Wraps hand-built MLD messages in IPv6, passes them straight to vaskd_mld_process_input and
// checks the group tree and the captured log. SetUp supplies a proxying upstream ppp0 (index 9)
// and a snooping bridge br0 (index 3). v1() and v2() build the ICMPv6 part, send() adds the
// headers and returns the log of that one call, and group() finds what was recorded. Records stay
// between sends within a test, which the done case relies on.
class MldTest : public VaskdTest {
protected:
  void SetUp() override
  {
    VaskdTest::SetUp();
    up = addInterface("ppp0", 9, VASKD_DIR_UPSTREAM, VASKD_MODE_ROUTED, VASKD_MLD_PROXY_ENABLE);
    br = addInterface("br0", 3, VASKD_DIR_DOWNSTREAM, VASKD_MODE_BRIDGED, VASKD_MLD_SNOOPING_ENABLE);
    vaskd_setMcastGroupMode(0);
  }
  // An MLD message from host behind port 1 of br0 (or received on ifindex), through the input.
  std::string send(const char *host, const std::vector<uint8_t> &mld, uint32_t ifindex = 3)
  {
    // Byte 6 stays 0, which makes the hop-by-hop header the next one; that header's first byte,
    // 58, leads on to ICMPv6. A 24-byte version 1 message gives 40 + 8 + 24 = 72 bytes in all.
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x60;
    p[7] = 1;
    memcpy(&p[8], a6(host).data(), 16);
    memcpy(&p[24], a6("ff02::16").data(), 16);
    std::vector<uint8_t> hbh = {58, 0, 5, 2, 0, 0, 1, 0};
    p.insert(p.end(), hbh.begin(), hbh.end());
    p.insert(p.end(), mld.begin(), mld.end());
    vaskd_pkt_info info = pktInfo("br0", "eth1", 1, ifindex, (uint32_t)p.size());
    // googletest allows one stderr capture at a time, so a caller must not hold its own around
    // send().
    testing::internal::CaptureStderr();
    vaskd_mld_process_input(&info, p.data());
    return testing::internal::GetCapturedStderr();
  }
  static std::vector<uint8_t> v1(uint8_t type, const char *group)
  {
    std::vector<uint8_t> m = {type, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> g = a6(group);
    m.insert(m.end(), g.begin(), g.end());
    return m;
  }
  static std::vector<uint8_t> v2(uint8_t recType, const char *group, std::vector<const char *> srcs)
  {
    // Bytes 6 and 7 announce one record. Its source count is written to the low byte only, which
    // limits srcs to 255. With one source the message is 8 + 4 + 16 + 16 = 44 bytes.
    std::vector<uint8_t> m = {143, 0, 0, 0, 0, 0, 0, 1, recType, 0, 0, (uint8_t)srcs.size()};
    std::vector<uint8_t> g = a6(group);
    m.insert(m.end(), g.begin(), g.end());
    for (const char *s : srcs) {
      std::vector<uint8_t> a = a6(s);
      m.insert(m.end(), a.begin(), a.end());
    }
    return m;
  }
  vaskd_group_obj *group(const char *g, vaskd_interface_obj *ifp = nullptr)
  {
    return vaskd_interface_group_lookup(1, ifp ? ifp : br, a6(g).data());
  }
  vaskd_interface_obj *up = nullptr, *br = nullptr;
};

TEST_F(MldTest, V1ReportsByGroup)
{
  struct Case {
    const char *group;
    bool accepted;
  };
  const Case cases[] = {{"ff02::fb", false},     {"ff05::1:3", false}, {"ff01::5", false},
                        {"ff3e::8000:1", false}, {"ff0e::1234", true}, {"ff3e:1::1", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.group);
    std::string log = send("fe80::20", v1(131, c.group));
    vaskd_group_obj *gp = group(c.group);
    ASSERT_EQ(c.accepted, gp != nullptr) << log;
    if (strcmp(c.group, "ff3e::8000:1") == 0) {
      EXPECT_NE(std::string::npos, log.find("Illegal MLD V1 Join for SSM address\n")) << log;
    }
    if (!gp)
      continue;
    EXPECT_EQ(1u, gp->v1_host_present);
    ASSERT_NE(nullptr, gp->reporters);
    EXPECT_EQ(131, gp->reporters->version);
    ASSERT_NE(nullptr, gp->ex_srcs);
    EXPECT_EQ(0, memcmp(gp->ex_srcs->addr, a6("::").data(), 16));
  }
  ASSERT_FALSE(snoops().empty());
  EXPECT_EQ(3, snoops().back().action);
  EXPECT_EQ(1, snoops().back().proto);
}

TEST_F(MldTest, V2RecordsDoneAndUpstreamInput)
{
  send("fe80::20", v2(1, "ff3e::8000:2", {"2001:db8::1"}));
  vaskd_group_obj *gp = group("ff3e::8000:2");
  ASSERT_NE(nullptr, gp);
  ASSERT_NE(nullptr, gp->in_srcs);
  EXPECT_EQ(143, gp->reporters->version);
  std::string log = send("fe80::20", v2(4, "ff0e::2", {"2001:db8::1"}));
  EXPECT_NE(std::string::npos, log.find("MLDV2 EXCLUDE messages may not contain sources (error in group report)\n"));
  log = send("fe80::21", v2(7, "ff0e::3", {}));
  EXPECT_NE(std::string::npos, log.find("group record type undefined")) << log;
  EXPECT_EQ(nullptr, group("ff0e::3"));  // refused whole
  // Done from the reporter at its port: it leaves the any-source entry.
  send("fe80::22", v1(131, "ff0e::4"));
  send("fe80::22", v1(132, "ff0e::4"));
  ASSERT_NE(nullptr, group("ff0e::4"));
  EXPECT_EQ(nullptr, group("ff0e::4")->reporters);
  EXPECT_TRUE(orvTmr_isEventPresent(tmrHandle, vaskd_mld_timer_group, group("ff0e::4")));
  // No direction check for MLD: a message from the upstream interface counts.
  send("fe80::30", v1(131, "ff0e::5"), 9);
  EXPECT_NE(nullptr, group("ff0e::5", up));
}

}  // namespace

namespace {

// One host floods MLDv1 reports: it holds its bound of groups, another host still joins.
TEST_F(MldTest, OneHostHoldsItsBoundOfGroups)
{
  char grp[48];
  for (int i = 0; i < 3000; i++) {
    snprintf(grp, sizeof(grp), "ff0e::10:%x", i);
    send("fe80::50", v1(131, grp));
  }
  EXPECT_EQ(8, vaskd_interface_group_count(VASKD_PROTO_MLD, br));
  send("fe80::20", v1(131, "ff0e::1:2"));
  ASSERT_NE(nullptr, group("ff0e::1:2"));
  EXPECT_NE(nullptr, vaskd_group_rep_lookup(VASKD_PROTO_MLD, group("ff0e::1:2"), a6("fe80::20").data()));
}

// A record is handled only when it arrived whole (its sources too): a report of two records cut
// anywhere in the second leaves only the first.
TEST_F(MldTest, RecordsAreHandledWholeOrNotAtAll)
{
  std::vector<uint8_t> first = v2(1, "ff3e::8000:7", {"2001:db8::1"});
  std::vector<uint8_t> second = v2(5, "ff3e::8000:8", {"2001:db8::2", "2001:db8::3"});
  std::vector<uint8_t> m = first;
  m[7] = 2;
  m.insert(m.end(), second.begin() + 8, second.end());
  for (size_t len = first.size(); len < m.size(); len++) {
    send("fe80::20", std::vector<uint8_t>(m.begin(), m.begin() + (long)len));
    EXPECT_NE(nullptr, group("ff3e::8000:7")) << len;
    EXPECT_EQ(nullptr, group("ff3e::8000:8")) << "cut at " << len;
  }
  send("fe80::20", m);
  ASSERT_NE(nullptr, group("ff3e::8000:8"));
  int n = 0;
  for (vaskd_src_obj *s = group("ff3e::8000:8")->in_srcs; s; s = s->next)
    n++;
  EXPECT_EQ(2, n);
}

}  // namespace

namespace {

// An MLDv2 report that leaves one group and joins another: the new entry first, then the old
// one's removal and its query.
TEST_F(MldTest, AReportsNewEntryGoesFirst)
{
  static std::vector<std::string> order;
  order.clear();
  static std::string (*name)(const void *) = [](const void *a) {
    char s[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, a, s, sizeof(s));
    return std::string(s);
  };
  router.ops.update_snooping[1] = [](vaskd_interface_obj *, vaskd_group_obj *gp, uint8_t action,
                                     const vaskd_pkt_info *, const void *, const void *) {
    order.push_back("entry " + std::to_string(action) + " " + name(gp->addr));
    return 0;
  };
  router.ops.leave_query[1] = [](vaskd_interface_obj *, vaskd_group_obj *gp, const void *, int) {
    order.push_back("query " + name(gp->addr));
    return 0;
  };
  send("fe80::20", v2(4, "ff0e::7:1", {}));
  order.clear();
  std::vector<uint8_t> m = {143, 0, 0, 0, 0, 0, 0, 2};
  for (auto [type, grp] : {std::pair<uint8_t, const char *>{3, "ff0e::7:1"}, {4, "ff0e::7:2"}}) {
    m.insert(m.end(), {type, 0, 0, 0});
    std::vector<uint8_t> g = a6(grp);
    m.insert(m.end(), g.begin(), g.end());
  }
  send("fe80::20", m);
  EXPECT_EQ((std::vector<std::string>{"entry 3 ff0e::7:2", "entry 4 ff0e::7:1", "query ff0e::7:1"}), order);
}

}  // namespace
