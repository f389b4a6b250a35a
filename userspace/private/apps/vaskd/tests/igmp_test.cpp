// The IGMP engine and the source filter processing, fed as the bridge passes messages up:
// the tree that results, the snooping updates (action, source, reporter) and the log texts.
#include "vaskd_fixture.h"

#include "orv.h"

#include <linux/mroute.h>
#include <string.h>

#include <algorithm>
#include <functional>

using namespace vaskdtest;

namespace {

class IgmpTest : public VaskdTest {
protected:
  void SetUp() override
  {
    VaskdTest::SetUp();
    up = addInterface("ppp0", 9, VASKD_DIR_UPSTREAM, VASKD_MODE_ROUTED,
                      VASKD_IGMP_PROXY_ENABLE | VASKD_IPV4_MCAST_ENABLE, "10.9.0.1");
    up->vif_index = 1;
    br = addInterface("br0", 3, VASKD_DIR_DOWNSTREAM, VASKD_MODE_ROUTED | VASKD_MODE_BRIDGED,
                      VASKD_IGMP_SNOOPING_ENABLE, "192.168.1.1");
    br->vif_index = 0;
    router.igmp_config.default_version = 3;
    vaskd_setMcastGroupMode(0);
  }
  void TearDown() override
  {
    vaskd_setMcastGroupMode(0);
    VaskdTest::TearDown();
  }
  // An IGMP message from host at a port of br0, through the engine's input; returns its log.
  std::string send(const char *host, uint32_t port, const std::vector<uint8_t> &igmp, int *result = nullptr)
  {
    std::vector<uint8_t> p = {0x46, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 224, 0, 0, 22, 0x94, 4, 0, 0};
    memcpy(&p[12], a4(host).data(), 4);
    p.insert(p.end(), igmp.begin(), igmp.end());
    vaskd_pkt_info info = pktInfo("br0", ("eth" + std::to_string(port)).c_str(), port, 3, (uint32_t)p.size());
    testing::internal::CaptureStderr();
    int r = vaskd_igmp_process_input(&info, p.data());
    if (result)
      *result = r;
    return testing::internal::GetCapturedStderr();
  }
  static std::vector<uint8_t> v2(uint8_t type, const char *group)
  {
    std::vector<uint8_t> m = {type, 0, 0, 0};
    std::vector<uint8_t> g = a4(group);
    m.insert(m.end(), g.begin(), g.end());
    return m;
  }
  struct Rec {
    uint8_t type;
    const char *group;
    std::vector<const char *> srcs;
  };
  static std::vector<uint8_t> v3(const std::vector<Rec> &recs)
  {
    std::vector<uint8_t> m = {0x22, 0, 0, 0, 0, 0, 0, (uint8_t)recs.size()};
    for (const Rec &r : recs) {
      m.push_back(r.type);
      m.push_back(0);
      m.push_back((uint8_t)(r.srcs.size() >> 8));
      m.push_back((uint8_t)r.srcs.size());
      std::vector<uint8_t> g = a4(r.group);
      m.insert(m.end(), g.begin(), g.end());
      for (const char *s : r.srcs) {
        std::vector<uint8_t> a = a4(s);
        m.insert(m.end(), a.begin(), a.end());
      }
    }
    return m;
  }
  vaskd_group_obj *group(const char *g, vaskd_interface_obj *ifp = nullptr)
  {
    return vaskd_interface_group_lookup(0, ifp ? ifp : br, a4(g).data());
  }
  // "action source reporter" of every snooping update so far, then forgotten.
  std::vector<std::string> takeSnoops()
  {
    std::vector<std::string> out;
    for (const SnoopCall &c : snoops()) {
      char b[96];
      snprintf(b, sizeof(b), "%d %d.%d.%d.%d %d.%d.%d.%d", c.action, c.src[0], c.src[1], c.src[2], c.src[3], c.rep[0],
               c.rep[1], c.rep[2], c.rep[3]);
      out.push_back(b);
    }
    snoops().clear();
    return out;
  }
  // Sources of a group's list, newest first, with their reporter counts: "10.0.0.1:2".
  std::vector<std::string> sources(vaskd_group_obj *gp, int mode)
  {
    std::vector<std::string> out;
    for (vaskd_src_obj *s = mode ? gp->in_srcs : gp->ex_srcs; s; s = s->next) {
      char b[48];
      snprintf(b, sizeof(b), "%d.%d.%d.%d:%d", s->addr[0], s->addr[1], s->addr[2], s->addr[3],
               vaskd_src_rep_count(0, s));
      out.push_back(b);
    }
    return out;
  }

  vaskd_interface_obj *up = nullptr, *br = nullptr;
};

using V = std::vector<std::string>;

TEST_F(IgmpTest, V2ReportsByGroup)
{
  struct Case {
    const char *group;
    bool accepted;
  };
  const Case cases[] = {{"224.0.0.251", false}, {"239.255.255.250", false}, {"224.0.255.135", false},
                        {"192.168.1.9", false}, {"239.1.1.1", true},        {"224.0.1.5", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.group);
    int r = -1;
    send("192.168.1.20", 2, v2(0x16, c.group), &r);
    EXPECT_EQ(c.accepted ? 0 : 1, r);
    vaskd_group_obj *gp = group(c.group);
    ASSERT_EQ(c.accepted, gp != nullptr);
    if (!gp) {
      EXPECT_TRUE(takeSnoops().empty());
      continue;
    }
    // A reporter at the packet's port in EXCLUDE {} (the any-source entry).
    ASSERT_NE(nullptr, gp->reporters);
    EXPECT_EQ(2, gp->reporters->port);
    EXPECT_EQ(0x16, gp->reporters->version);
    EXPECT_EQ(1u, gp->v2_host_present);
    EXPECT_EQ((V{"0.0.0.0:1"}), sources(gp, 0));
    EXPECT_EQ((V{"3 0.0.0.0 192.168.1.20"}), takeSnoops());
  }
}

TEST_F(IgmpTest, SsmGroupsRefuseAnySourceJoins)
{
  std::string log = send("192.168.1.20", 1, v2(0x16, "232.1.1.1"));
  EXPECT_NE(std::string::npos, log.find("Illegal IGMP V2 Join for SSM address 232.1.1.1\n")) << log;
  EXPECT_EQ(nullptr, group("232.1.1.1"));
  // FIRST IN: nobody knows 232.1.1.1 yet, so the join sets it up.
  vaskd_setMcastGroupMode(1);
  send("192.168.1.20", 1, v2(0x16, "232.1.1.1"));
  EXPECT_NE(nullptr, group("232.1.1.1"));

  // An ALLOW makes 239.2.2.2 an SSM group; then an any-source join of either kind is refused.
  send("192.168.1.21", 1, v3({{5, "239.2.2.2", {"10.0.0.1"}}}));
  ASSERT_NE(nullptr, group("239.2.2.2"));
  log = send("192.168.1.22", 1, v2(0x16, "239.2.2.2"));
  EXPECT_NE(std::string::npos, log.find("Illegal IGMP V2 Join for SSM address 239.2.2.2\n")) << log;
  log = send("192.168.1.22", 1, v3({{4, "239.2.2.2", {}}}));
  EXPECT_NE(std::string::npos, log.find("Report type ASM not allowed for group ef020202 that is already set up as "
                                        "type SSM\n"))
      << log;
  EXPECT_EQ(nullptr, vaskd_group_rep_lookup(0, group("239.2.2.2"), a4("192.168.1.22").data()));
}

TEST_F(IgmpTest, V3RecordChecks)
{
  int r = -1;
  std::string log = send("192.168.1.20", 1, v3({{4, "239.3.3.3", {"10.0.0.1"}}}), &r);
  EXPECT_EQ(1, r);
  EXPECT_NE(std::string::npos, log.find("IGMPV3 EXCLUDE messages may not contain sources (error in group report for "
                                        "group ef030303)\n"))
      << log;
  EXPECT_EQ(nullptr, group("239.3.3.3"));
  // IS_EX {} is an any-source join, like a v2 report.
  send("192.168.1.20", 1, v3({{2, "239.3.3.3", {}}}));
  ASSERT_NE(nullptr, group("239.3.3.3"));
  EXPECT_EQ((V{"0.0.0.0:1"}), sources(group("239.3.3.3"), 0));
  EXPECT_EQ(0x22, group("239.3.3.3")->reporters->version);
  // An unknown record type, or 24 sources in one record, is refused whole: no group, no reporter.
  log = send("192.168.1.30", 1, v3({{7, "239.3.3.4", {}}}));
  EXPECT_NE(std::string::npos, log.find("group record type undefined")) << log;
  EXPECT_EQ(nullptr, group("239.3.3.4"));
  std::vector<const char *> many;
  static char names[24][16];
  for (int i = 0; i < 24; i++) {
    snprintf(names[i], sizeof(names[i]), "10.1.0.%d", i + 1);
    many.push_back(names[i]);
  }
  log = send("192.168.1.20", 1, v3({{1, "232.5.5.5", many}}), &r);
  EXPECT_EQ(4, r);
  EXPECT_NE(std::string::npos, log.find("not enough array elements\n"));
  EXPECT_EQ(nullptr, group("232.5.5.5"));
  // A record count beyond the packet stops at its end.
  std::vector<uint8_t> m = v3({{1, "232.6.6.6", {"10.0.0.6"}}});
  m[7] = 200;
  send("192.168.1.20", 1, m, &r);
  EXPECT_NE(nullptr, group("232.6.6.6"));
}

TEST_F(IgmpTest, ReportThenLeave)
{
  send("192.168.1.20", 2, v2(0x16, "239.4.4.4"));
  EXPECT_EQ((V{"3 0.0.0.0 192.168.1.20"}), takeSnoops());
  // The (*, G) entry is recomputed: br0 wants it, from the routed upstream VIF.
  ASSERT_FALSE(mrt().empty());
  EXPECT_EQ(MRT_ADD_MFC, mrt().back().name);
  // A leave from another port finds no reporter and changes nothing.
  send("192.168.1.20", 3, v2(0x17, "239.4.4.4"));
  EXPECT_TRUE(takeSnoops().empty());
  EXPECT_EQ(1, vaskd_rep_count(group("239.4.4.4")));
  mrt().clear();
  send("192.168.1.20", 2, v2(0x17, "239.4.4.4"));
  EXPECT_EQ((V{"4 0.0.0.0 192.168.1.20"}), takeSnoops());
  vaskd_group_obj *gp = group("239.4.4.4");
  ASSERT_NE(nullptr, gp);
  EXPECT_EQ(nullptr, gp->ex_srcs);
  EXPECT_EQ(nullptr, gp->reporters);
  ASSERT_FALSE(mrt().empty());
  EXPECT_EQ(MRT_DEL_MFC, mrt().back().name);
  advance(4000);
  runTimers();
  EXPECT_EQ(nullptr, group("239.4.4.4"));
}

TEST_F(IgmpTest, IncludeChangesAndBlocks)
{
  send("192.168.1.20", 1, v3({{1, "232.7.7.7", {"10.0.0.1", "10.0.0.2"}}}));
  EXPECT_EQ((V{"1 10.0.0.1 192.168.1.20", "1 10.0.0.2 192.168.1.20"}), takeSnoops());
  send("192.168.1.21", 2, v3({{1, "232.7.7.7", {"10.0.0.1"}}}));
  takeSnoops();
  // TO_IN {S2, S3}: S1 is left (another host keeps it), S2 stays, S3 is new.
  send("192.168.1.20", 1, v3({{3, "232.7.7.7", {"10.0.0.2", "10.0.0.3"}}}));
  EXPECT_EQ((V{"2 10.0.0.1 192.168.1.20", "1 10.0.0.2 192.168.1.20", "1 10.0.0.3 192.168.1.20"}), takeSnoops());
  EXPECT_EQ((V{"10.0.0.3:1", "10.0.0.2:1", "10.0.0.1:1"}), sources(group("232.7.7.7"), 1));
  // BLOCK of a source it never joined: nothing.
  send("192.168.1.20", 1, v3({{6, "232.7.7.7", {"10.0.0.9"}}}));
  EXPECT_TRUE(takeSnoops().empty());
  // BLOCK of one it holds, the last holder: the source goes.
  send("192.168.1.20", 1, v3({{6, "232.7.7.7", {"10.0.0.3"}}}));
  EXPECT_EQ((V{"2 10.0.0.3 192.168.1.20"}), takeSnoops());
  EXPECT_EQ((V{"10.0.0.2:1", "10.0.0.1:1"}), sources(group("232.7.7.7"), 1));
}

TEST_F(IgmpTest, ExcludeModeBlockAndAllow)
{
  send("192.168.1.20", 1, v2(0x16, "239.8.8.8"));
  takeSnoops();
  // Through the engine a BLOCK record counts as SSM and an ASM group refuses it.
  std::string log = send("192.168.1.20", 1, v3({{6, "239.8.8.8", {"10.0.0.1"}}}));
  EXPECT_NE(std::string::npos, log.find("Report type SSM not allowed for group ef080808 that is already set up as "
                                        "type ASM\n"))
      << log;
  // The handler itself: EXCLUDE {} + BLOCK {S1} puts S1 in the EXCLUDE list for this host.
  vaskd_group_obj *gp = group("239.8.8.8");
  vaskd_rep_obj *rep = gp->reporters;
  vaskd_pkt_info info = pktInfo("br0", "eth1", 1, 3, 0);
  std::vector<uint8_t> s1 = a4("10.0.0.1");
  EXPECT_EQ(0, vaskd_ssm_process_block_oldsrc_filter(0, br, gp, 1, s1.data(), rep, &info));
  EXPECT_EQ((V{"3 10.0.0.1 192.168.1.20"}), takeSnoops());
  EXPECT_EQ((V{"10.0.0.1:1", "0.0.0.0:1"}), sources(gp, 0));
  // The any-source entry wins upstream: a plain membership.
  vaskd_igmp_upstream_filter f;
  ASSERT_EQ(0, vaskd_igmp_update_upstream_ssm(gp, &f));
  EXPECT_EQ(VASKD_FILTER_EXCLUDE, f.filter_mode);
  EXPECT_EQ(0u, f.num_srcs);
  // ALLOW {S1}: no longer excluded.
  EXPECT_EQ(0, vaskd_ssm_process_allow_newsrc_filter(0, br, gp, 1, s1.data(), rep, &info));
  EXPECT_EQ((V{"4 10.0.0.1 192.168.1.20"}), takeSnoops());
  EXPECT_EQ((V{"0.0.0.0:1"}), sources(gp, 0));
}

TEST_F(IgmpTest, UpstreamFilterOverTwoBridges)
{
  vaskd_interface_obj *br1 = addInterface("br1", 4, VASKD_DIR_DOWNSTREAM, VASKD_MODE_ROUTED,
                                          VASKD_IGMP_SNOOPING_ENABLE, "192.168.2.1");
  auto hold = [&](vaskd_interface_obj *ifp, const char *host, const char *src, int mode) {
    vaskd_group_obj *gp = vaskd_interface_group_add(0, ifp, a4("239.9.9.9").data());
    vaskd_rep_obj *rep = vaskd_group_rep_add(0, gp, a4(host).data(), 1, nullptr);
    vaskd_src_obj *s = vaskd_group_src_add(0, gp, a4(src).data(), mode);
    vaskd_group_src_rep_add(0, s, rep);
    vaskd_group_rep_src_add(0, rep, s);
  };
  auto filter = [&]() {
    vaskd_igmp_upstream_filter f;
    EXPECT_EQ(0, vaskd_igmp_update_upstream_ssm(vaskd_interface_group_lookup(0, br, a4("239.9.9.9").data()), &f));
    std::string s = f.filter_mode == VASKD_FILTER_INCLUDE ? "IN" : "EX";
    for (uint32_t i = 0; i < f.num_srcs; i++)
      s += " " + std::to_string(f.srcs[i][3]);
    return s;
  };
  struct Case {
    const char *what;
    std::function<void()> setup;
    std::string expect;
  };
  const Case cases[] = {
      {"any source on one bridge, INCLUDE {S1} on the other",
       [&] {
         hold(br, "192.168.1.2", "10.0.0.1", 1);
         hold(br1, "192.168.2.2", "0.0.0.0", 0);
       },
       "EX"},
      {"INCLUDE {S1} on both: the address twice",
       [&] {
         hold(br, "192.168.1.2", "10.0.0.1", 1);
         hold(br1, "192.168.2.2", "10.0.0.1", 1);
       },
       "IN 1 1"},
      {"EXCLUDE {S2, S3} and INCLUDE {S1, S2}",
       [&] {
         hold(br, "192.168.1.2", "10.0.0.2", 0);
         hold(br, "192.168.1.2", "10.0.0.3", 0);
         hold(br1, "192.168.2.2", "10.0.0.1", 1);
         hold(br1, "192.168.2.2", "10.0.0.2", 1);
       },
       "EX 3"},
      {"nobody", [&] { vaskd_interface_group_add(0, br, a4("239.9.9.9").data()); }, "IN"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (vaskd_interface_obj *ifp : {br, br1})
      while (ifp->igmp_groups)
        vaskd_group_destroy(0, ifp->igmp_groups);
    c.setup();
    EXPECT_EQ(c.expect, filter());
  }
}

TEST_F(IgmpTest, HostMovedToAnotherPortIsPurged)
{
  openChannel();
  send("192.168.1.20", 1, v2(0x16, "239.1.1.1"));
  send("192.168.1.20", 1, v2(0x16, "239.1.1.2"));
  send("192.168.1.30", 1, v2(0x16, "239.1.1.2"));
  std::string log = send("192.168.1.20", 3, v2(0x16, "239.1.1.1"));
  EXPECT_NE(std::string::npos, log.find("send VASKD_MSG_IGMP_PURGE_REPORTER -br0- 0xc0a80114 1\n")) << log;
  for (const char *g : {"239.1.1.1", "239.1.1.2"})
    EXPECT_EQ(nullptr, vaskd_group_rep_port_lookup(0, group(g), a4("192.168.1.20").data(), 1)) << g;
  EXPECT_NE(nullptr, vaskd_group_rep_port_lookup(0, group("239.1.1.1"), a4("192.168.1.20").data(), 3));
  EXPECT_NE(nullptr, vaskd_group_rep_port_lookup(0, group("239.1.1.2"), a4("192.168.1.30").data(), 1));
  std::vector<uint8_t> m = kernelReceive();
  ASSERT_EQ(44u, m.size());
  EXPECT_EQ(12, m[16]);
  EXPECT_EQ(1, m[36]);
  EXPECT_TRUE(kernelReceive(50).empty());
}

}  // namespace

namespace {

int groupCount(vaskd_interface_obj *ifp) { return vaskd_interface_group_count(VASKD_PROTO_IGMP, ifp); }

// Packets that left groups behind without any timer: an IGMPv1 report followed by a v2 leave
// (the v1 flag kept the deletion timer off), a record of an undefined type, a record with too
// many sources. With the interface full of such groups a genuine join must still succeed
// within one membership interval.
TEST_F(IgmpTest, NoJunkGroupOutlivesTheMembershipInterval)
{
  char host[32], grp[32];
  std::vector<const char *> many(30, "10.0.0.1");
  for (int i = 0; i < 5; i++) {
    snprintf(host, sizeof(host), "192.168.1.%d", 60 + i);
    snprintf(grp, sizeof(grp), "239.9.1.%d", i + 1);
    send(host, 1, v3({{7, grp, {}}}));
    snprintf(host, sizeof(host), "192.168.1.%d", 70 + i);
    snprintf(grp, sizeof(grp), "232.9.1.%d", i + 1);
    send(host, 1, v3({{1, grp, many}}));
  }
  EXPECT_EQ(0, groupCount(br)) << "a refused record made a group";
  for (int i = 0; i < 25; i++) {
    snprintf(host, sizeof(host), "192.168.1.%d", 100 + i);
    snprintf(grp, sizeof(grp), "239.9.0.%d", i + 1);
    send(host, 1, v2(0x12, grp));
    send(host, 1, v2(0x17, grp));
  }
  EXPECT_EQ(25, groupCount(br));
  int r = -1;
  send("192.168.1.20", 2, v2(0x16, "239.1.1.1"), &r);
  EXPECT_EQ(1, r) << "the interface is full";
  advance(VASKD_MEMBERSHIP_TIMEOUT_MS);
  runTimers();
  advance(VASKD_GROUP_DELETE_MS);
  runTimers();
  EXPECT_EQ(0, groupCount(br));
  send("192.168.1.20", 2, v2(0x16, "239.1.1.1"), &r);
  EXPECT_EQ(0, r);
  ASSERT_NE(nullptr, group("239.1.1.1"));
}

// One host may hold only its bound of groups (8 here) on an interface; reports for those it
// holds go on, and another host still joins.
TEST_F(IgmpTest, OneHostHoldsItsBoundOfGroups)
{
  char grp[32];
  int r = -1;
  for (int i = 0; i < 3000; i++) {
    snprintf(grp, sizeof(grp), "239.10.%d.%d", i >> 8, i & 0xFF);
    send("192.168.1.50", 3, v2(0x16, grp));
  }
  EXPECT_EQ(8, groupCount(br));
  send("192.168.1.50", 3, v3({{2, "239.11.0.1", {}}}), &r);
  EXPECT_EQ(1, r);
  send("192.168.1.50", 3, v2(0x16, "239.10.0.0"), &r);
  EXPECT_EQ(0, r) << "a group the host holds";
  // The box zaps: leave, join.
  send("192.168.1.20", 2, v2(0x16, "239.1.1.1"), &r);
  EXPECT_EQ(0, r);
  send("192.168.1.20", 2, v2(0x17, "239.1.1.1"));
  send("192.168.1.20", 2, v2(0x16, "239.1.1.2"), &r);
  EXPECT_EQ(0, r);
  EXPECT_NE(nullptr, vaskd_group_rep_port_lookup(0, group("239.1.1.2"), a4("192.168.1.20").data(), 2));
}

// A host that moved to another port leaves behind the groups it held alone at the old one:
// they go at once, with their upstream membership and their bridge entry.
TEST_F(IgmpTest, MovedHostsLoneGroupIsCollected)
{
  send("192.168.1.20", 1, v2(0x16, "239.1.1.1"));
  send("192.168.1.20", 1, v2(0x16, "239.1.1.3"));
  takeSnoops();
  std::string log = send("192.168.1.20", 3, v2(0x16, "239.1.1.1"));
  EXPECT_EQ(nullptr, group("239.1.1.3"));
  // The drop of the upstream membership was made (on the fixture's absent socket it fails).
  EXPECT_NE(std::string::npos, log.find("err - IP_DROP_MEMBERSHIP")) << log;
  // The bridge forgets the host on its old port, in both groups.
  std::vector<std::string> removals;
  for (const SnoopCall &c : snoops())
    if (c.action == 4)
      removals.push_back(std::to_string(c.grp[3]));
  std::sort(removals.begin(), removals.end());
  EXPECT_EQ((V{"1", "3"}), removals);
}

// A record refused half-way by the source limit: what it made in the tree reaches the bridge,
// the forwarding cache and the upstream filter all the same.
TEST_F(IgmpTest, SourceLimitAppliesWhatWasDone)
{
  router.igmp_config.max_sources = 2;
  send("192.168.1.20", 1, v3({{1, "232.7.7.8", {"10.0.0.1"}}}));
  takeSnoops();
  mrt().clear();
  int r = -1;
  std::string log = send("192.168.1.21", 2, v3({{1, "232.7.7.8", {"10.0.0.2", "10.0.0.3"}}}), &r);
  EXPECT_EQ(2, r);
  EXPECT_EQ((V{"1 10.0.0.2 192.168.1.21"}), takeSnoops());
  bool mfc = false;
  for (const MrtCall &c : mrt())
    mfc = mfc || (c.name == MRT_ADD_MFC && c.val.size() >= 8 && memcmp(c.val.data(), a4("10.0.0.2").data(), 4) == 0);
  EXPECT_TRUE(mfc) << "no forwarding entry for the source the host got";
  // The upstream filter was computed and applied (on the fixture's absent socket it fails).
  EXPECT_NE(std::string::npos, log.find("MCAST_MSFILTER")) << log;
}

// A record that touches more sources than the action list holds (20 left, 20 joined) pushes
// every change to the bridge.
TEST_F(IgmpTest, MoreChangesThanTheActionListHolds)
{
  router.igmp_config.max_sources = 50;
  static char names[40][16];
  std::vector<const char *> a, b;
  for (int i = 0; i < 20; i++) {
    snprintf(names[i], sizeof(names[i]), "10.0.1.%d", i + 1);
    snprintf(names[20 + i], sizeof(names[i]), "10.0.2.%d", i + 1);
    a.push_back(names[i]);
    b.push_back(names[20 + i]);
  }
  send("192.168.1.20", 1, v3({{1, "232.8.8.8", a}}));
  takeSnoops();
  send("192.168.1.20", 1, v3({{3, "232.8.8.8", b}}));
  V got = takeSnoops();
  EXPECT_EQ(40u, got.size());
  EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "1 10.0.2.20 192.168.1.20"));
  EXPECT_NE(got.end(), std::find(got.begin(), got.end(), "2 10.0.1.20 192.168.1.20"));
  EXPECT_EQ(20u, sources(group("232.8.8.8"), 1).size());
}

// A record is handled only when it arrived whole (its sources too); its auxiliary data length is
// not skipped: the next record starts right after its sources.
TEST_F(IgmpTest, RecordsAreHandledWholeOrNotAtAll)
{
  std::vector<uint8_t> m = v3({{1, "232.7.7.1", {"10.0.0.1"}}, {5, "232.7.7.2", {"10.0.0.2", "10.0.0.3"}}});
  const size_t second = 8 + 12;  // where the second record starts
  for (size_t len = second; len < m.size(); len++) {
    send("192.168.1.20", 1, std::vector<uint8_t>(m.begin(), m.begin() + (long)len));
    EXPECT_NE(nullptr, group("232.7.7.1")) << len;
    EXPECT_EQ(nullptr, group("232.7.7.2")) << "cut at " << len;
  }
  m[9] = 1;  // the first record's auxiliary data length
  send("192.168.1.20", 1, m);
  ASSERT_NE(nullptr, group("232.7.7.2"));
  EXPECT_EQ((V{"10.0.0.3:1", "10.0.0.2:1"}), sources(group("232.7.7.2"), 1));
}

}  // namespace

// One report that leaves a group and joins another (as a host's kernel merges them): the new
// entry is written first, then the old one removed and its query sent. A group left and
// joined again in one report sees its removal before its new entry.
TEST_F(IgmpTest, AReportsNewEntriesGoFirst)
{
  static std::vector<std::string> order;
  order.clear();
  static std::string (*name)(const void *) = [](const void *a) {
    const uint8_t *b = (const uint8_t *)a;
    char s[20];
    snprintf(s, sizeof(s), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return std::string(s);
  };
  router.ops.update_snooping[0] = [](vaskd_interface_obj *, vaskd_group_obj *gp, uint8_t action,
                                     const vaskd_pkt_info *pkt, const void *, const void *rep) {
    order.push_back("entry " + std::to_string(action) + " " + name(gp->addr) + " " + pkt->port_name + " " + name(rep));
    return 0;
  };
  router.ops.leave_query[0] = [](vaskd_interface_obj *, vaskd_group_obj *gp, const void *src, int n) {
    order.push_back("query " + name(gp->addr) + " " + name(src) + " " + std::to_string(n));
    return 0;
  };
  struct Case {
    std::vector<Rec> first, report;
    V want;
  } cases[] = {
      {{{4, "239.5.5.1", {}}},
       {{3, "239.5.5.1", {}}, {4, "239.5.5.2", {}}},
       {"entry 3 239.5.5.2 eth1 192.168.1.20", "entry 4 239.5.5.1 eth1 192.168.1.20", "query 239.5.5.1 0.0.0.0 1"}},
      {{{4, "239.5.5.3", {}}},
       {{3, "239.5.5.3", {}}, {4, "239.5.5.3", {}}},
       {"entry 4 239.5.5.3 eth1 192.168.1.20", "entry 3 239.5.5.3 eth1 192.168.1.20", "query 239.5.5.3 0.0.0.0 1"}},
  };
  for (const Case &c : cases) {
    send("192.168.1.20", 1, v3(c.first));
    order.clear();
    send("192.168.1.20", 1, v3(c.report));
    EXPECT_EQ(c.want, order);
  }
  // A leave on its own (IGMPv2) is done as it comes.
  order.clear();
  send("192.168.1.20", 1, v2(0x17, "239.5.5.2"));
  EXPECT_EQ((V{"query 239.5.5.2 0.0.0.0 1", "entry 4 239.5.5.2 eth1 192.168.1.20"}), order);
}
