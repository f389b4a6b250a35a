// The membership tree: limits, links, garbage collection, deletion timers, reporters that
// move, the allocation counters and the tree report.
#include "vaskd_fixture.h"

#include "orv.h"

#include <linux/mroute.h>
#include <string.h>

#include <functional>

using namespace vaskdtest;

namespace {

// Every test starts from one downstream interface, br0, and builds groups, reporters and sources
// under it by calling the tree functions directly, with no packets involved. The helpers cover
// IGMP only; the MLD cases spell out their calls with a6() addresses.
class TreeTest : public VaskdTest {
protected:
  void SetUp() override
  {
    VaskdTest::SetUp();
    // Both mode bits are set at once, which the tree report prints as "RoutedBridged". This
    // interface stays alive through a test, so INTERFACE_OBJ reads 1 even when all groups are
    // gone.
    br = addInterface("br0", 3, VASKD_DIR_DOWNSTREAM, VASKD_MODE_ROUTED | VASKD_MODE_BRIDGED,
                      VASKD_IGMP_SNOOPING_ENABLE);
  }
  // Returns the existing group when the address is known and a new one otherwise, or null once the
  // limit is reached. The a4() bytes are a temporary that lives only until the call returns.
  vaskd_group_obj *group(const char *g, vaskd_interface_obj *ifp = nullptr)
  {
    return vaskd_interface_group_add(VASKD_PROTO_IGMP, ifp ? ifp : br, a4(g).data());
  }
  // A host is known by address and port together: the same pair gives back the same reporter,
  // another port gives a new one. When a note is passed, such a move fills it with the old port,
  // for vaskd_wipe_reporter_for_old_port.
  vaskd_rep_obj *reporter(vaskd_group_obj *gp, const char *host, uint16_t port, vaskd_old_port_info *note = nullptr)
  {
    return vaskd_group_rep_add(VASKD_PROTO_IGMP, gp, a4(host).data(), port, note);
  }
  // A reporter joined to a source, both links made, as the record handlers do.
  vaskd_src_obj *join(vaskd_group_obj *gp, vaskd_rep_obj *rep, const char *src, int mode)
  {
    vaskd_src_obj *s = vaskd_group_src_add(VASKD_PROTO_IGMP, gp, a4(src).data(), mode);
    // At the source limit the add returns null, so no links are made and the caller gets the null
    // to check. The reporter is not checked here, so it must be valid.
    if (s) {
      vaskd_group_src_rep_add(VASKD_PROTO_IGMP, s, rep);
      vaskd_group_rep_src_add(VASKD_PROTO_IGMP, rep, s);
    }
    return s;
  }
  // Counts live objects of one kind: a counter rises with an allocation and falls with a free, so
  // zero after a teardown means that nothing of that kind was left behind.
  uint32_t count(int kind) const { return vaskd_malloced_objs[kind]; }

  vaskd_interface_obj *br = nullptr;
};

// Fills br0 to its IGMP group limit, then shows that the limit stops new groups only: a known
// address is still found, and finding it through the add call cancels a pending deletion.
TEST_F(TreeTest, GroupLimitAndTheDeletionTimerOfAnExistingGroup)
{
  router.igmp_config.max_groups = 25;
  char g[32];
  for (int i = 0; i < 25; i++) {
    snprintf(g, sizeof(g), "239.1.1.%d", i + 1);
    ASSERT_NE(nullptr, group(g));
  }
  EXPECT_EQ(nullptr, group("239.1.1.100"));
  EXPECT_EQ(25, vaskd_interface_group_count(VASKD_PROTO_IGMP, br));
  // At the limit a report for a known group still finds it, and keeps it from deletion.
  vaskd_group_obj *gp = vaskd_interface_group_lookup(VASKD_PROTO_IGMP, br, a4("239.1.1.5").data());
  ASSERT_NE(nullptr, gp);
  // The group has neither sources nor reporters, so this pass arms its deletion timer. Without it
  // the later check that the timer is gone would prove nothing.
  vaskd_update_group_src_reporters(VASKD_PROTO_IGMP, gp);
  EXPECT_TRUE(orvTmr_isEventPresent(tmrHandle, vaskd_igmp_timer_group, gp));
  EXPECT_EQ(gp, group("239.1.1.5"));
  EXPECT_FALSE(orvTmr_isEventPresent(tmrHandle, vaskd_igmp_timer_group, gp));
  // MLD groups count on their own list.
  EXPECT_NE(nullptr, vaskd_interface_group_add(VASKD_PROTO_MLD, br, a6("ff0e::1").data()));
}

TEST_F(TreeTest, MemberAndSourceLimits)
{
  // Small limits keep the arithmetic short: the third reporter and the fourth source are the first
  // to be refused.
  router.igmp_config.max_members = 2;
  router.igmp_config.max_sources = 3;
  vaskd_group_obj *gp = group("239.2.2.2");
  vaskd_rep_obj *r1 = reporter(gp, "192.168.1.10", 1);
  ASSERT_NE(nullptr, r1);
  ASSERT_NE(nullptr, reporter(gp, "192.168.1.11", 2));
  testing::internal::CaptureStderr();
  EXPECT_EQ(nullptr, reporter(gp, "192.168.1.12", 1));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Reached max. reporters"));
  // The same host at the same port is the reporter it already is.
  EXPECT_EQ(r1, reporter(gp, "192.168.1.10", 1));
  EXPECT_EQ(2, vaskd_rep_count(gp));

  // Sources count over both lists.
  ASSERT_NE(nullptr, join(gp, r1, "10.0.0.1", VASKD_FILTER_INCLUDE));
  ASSERT_NE(nullptr, join(gp, r1, "10.0.0.2", VASKD_FILTER_INCLUDE));
  ASSERT_NE(nullptr, join(gp, r1, "10.0.0.3", VASKD_FILTER_EXCLUDE));
  EXPECT_EQ(nullptr, vaskd_group_src_add(VASKD_PROTO_IGMP, gp, a4("10.0.0.4").data(), VASKD_FILTER_INCLUDE));
  // An address already in the include list is looked up before the limit counts, so this succeeds
  // with three of three sources in use. The same address in the exclude list would be a new object
  // and is refused.
  EXPECT_NE(nullptr, vaskd_group_src_add(VASKD_PROTO_IGMP, gp, a4("10.0.0.1").data(), VASKD_FILTER_INCLUDE));
  // One address in both lists: two sources (the limit counts them both).
  EXPECT_EQ(nullptr, vaskd_group_src_add(VASKD_PROTO_IGMP, gp, a4("10.0.0.1").data(), VASKD_FILTER_EXCLUDE));
  EXPECT_EQ(3, vaskd_grp_src_count(gp));
  // Links are made once.
  vaskd_src_obj *s1 = vaskd_group_src_lookup(VASKD_PROTO_IGMP, gp, a4("10.0.0.1").data(), VASKD_FILTER_INCLUDE);
  vaskd_group_src_rep_add(VASKD_PROTO_IGMP, s1, r1);
  vaskd_group_rep_src_add(VASKD_PROTO_IGMP, r1, s1);
  EXPECT_EQ(1, vaskd_src_rep_count(VASKD_PROTO_IGMP, s1));
  EXPECT_EQ(3, vaskd_rep_src_count(VASKD_PROTO_IGMP, r1));
}

TEST_F(TreeTest, ReporterMovedToAnotherPort)
{
  // The channel has to be open before the wipe, since the purge message is read back from its
  // other end with kernelReceive.
  openChannel();
  // The moving host sits at port 1 in both groups, and a neighbour shares that port in the second.
  // The wipe must therefore match host and port together, and reach groups other than the one that
  // noticed the move.
  vaskd_group_obj *g1 = group("239.1.1.1"), *g2 = group("239.1.1.2");
  vaskd_rep_obj *h1 = reporter(g1, "192.168.1.20", 1);
  join(g1, h1, "0.0.0.0", VASKD_FILTER_EXCLUDE);
  join(g2, reporter(g2, "192.168.1.20", 1), "0.0.0.0", VASKD_FILTER_EXCLUDE);
  join(g2, reporter(g2, "192.168.1.30", 1), "0.0.0.0", VASKD_FILTER_EXCLUDE);

  vaskd_old_port_info note;
  memset(&note, 0, sizeof(note));
  // The add does not change h1 in place: it creates a second reporter at port 3 and only records
  // the old place in the note. Until the wipe runs, the host is in g1 twice.
  vaskd_rep_obj *moved = reporter(g1, "192.168.1.20", 3, &note);
  ASSERT_NE(nullptr, moved);
  EXPECT_NE(h1, moved);
  EXPECT_EQ(1, note.found);
  EXPECT_EQ(1, note.old_port);
  EXPECT_EQ(br, note.ifp);
  EXPECT_EQ(0, memcmp(note.addr, a4("192.168.1.20").data(), 4));
  join(g1, moved, "0.0.0.0", VASKD_FILTER_EXCLUDE);  // the record handler ran before the wipe
  testing::internal::CaptureStderr();
  vaskd_wipe_reporter_for_old_port(VASKD_PROTO_IGMP, &note);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, log.find("Ordering cleanup for ef:01:01:01 c0:a8:01:14 1 \n")) << log;
  EXPECT_NE(std::string::npos, log.find("Ordering cleanup for ef:01:01:02 c0:a8:01:14 1 \n")) << log;
  EXPECT_NE(std::string::npos, log.find("send VASKD_MSG_IGMP_PURGE_REPORTER -br0- 0xc0a80114 1\n")) << log;

  // The host is at port 3 only; its neighbour at port 1 keeps its reporter.
  for (vaskd_group_obj *gp : {g1, g2})
    EXPECT_EQ(nullptr, vaskd_group_rep_port_lookup(VASKD_PROTO_IGMP, gp, a4("192.168.1.20").data(), 1));
  // The lookup without a port finds the host wherever it is, so it must now return the port 3
  // reporter; the lookups with port 1 above must find nothing.
  EXPECT_EQ(moved, vaskd_group_rep_lookup(VASKD_PROTO_IGMP, g1, a4("192.168.1.20").data()));
  EXPECT_NE(nullptr, vaskd_group_rep_port_lookup(VASKD_PROTO_IGMP, g2, a4("192.168.1.30").data(), 1));

  // One purge message: bridge name, old port at 16, the host at 20 of 24 bytes.
  std::vector<uint8_t> m = kernelReceive();
  // 20 header bytes plus 24 of payload. The message type is at offset 16 and the payload length at
  // 18, so the payload starts at 20.
  ASSERT_EQ(44u, m.size());
  uint16_t type, plen;
  memcpy(&type, &m[16], 2);
  memcpy(&plen, &m[18], 2);
  EXPECT_EQ(12, type);
  EXPECT_EQ(24, plen);
  std::vector<uint8_t> payload(m.begin() + 20, m.end());
  std::vector<uint8_t> expect(24, 0);
  memcpy(expect.data(), "br0", 3);
  expect[16] = 1;
  memcpy(&expect[20], a4("192.168.1.20").data(), 4);
  EXPECT_EQ(expect, payload);
  // Two groups were cleaned but the host is purged once per interface, so a second message within
  // the short wait would be an error.
  EXPECT_TRUE(kernelReceive(50).empty());
}

// The MLD form differs from the IGMP one in its type and in the longer address: 16 bytes of name,
// 4 of port and 16 of address make 36, and 56 with the header.
TEST_F(TreeTest, MldPurgeMessage)
{
  openChannel();
  vaskd_old_port_info note;
  memset(&note, 0, sizeof(note));
  // The note is filled in by hand and br0 has no MLD group at all, so the message goes out even
  // when the tree holds nothing to remove.
  note.found = 1;
  note.old_port = 5;
  note.ifp = br;
  memcpy(note.addr, a6("fe80::20").data(), 16);
  vaskd_wipe_reporter_for_old_port(VASKD_PROTO_MLD, &note);
  std::vector<uint8_t> m = kernelReceive();
  ASSERT_EQ(56u, m.size());
  uint16_t type, plen;
  memcpy(&type, &m[16], 2);
  memcpy(&plen, &m[18], 2);
  EXPECT_EQ(13, type);
  EXPECT_EQ(36, plen);
  EXPECT_EQ(5, m[20 + 16]);
  // The address begins 20 bytes into the payload, after name and port, which is offset 40 of the
  // whole message.
  EXPECT_EQ(0, memcmp(&m[40], a6("fe80::20").data(), 16));
}

TEST_F(TreeTest, GarbageCollectionAndTheFourSecondDeletion)
{
  // An upstream VIF, so that the forwarding-cache updates of removed sources can be seen.
  vaskd_interface_obj *up = addInterface("ppp0", 9, VASKD_DIR_UPSTREAM, VASKD_MODE_ROUTED, 0, "10.9.0.1");
  // The VIF numbers are set by hand because no refresh runs here. They differ so that the parent
  // checked below can only be the upstream one.
  up->vif_index = 1;
  br->vif_index = 0;
  vaskd_group_obj *gp = group("239.3.3.3");
  vaskd_rep_obj *rep = reporter(gp, "192.168.1.40", 2);
  join(gp, rep, "10.0.0.7", VASKD_FILTER_INCLUDE);
  vaskd_src_obj *src = gp->in_srcs;
  // Removing the last reporter leaves the source.
  vaskd_rep_cleanup(VASKD_PROTO_IGMP, gp, rep);
  EXPECT_EQ(src, gp->in_srcs);
  EXPECT_EQ(0, vaskd_src_rep_count(VASKD_PROTO_IGMP, src));
  // Drops the routing calls recorded so far, so that the single entry expected below comes from
  // the collection alone.
  mrt().clear();
  vaskd_update_group_src_reporters(VASKD_PROTO_IGMP, gp);
  EXPECT_EQ(nullptr, gp->in_srcs);
  // The source's entry was recomputed without it: nobody wants it, so it is deleted.
  ASSERT_EQ(1u, mrt().size());
  EXPECT_EQ(MRT_DEL_MFC, mrt()[0].name);
  mfcctl mc;
  memcpy(&mc, mrt()[0].val.data(), sizeof(mc));
  EXPECT_EQ(0, memcmp(&mc.mfcc_origin, a4("10.0.0.7").data(), 4));
  EXPECT_EQ(1, mc.mfcc_parent);

  ASSERT_TRUE(orvTmr_isEventPresent(tmrHandle, vaskd_igmp_timer_group, gp));
  // The deletion is due 4000 ms after the collection: at 3999 the group must still be found, and
  // one millisecond later it must be gone. Advancing the clock is not enough, runTimers has to
  // fire what is due.
  advance(3999);
  runTimers();
  EXPECT_EQ(gp, vaskd_interface_group_lookup(VASKD_PROTO_IGMP, br, a4("239.3.3.3").data()));
  advance(1);
  runTimers();
  EXPECT_EQ(nullptr, vaskd_interface_group_lookup(VASKD_PROTO_IGMP, br, a4("239.3.3.3").data()));
  EXPECT_EQ(0u, count(IGMP_GRP_OBJ));
  EXPECT_EQ(0u, count(IGMP_SRC_OBJ));

  // A group an IGMPv1 host holds gets no deletion timer: its reporters' timers end it.
  vaskd_group_obj *v1 = group("239.3.3.4");
  v1->v1_host_present = 1;
  vaskd_update_group_src_reporters(VASKD_PROTO_IGMP, v1);
  EXPECT_FALSE(orvTmr_isEventPresent(tmrHandle, vaskd_igmp_timer_group, v1));
  // An emptied MLD group always gets it.
  vaskd_group_obj *m = vaskd_interface_group_add(VASKD_PROTO_MLD, br, a6("ff0e::9").data());
  // The same flag that held back the timer of the IGMP group is set here to show that it has no
  // effect on an MLD one.
  m->v1_host_present = 1;
  vaskd_update_group_src_reporters(VASKD_PROTO_MLD, m);
  EXPECT_TRUE(orvTmr_isEventPresent(tmrHandle, vaskd_mld_timer_group, m));
}

TEST_F(TreeTest, ReporterTimeoutEndsTheGroupWithItsLastReporter)
{
  vaskd_group_obj *gp = group("239.4.4.4");
  vaskd_rep_obj *a = reporter(gp, "192.168.1.50", 1), *b = reporter(gp, "192.168.1.51", 2);
  join(gp, a, "0.0.0.0", VASKD_FILTER_EXCLUDE);
  join(gp, b, "0.0.0.0", VASKD_FILTER_EXCLUDE);
  // Reporter a is armed at 0 s and b at 100 s, each for 260 s. At 100 s the larger remainder is
  // b's 260; at 260 s a expires and b has 100 left; at 360 s b expires and takes the group with
  // it, without the four second wait.
  vaskd_igmp_update_rep_timer(a);
  advance(100000);
  vaskd_igmp_update_rep_timer(b);
  EXPECT_EQ(260u, vaskd_get_largest_timeout_secs(gp, vaskd_igmp_timer_reporter));
  advance(160000);
  runTimers();
  EXPECT_EQ(1, vaskd_rep_count(gp));
  EXPECT_EQ(100u, vaskd_get_largest_timeout_secs(gp, vaskd_igmp_timer_reporter));
  advance(100000);
  runTimers();
  EXPECT_EQ(nullptr, vaskd_interface_group_lookup(VASKD_PROTO_IGMP, br, a4("239.4.4.4").data()));
  // The range runs over the address kind and the IGMP kinds, relying on the order of the
  // enumeration. The interface kind lies before it and is left out because br0 still exists.
  for (int k = IPV4_ADDR_OBJ; k <= IGMP_REP_SRC_OBJ; k++)
    EXPECT_EQ(0u, count(k)) << vaskd_malloced_obj_names[k];
}

TEST_F(TreeTest, AllocationCountersAndTheirReport)
{
  vaskd_group_obj *gp = group("239.5.5.5");
  join(gp, reporter(gp, "192.168.1.60", 1), "10.0.0.1", VASKD_FILTER_INCLUDE);
  testing::internal::CaptureStdout();
  vaskd_display_mem_usage();
  // The three IPv4 addresses belong to the group, the reporter and the source, one each. The text
  // is compared whole, so a new object kind or a change in the padding has to be entered here.
  EXPECT_EQ("\nVASKD Object Memory Usage\n"
            "          IF_OBJ = 0\n   INTERFACE_OBJ = 1\n   IPV4_ADDR_OBJ = 3\n   IPV6_ADDR_OBJ = 0\n"
            "    IGMP_GRP_OBJ = 1\n    IGMP_REP_OBJ = 1\n    IGMP_SRC_OBJ = 1\nIGMP_SRC_REP_OBJ = 1\n"
            "IGMP_REP_SRC_OBJ = 1\n     MLD_GRP_OBJ = 0\n     MLD_REP_OBJ = 0\n     MLD_SRC_OBJ = 0\n"
            " MLD_SRC_REP_OBJ = 0\n MLD_REP_SRC_OBJ = 0\n   SCH_QUERY_OBJ = 0\n",
            testing::internal::GetCapturedStdout());
  // A second reporter on the same source, an MLD group, then everything destroyed again.
  join(gp, reporter(gp, "192.168.1.61", 2), "10.0.0.1", VASKD_FILTER_INCLUDE);
  // The second reporter brings one address of its own. The source was already there, so it gains a
  // link but no second address.
  EXPECT_EQ(4u, count(IPV4_ADDR_OBJ));
  EXPECT_EQ(2u, count(IGMP_SRC_REP_OBJ));
  vaskd_group_obj *m = vaskd_interface_group_add(VASKD_PROTO_MLD, br, a6("ff0e::5").data());
  vaskd_rep_obj *mr = vaskd_group_rep_add(VASKD_PROTO_MLD, m, a6("fe80::1").data(), 1, nullptr);
  vaskd_src_obj *ms = vaskd_group_src_add(VASKD_PROTO_MLD, m, a6("2001:db8::1").data(), VASKD_FILTER_EXCLUDE);
  vaskd_group_src_rep_add(VASKD_PROTO_MLD, ms, mr);
  vaskd_group_rep_src_add(VASKD_PROTO_MLD, mr, ms);
  EXPECT_EQ(3u, count(IPV6_ADDR_OBJ));
  EXPECT_EQ(1u, count(MLD_REP_SRC_OBJ));
  // Destroying a group must release everything below it: reporters, sources, the links in both
  // directions and their addresses. The pointers taken from it are invalid afterwards.
  vaskd_group_destroy(VASKD_PROTO_IGMP, gp);
  vaskd_group_destroy(VASKD_PROTO_MLD, m);
  for (int k = IPV4_ADDR_OBJ; k < VASKD_OBJ_KINDS; k++)
    EXPECT_EQ(0u, count(k)) << vaskd_malloced_obj_names[k];
  EXPECT_EQ(1u, count(INTERFACE_OBJ));
}

// Beyond the 64 sources a reporter holds inline: links past it, and a freed source's place taken
// by a new one that no reporter asked for.
TEST_F(TreeTest, ManySourcesAndAFreedSourcesPlaceReused)
{
  router.igmp_config.max_sources = 150;
  vaskd_group_obj *gp = group("239.9.9.9");
  vaskd_rep_obj *a = reporter(gp, "192.168.1.80", 1), *b = reporter(gp, "192.168.1.81", 2);
  char s[32];
  for (int i = 0; i < 150; i++) {
    snprintf(s, sizeof(s), "10.1.%d.%d", i / 100, i % 100 + 1);
    // Even indexes go to a and odd ones to b, 75 sources each.
    ASSERT_NE(nullptr, join(gp, i % 2 ? b : a, s, VASKD_FILTER_INCLUDE)) << s;
  }
  join(gp, b, "10.1.1.41", VASKD_FILTER_INCLUDE);  // the 141st source: a holds it already
  // The extra join adds a link but no source, which is why it works at the limit: b goes from 75
  // to 76, and the links number 75 + 76 = 151.
  EXPECT_EQ(75, vaskd_rep_src_count(VASKD_PROTO_IGMP, a));
  EXPECT_EQ(76, vaskd_rep_src_count(VASKD_PROTO_IGMP, b));
  EXPECT_EQ(151u, count(IGMP_SRC_REP_OBJ));
  vaskd_src_obj *s140 = vaskd_group_src_lookup(VASKD_PROTO_IGMP, gp, a4("10.1.1.41").data(), VASKD_FILTER_INCLUDE);
  ASSERT_NE(nullptr, s140);
  EXPECT_EQ(2, vaskd_src_rep_count(VASKD_PROTO_IGMP, s140));

  // b gives up two sources, one held inline and one beyond: they go with the garbage collection.
  vaskd_src_obj *s2 = vaskd_group_src_lookup(VASKD_PROTO_IGMP, gp, a4("10.1.0.2").data(), VASKD_FILTER_INCLUDE);
  vaskd_src_obj *s142 = vaskd_group_src_lookup(VASKD_PROTO_IGMP, gp, a4("10.1.1.42").data(), VASKD_FILTER_INCLUDE);
  ASSERT_NE(nullptr, s2);
  ASSERT_NE(nullptr, s142);
  // One pair is cut starting from the source and the other starting from the reporter. The lookup
  // after them shows that the call from the reporter's side clears the source's side as well.
  vaskd_src_rep_cleanup(VASKD_PROTO_IGMP, s2, b);
  vaskd_rep_src_cleanup(VASKD_PROTO_IGMP, b, s142);
  EXPECT_EQ(0, vaskd_group_src_rep_lookup(VASKD_PROTO_IGMP, s142, b));
  vaskd_update_group_src_reporters(VASKD_PROTO_IGMP, gp);
  EXPECT_EQ(148, vaskd_grp_src_count(gp));
  EXPECT_EQ(74, vaskd_rep_src_count(VASKD_PROTO_IGMP, b));
  // A source removed while both still hold it.
  vaskd_src_cleanup(VASKD_PROTO_IGMP, gp, s140, VASKD_FILTER_INCLUDE);
  // Removing a source takes it from each reporter that held it: a drops from 75 to 74, b from 74
  // to 73, and the links left are 74 + 73 = 147. From here s140 must not be used.
  EXPECT_EQ(74, vaskd_rep_src_count(VASKD_PROTO_IGMP, a));
  EXPECT_EQ(73, vaskd_rep_src_count(VASKD_PROTO_IGMP, b));
  EXPECT_EQ(147u, count(IGMP_REP_SRC_OBJ));

  // New sources in the freed places belong to nobody until a reporter asks for them.
  vaskd_src_obj *n1 = vaskd_group_src_add(VASKD_PROTO_IGMP, gp, a4("10.2.0.1").data(), VASKD_FILTER_EXCLUDE);
  vaskd_src_obj *n2 = vaskd_group_src_add(VASKD_PROTO_IGMP, gp, a4("10.2.0.2").data(), VASKD_FILTER_INCLUDE);
  vaskd_src_obj *n3 = vaskd_group_src_add(VASKD_PROTO_IGMP, gp, a4("10.2.0.3").data(), VASKD_FILTER_INCLUDE);
  ASSERT_NE(nullptr, n1);
  ASSERT_NE(nullptr, n2);
  ASSERT_NE(nullptr, n3);
  EXPECT_EQ(nullptr, vaskd_group_src_add(VASKD_PROTO_IGMP, gp, a4("10.2.0.4").data(), VASKD_FILTER_INCLUDE));
  // A link left over from the earlier holder of a place would show here as a reporter the new
  // source never had.
  for (vaskd_src_obj *n : {n1, n2, n3})
    EXPECT_EQ(0, vaskd_src_rep_count(VASKD_PROTO_IGMP, n));
  EXPECT_EQ(73, vaskd_rep_src_count(VASKD_PROTO_IGMP, b));
  EXPECT_EQ(1, vaskd_group_src_rep_add(VASKD_PROTO_IGMP, n2, a));
  EXPECT_EQ(1, vaskd_src_rep_count(VASKD_PROTO_IGMP, n2));

  // A reporter of another group cannot hold this group's source.
  vaskd_group_obj *other = group("239.9.9.10");
  vaskd_rep_obj *c = reporter(other, "192.168.1.82", 3);
  // The call returns 0 and must leave no trace on the source either, hence the count after it.
  EXPECT_EQ(0, vaskd_group_rep_src_add(VASKD_PROTO_IGMP, c, n1));
  EXPECT_EQ(0, vaskd_src_rep_count(VASKD_PROTO_IGMP, n1));

  vaskd_group_destroy(VASKD_PROTO_IGMP, gp);
  vaskd_group_destroy(VASKD_PROTO_IGMP, other);
  for (int k = IPV4_ADDR_OBJ; k <= IGMP_REP_SRC_OBJ; k++)
    EXPECT_EQ(0u, count(k)) << vaskd_malloced_obj_names[k];
}

TEST_F(TreeTest, TreeReportNewestFirst)
{
  br->proto_flags = VASKD_IGMP_SNOOPING_ENABLE | VASKD_IPV4_MCAST_ENABLE;
  // Added after br0 and yet printed before it: the report follows the lists, whose newest entry
  // stands at the head. Groups, sources and reporters obey the same order.
  addInterface("ppp0", 9, VASKD_DIR_UPSTREAM, VASKD_MODE_ROUTED, VASKD_IGMP_PROXY_ENABLE, "10.9.0.1");
  vaskd_group_obj *gp = group("239.6.6.6");
  vaskd_rep_obj *r1 = reporter(gp, "192.168.1.70", 1);
  join(gp, r1, "10.0.0.1", VASKD_FILTER_INCLUDE);
  vaskd_rep_obj *r2 = reporter(gp, "192.168.1.71", 2);
  join(gp, r2, "10.0.0.1", VASKD_FILTER_INCLUDE);
  join(gp, r2, "10.0.0.2", VASKD_FILTER_INCLUDE);
  vaskd_igmp_update_rep_timer(r2);
  vaskd_igmp_update_source_timer(gp->in_srcs);
  // Leaves 258.5 of the 260 seconds, which the report cuts to 258.
  advance(1500);
  vaskd_group_obj *m = vaskd_interface_group_add(VASKD_PROTO_MLD, br, a6("ff0e::1234").data());
  vaskd_rep_obj *mr = vaskd_group_rep_add(VASKD_PROTO_MLD, m, a6("fe80::1").data(), 4, nullptr);
  mr->version = 131;
  vaskd_src_obj *any = vaskd_group_src_add(VASKD_PROTO_MLD, m, a6("::").data(), VASKD_FILTER_EXCLUDE);
  vaskd_group_src_rep_add(VASKD_PROTO_MLD, any, mr);
  vaskd_group_rep_src_add(VASKD_PROTO_MLD, mr, any);
  // Versions are printed in decimal: 0x16 appears as 22 and 0x22 as 34.
  r1->version = 0x16;
  r2->version = 0x22;
  testing::internal::CaptureStdout();
  vaskd_dump_obj_tree();
  std::string out = testing::internal::GetCapturedStdout();
  // The text is matched byte for byte, line breaks included. The IGMP group with include sources
  // reads SSM, the MLD group with only the any-source exclude entry reads ASM.
  EXPECT_EQ("\nVASKD Object Tree Info\n"
            "Interface: ppp0, Index: 9, Mode Routed, Dir: Upstream, Proto: VASKD_IGMP_PROXY_ENABLE \n\n\n"
            "Interface: br0, Index: 3, Mode RoutedBridged, Dir: Downstream, Proto: VASKD_IGMP_SNOOPING_ENABLE "
            "VASKD_IPV4_MCAST_ENABLE \n"
            "   Group 239.6.6.6, Filter Type EXCLUDE, Version 34, Timeout 258 Type SSM\n"
            "                   v2HostPresent 0 v1HostPresent 0\n"
            "      INLCUDE Sources"
            "      Src 10.0.0.2, Filter Type INCLUDE, Timeout 258\n"
            "      Src-Reporter 192.168.1.71\n"
            "      Src 10.0.0.1, Filter Type INCLUDE, Timeout 0\n"
            "      Src-Reporter 192.168.1.71\n"
            "      Src-Reporter 192.168.1.70\n"
            "      EXCLUDE Sources"
            "         Group Reporters/Members"
            "         Reporter 192.168.1.71 Version 34 Port Number 2 Timeout 258 sec\n"
            "         Rep-Sources 10.0.0.2\n"
            "         Rep-Sources 10.0.0.1\n"
            "         Reporter 192.168.1.70 Version 22 Port Number 1 Timeout 0 sec\n"
            "         Rep-Sources 10.0.0.1\n"
            "\n\n"
            "   MLD Group \n\tff0e:0000:0000:0000:0000:0000:0000:1234\n"
            "   Filter Type EXCLUDE, Version 2, Timeout 0 Type ASM\n"
            "                   v1HostPresent 0\n"
            "      INLCUDE Sources"
            "      EXCLUDE Sources"
            "      Src \n\t0000:0000:0000:0000:0000:0000:0000:0000\n"
            "      Filter Type EXCLUDE, Timeout 0\n"
            "      Src-Reporter \n\tfe80:0000:0000:0000:0000:0000:0000:0001\n"
            "         Group Reporters/Members"
            "         Reporter \n\tfe80:0000:0000:0000:0000:0000:0000:0001\n"
            "         Version 131 Port Number 4 Timeout 0 sec\n"
            "         Rep-Sources \n\t0000:0000:0000:0000:0000:0000:0000:0000\n"
            "\n\n"
            "\n\n",
            out);
}

TEST_F(TreeTest, NullObjectsAreRefusedWithTheAssertion)
{
  vaskd_group_obj *gp = group("239.7.7.7");
  // Pairs a call with the condition text and the function name its assertion must print. Renaming
  // a checked parameter or a function in the tree code therefore changes what is expected here.
  struct Case {
    const char *cond, *op;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"gp != NULL", "vaskd_group_rep_add",
       [] { EXPECT_EQ(nullptr, vaskd_group_rep_add(0, nullptr, "abcd", 1, nullptr)); }},
      {"ifp != NULL", "vaskd_interface_group_add",
       [] { EXPECT_EQ(nullptr, vaskd_interface_group_add(0, nullptr, "abcd")); }},
      {"rep != NULL", "vaskd_rep_cleanup", [&] { vaskd_rep_cleanup(0, gp, nullptr); }},
      {"src != NULL", "vaskd_src_rep_count", [] { EXPECT_EQ(0, vaskd_src_rep_count(0, nullptr)); }},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    c.call();
    std::string err = testing::internal::GetCapturedStderr();
    // The message must open the output, hence position 0. The line number after the file name is
    // not compared, so the tree code can shift without breaking this test.
    EXPECT_EQ(0u, err.find(std::string(" VASKD assert (") + c.cond + ") at tree.cpp:")) << err;
    EXPECT_NE(std::string::npos, err.find(std::string(" ") + c.op + "()\n")) << err;
  }
  // The refused cleanup was given a real group with a null reporter, and that group must have
  // survived it.
  EXPECT_EQ(gp, vaskd_interface_group_lookup(VASKD_PROTO_IGMP, br, a4("239.7.7.7").data()));
  // A null group to destroy is a debug line, not an assertion.
  testing::internal::CaptureStderr();
  vaskd_group_destroy(0, nullptr);
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Group not specified\n"));
}

TEST_F(TreeTest, GroupFoundAnywhereTellsSsmFromAsm)
{
  // Added after br0, so it is the one the search reaches first.
  vaskd_interface_obj *br1 = addInterface("br1", 4, VASKD_DIR_DOWNSTREAM, VASKD_MODE_ROUTED);
  // Starts at a value that is neither 0 nor 1, so the 0 checked further down must have been
  // written by the call.
  int inc = 7;
  EXPECT_EQ(0, vaskd_does_group_exist_anywhere(0, a4("239.8.8.8").data(), &inc));
  // A group without sources counts as not existing, so the search returns 0 although the group is
  // in the tree.
  vaskd_group_obj *empty = group("239.8.8.8", br1);
  EXPECT_EQ(0, vaskd_does_group_exist_anywhere(0, a4("239.8.8.8").data(), &inc));
  // br1 is first in the list: its group decides, although br0 holds sources.
  vaskd_group_obj *onBr0 = group("239.8.8.8");
  join(onBr0, reporter(onBr0, "192.168.1.2", 1), "10.0.0.1", VASKD_FILTER_INCLUDE);
  EXPECT_EQ(0, vaskd_does_group_exist_anywhere(0, a4("239.8.8.8").data(), &inc));
  join(empty, reporter(empty, "192.168.2.2", 1), "0.0.0.0", VASKD_FILTER_EXCLUDE);
  EXPECT_EQ(1, vaskd_does_group_exist_anywhere(0, a4("239.8.8.8").data(), &inc));
  EXPECT_EQ(0, inc);
  // Reuses the only reporter of the group. One include source is enough to turn the answer to 1,
  // even with the any-source exclude entry still present.
  join(empty, empty->reporters, "10.0.0.2", VASKD_FILTER_INCLUDE);
  EXPECT_EQ(1, vaskd_does_group_exist_anywhere(0, a4("239.8.8.8").data(), &inc));
  EXPECT_EQ(1, inc);
  EXPECT_EQ(0, vaskd_does_group_exist_anywhere(0, nullptr, &inc));
}

}  // namespace
