// The frame classifier and the message built from a frame: what passes, what does not, and
// that nothing is read beyond the frame or written beyond the room given.
#include "frame.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <tuple>
#include <vector>

using namespace snoopd;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds an untagged frame of 14 + payload bytes, or 18 + payload with a tag. Nothing is padded to
// a minimum size, so a test that wants link padding has to add it.
Bytes ethernet(uint16_t type, const Bytes &payload, bool tagged = false)
{
  Bytes f = {0x01, 0x00, 0x5e, 0x01, 0x01, 0x02, 0x02, 0, 0, 0, 0, 0x11};
  if (tagged) {
    // The tag goes in before the type is appended, so the bytes read 0x8100, 0x000a, then the real
    // type. That is VLAN 10 with priority 0.
    f.insert(f.end(), {0x81, 0x00, 0x00, 0x0a});
  }
  f.push_back((uint8_t)(type >> 8));
  f.push_back((uint8_t)type);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// IPv4 with the Router Alert option, then an IGMPv2 report.
Bytes igmp(uint8_t proto = 2, uint16_t fragment = 0x4000)
{
  // 0x46 gives a header of 6 * 4 = 24 bytes, and with the 8-byte report the total length is 32.
  // The default fragment word 0x4000 is only "don't fragment", which the classifier's 0x3FFF mask
  // ignores. Checksums stay zero because classifyFrame does not verify them.
  Bytes ip = {0x46,
              0xc0,
              0,
              32,
              0,
              0,
              (uint8_t)(fragment >> 8),
              (uint8_t)fragment,
              1,
              proto,
              0,
              0,
              192,
              168,
              1,
              11,
              239,
              1,
              1,
              2,
              0x94,
              0x04,
              0,
              0,
              0x16,
              0,
              0,
              0,
              239,
              1,
              1,
              2};
  return ip;
}

// IPv6, a hop-by-hop header of hbhLen 8-byte units beyond the first, then ICMPv6 of the type.
Bytes mld(uint8_t type, uint8_t next = 0, uint8_t hbhLen = 0)
{
  // With hbhLen 0 this is the 8-byte header the classifier accepts, and the packet is 40 + 8 + 24
  // = 72 bytes. With hbhLen 1 it is 16 bytes, which must be refused.
  size_t hbh = 8 + (size_t)hbhLen * 8;
  uint16_t payload = (uint16_t)(hbh + 24);
  Bytes ip(40, 0);
  ip[0] = 0x60;
  ip[4] = (uint8_t)(payload >> 8);
  ip[5] = (uint8_t)payload;
  // Passing 58 here claims that ICMPv6 follows directly. The hop-by-hop bytes are still appended,
  // so the refusal comes from this field and not from a short packet.
  ip[6] = next;
  ip[7] = 1;
  Bytes h(hbh, 0);
  h[0] = 58;
  h[1] = hbhLen;
  ip.insert(ip.end(), h.begin(), h.end());
  Bytes icmp(24, 0);
  icmp[0] = type;
  ip.insert(ip.end(), icmp.begin(), icmp.end());
  return ip;
}

// One row of the classifier table. type and ipLen are compared only when passes is true, so
// rejected rows leave them 0.
struct Case {
  const char *name;
  Bytes frame;
  bool passes;
  uint16_t type;
  size_t ipLen;
};

TEST(FrameTest, ClassifiesWholeIgmpAndMldPacketsOnly)
{
  Bytes padded = ethernet(0x0800, igmp());
  padded.resize(60 + 4, 0xAA);  // the link's padding is not part of the packet
  Bytes cutIp = ethernet(0x0800, igmp());
  // One byte less leaves 31 bytes where the IPv4 total length says 32.
  cutIp.resize(cutIp.size() - 1);
  Bytes cutIpv6 = ethernet(0x86DD, mld(143));
  // 45 bytes hold the whole IPv6 header but end inside the hop-by-hop header. The length check
  // must refuse the packet before the MLD type at offset 48 is read.
  cutIpv6.resize(14 + 45);
  Bytes badIhl = ethernet(0x0800, igmp());
  // Byte 14 is the first IP byte of an untagged frame. 0x44 means a header of 4 * 4 = 16 bytes,
  // under the minimum of 20.
  badIhl[14] = 0x44;
  Bytes longIhl = ethernet(0x0800, igmp());
  longIhl[14] = 0x4F;  // 60-byte header beyond the total length
  // The fragment rows set one field each: 0x2000 is "more fragments" at offset 0, 0x0001 is a
  // nonzero offset. The last two rows probe the Ethernet bounds: 13 bytes is one short of a
  // header, and 16 bytes hold a tag but not the type after it, which needs 18.
  const Case cases[] = {
      {"IGMP", ethernet(0x0800, igmp()), true, kMsgIgmpPkt, 32},
      {"IGMP with padding", padded, true, kMsgIgmpPkt, 32},
      {"IGMP tagged in the frame", ethernet(0x0800, igmp(), true), true, kMsgIgmpPkt, 32},
      {"UDP", ethernet(0x0800, igmp(17)), false, 0, 0},
      {"first fragment", ethernet(0x0800, igmp(2, 0x2000)), false, 0, 0},
      {"later fragment", ethernet(0x0800, igmp(2, 0x0001)), false, 0, 0},
      {"IPv4 cut short", cutIp, false, 0, 0},
      {"IPv4 header under 20 bytes", badIhl, false, 0, 0},
      {"IPv4 header beyond its packet", longIhl, false, 0, 0},
      {"MLD query", ethernet(0x86DD, mld(130)), true, kMsgMldPkt, 72},
      {"MLDv1 report", ethernet(0x86DD, mld(131)), true, kMsgMldPkt, 72},
      {"MLDv1 done", ethernet(0x86DD, mld(132)), true, kMsgMldPkt, 72},
      {"MLDv2 report", ethernet(0x86DD, mld(143)), true, kMsgMldPkt, 72},
      {"neighbour solicitation", ethernet(0x86DD, mld(135)), false, 0, 0},
      {"ICMPv6 without hop-by-hop", ethernet(0x86DD, mld(143, 58)), false, 0, 0},
      {"hop-by-hop of 16 bytes", ethernet(0x86DD, mld(143, 0, 1)), false, 0, 0},
      {"IPv6 cut short", cutIpv6, false, 0, 0},
      {"ARP", ethernet(0x0806, Bytes(28, 0)), false, 0, 0},
      {"runt", Bytes(13, 0), false, 0, 0},
      {"tag and nothing more", Bytes{1, 0, 0x5e, 1, 1, 2, 2, 0, 0, 0, 0, 0x11, 0x81, 0, 0, 1}, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    // classifyFrame writes f only when it returns true. The assertion and the skip below keep the
    // uninitialised f of a refused frame from being read.
    ASSERT_EQ(c.passes, classifyFrame(c.frame.data(), c.frame.size(), 0, &f));
    if (!c.passes)
      continue;
    EXPECT_EQ(c.type, f.type);
    EXPECT_EQ(c.ipLen, f.ipLen);
    EXPECT_EQ(0, memcmp(c.frame.data(), f.macs, 12));
  }
}

TEST(FrameTest, VlanComesFromTheKernelOrTheFrame)
{
  Frame f;
  Bytes tagged = ethernet(0x0800, igmp(), true);
  // The kernel's VLAN is given as 0, so the id has to come from the tag's 0x000a.
  ASSERT_TRUE(classifyFrame(tagged.data(), tagged.size(), 0, &f));
  EXPECT_EQ(10, f.vid);
  Bytes plain = ethernet(0x0800, igmp());
  ASSERT_TRUE(classifyFrame(plain.data(), plain.size(), 0x2007, &f));  // priority bits dropped
  EXPECT_EQ(7, f.vid);
}

TEST(FrameTest, MessageCarriesThePacketInformationAndFitsVaskdsBuffer)
{
  Bytes frame = ethernet(0x0800, igmp());
  Frame f;
  // f.ip points into frame's storage, so frame must stay alive and unresized while f is used.
  ASSERT_TRUE(classifyFrame(frame.data(), frame.size(), 3, &f));
  PortIdentity port{};
  // Names of the full 15 characters keep their terminator.
  snprintf(port.bridge, sizeof(port.bridge), "bridge-name-15c");
  snprintf(port.port, sizeof(port.port), "eth1");
  port.portNo = 2;
  port.bridgeIfindex = 7;
  port.portIfindex = 9;
  uint8_t out[kMaxMessage];
  size_t n = buildMessage(port, f, 4242, out, sizeof(out));
  // 116 is already a multiple of 4, so this case adds no padding.
  ASSERT_EQ(20u + 64 + 32, n);
  uint32_t u32;
  uint16_t u16;
  memcpy(&u32, out, 4);
  EXPECT_EQ(n, u32);
  memcpy(&u16, out + 4, 2);
  EXPECT_EQ(5, u16);
  memcpy(&u32, out + 8, 4);
  EXPECT_EQ(1u, u32);
  memcpy(&u32, out + 12, 4);
  EXPECT_EQ(4242u, u32);
  memcpy(&u16, out + 16, 2);
  EXPECT_EQ(2, u16);
  memcpy(&u16, out + 18, 2);
  // The payload length in the channel header covers the packet information only, while the message
  // length at offset 0 covers the packet too.
  EXPECT_EQ(64, u16);
  const uint8_t *info = out + 20;
  EXPECT_STREQ("bridge-name-15c", (const char *)info);
  EXPECT_STREQ("eth1", (const char *)info + 16);
  // Port number, bridge ifindex and packet length lie side by side at offsets 32, 36 and 40, so
  // one copy fetches all three.
  uint32_t fields[3];
  memcpy(fields, info + 32, 12);
  EXPECT_EQ(2u, fields[0]);
  EXPECT_EQ(7u, fields[1]);
  EXPECT_EQ(32u, fields[2]);
  EXPECT_EQ(0, memcmp(frame.data(), info + 44, 12));
  memcpy(&u16, info + 56, 2);
  EXPECT_EQ(3, u16);
  memcpy(&u32, info + 60, 4);
  EXPECT_EQ(9u, u32);
  EXPECT_EQ(0, memcmp(f.ip, out + 84, 32));
  // Not enough room: nothing is written.
  EXPECT_EQ(0u, buildMessage(port, f, 1, out, n - 1));
  // A packet vaskd could not receive whole is not sent.
  Frame big = f;
  big.ipLen = kMaxPacket + 1;
  // buildMessage copies ipLen bytes from ip, so the largest accepted packet needs real storage
  // behind it.
  Bytes room(kMaxPacket + 200, 0);
  big.ip = room.data();
  EXPECT_EQ(0u, buildMessage(port, big, 1, out, sizeof(out)));
  // kMaxPacket is 2064 - 20 - 64 = 1980, so this message fills the buffer exactly, and one byte
  // more was refused above.
  big.ipLen = kMaxPacket;
  EXPECT_EQ(kMaxMessage, buildMessage(port, big, 1, out, sizeof(out)));
}

// An MLD frame's IPv6 packet: header, one hop-by-hop header, the ICMPv6 message.
Frame mldFrame(Bytes *keep, const Bytes &icmp)
{
  // The 48 zero bytes are the IPv6 header and one hop-by-hop header. Zero at offset 6 already
  // means hop-by-hop comes next, and zero at offset 41 means it is 8 bytes long. The frame is
  // stored in keep because the returned Frame points into it: keep must outlive the result and
  // stay unchanged.
  Bytes ip(48, 0);
  ip[0] = 0x60;
  ip[4] = (uint8_t)((8 + icmp.size()) >> 8);
  ip[5] = (uint8_t)(8 + icmp.size());
  ip[40] = 58;
  ip.insert(ip.end(), icmp.begin(), icmp.end());
  *keep = ethernet(0x86DD, ip);
  // Zeroed because a failed EXPECT does not leave the function. The null ip then makes
  // linkLocalChanges return 0.
  Frame f{};
  EXPECT_TRUE(classifyFrame(keep->data(), keep->size(), 0, &f));
  return f;
}

Bytes group(const char *text)
{
  Bytes g(16, 0);
  inet_pton(AF_INET6, text, g.data());
  return g;
}

// An MLDv1 message: 8 fixed bytes, then the group at offset 8, 24 bytes in all.
Bytes v1(uint8_t type, const char *g)
{
  Bytes m = {type, 0, 0, 0, 0, 0, 0, 0};
  Bytes a = group(g);
  m.insert(m.end(), a.begin(), a.end());
  return m;
}

// records: (type, group, sources)
Bytes v2(std::initializer_list<std::tuple<uint8_t, const char *, int>> records, uint16_t claimed = 0)
{
  Bytes m = {143, 0, 0, 0, 0, 0, 0, 0};
  // A nonzero claimed count replaces the true one, to describe more records than the message
  // holds.
  uint16_t n = claimed ? claimed : (uint16_t)records.size();
  m[6] = (uint8_t)(n >> 8);
  m[7] = (uint8_t)n;
  for (const auto &[type, g, sources] : records) {
    m.insert(m.end(), {type, 0, (uint8_t)(sources >> 8), (uint8_t)sources});
    Bytes a = group(g);
    m.insert(m.end(), a.begin(), a.end());
    // The source addresses are filler: linkLocalChanges uses their count to step over them and
    // does not read their values.
    m.insert(m.end(), (size_t)sources * 16, 0x20);
  }
  return m;
}

TEST(FrameTest, LinkLocalGroupChanges)
{
  struct LinkCase {
    const char *name;
    Bytes icmp;
    std::vector<std::pair<const char *, bool>> changes;
  };
  Bytes cut = v2({{2, "ff02::1:ff00:1", 0}, {2, "ff02::1:ff00:2", 3}});
  // The second record starts at 28 and claims to end at 28 + 20 + 3 * 16 = 96, but only 80 bytes
  // are left. mldFrame computes the IPv6 length from the shortened message, so the frame still
  // classifies and the record walk has to notice the cut.
  cut.resize(cut.size() - 16);  // the second record's last source is missing
  // In the mixed v2 row the last three records give no change: type 5 without sources, type 6, and
  // a group of scope 5. With a claimed count of 300 the walk stops at offset 28, where the message
  // ends.
  const LinkCase cases[] = {
      {"v1 report", v1(131, "ff02::1:ff00:1"), {{"ff02::1:ff00:1", true}}},
      {"v1 done", v1(132, "ff02::fb"), {{"ff02::fb", false}}},
      {"v1 report of a wider scope", v1(131, "ff0e::1"), {}},
      {"all-nodes", v1(131, "ff02::1"), {}},
      {"query", v1(130, "ff02::1:ff00:1"), {}},
      {"v2 records",
       v2({{2, "ff02::1:ff00:1", 0},
           {4, "ff02::2:1", 0},
           {3, "ff02::fb", 0},
           {1, "ff02::3", 0},
           {5, "ff02::4", 1},
           {5, "ff02::5", 0},
           {6, "ff02::6", 1},
           {2, "ff05::2", 0}}),
       {{"ff02::1:ff00:1", true}, {"ff02::2:1", true}, {"ff02::fb", false}, {"ff02::3", false}, {"ff02::4", true}}},
      {"record count beyond the packet", v2({{2, "ff02::1:ff00:1", 0}}, 300), {{"ff02::1:ff00:1", true}}},
      {"sources beyond the packet", cut, {{"ff02::1:ff00:1", true}}},
  };
  for (const LinkCase &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes keep;
    Frame f = mldFrame(&keep, c.icmp);
    LinkLocalChange out[kMaxLinkLocalChanges];
    size_t n = linkLocalChanges(f, out, kMaxLinkLocalChanges);
    // Must be an assertion: the loop below indexes c.changes by n.
    ASSERT_EQ(c.changes.size(), n);
    for (size_t i = 0; i < n; i++) {
      EXPECT_EQ(group(c.changes[i].first), Bytes(out[i].group, out[i].group + 16));
      EXPECT_EQ(c.changes[i].second, out[i].join);
    }
  }
  // No more than the room given.
  Bytes keep;
  // ff02::1 is all-nodes and takes no room, ff02::7 fills the single entry, and ff02::8 finds none
  // left.
  Frame f = mldFrame(&keep, v2({{2, "ff02::1", 0}, {2, "ff02::7", 0}, {2, "ff02::8", 0}}));
  LinkLocalChange out[1];
  EXPECT_EQ(1u, linkLocalChanges(f, out, 1));
  // IGMP: only the groups vaskd refuses beyond 224.0.0.0/24 (SSDP's among them).
  Bytes ip4 = ethernet(0x0800, igmp());
  ASSERT_TRUE(classifyFrame(ip4.data(), ip4.size(), 0, &f));
  EXPECT_EQ(0u, linkLocalChanges(f, out, 1));
  struct Ipv4Case {
    const char *name;
    Bytes igmpMessage;
    std::vector<std::pair<Bytes, bool>> changes;
  };
  const Bytes ssdp = {239, 255, 255, 250}, other = {224, 0, 255, 135};
  // Each record is 8 bytes, without sources or auxiliary data. The count is passed separately so
  // that it can exceed the records present.
  auto v3 = [](std::vector<std::pair<uint8_t, Bytes>> records, uint16_t count) {
    Bytes m = {0x22, 0, 0, 0, 0, 0, (uint8_t)(count >> 8), (uint8_t)count};
    for (auto &[type, g] : records) {
      m.insert(m.end(), {type, 0, 0, 0});
      m.insert(m.end(), g.begin(), g.end());
    }
    return m;
  };
  const std::vector<Ipv4Case> v4cases = {
      {"v2 report", {0x16, 0, 0, 0, 239, 255, 255, 250}, {{ssdp, true}}},
      {"v1 report", {0x12, 0, 0, 0, 224, 0, 255, 135}, {{other, true}}},
      {"v2 leave", {0x17, 0, 0, 0, 239, 255, 255, 250}, {{ssdp, false}}},
      {"v2 report of a snooped group", {0x16, 0, 0, 0, 239, 1, 1, 2}, {}},
      {"v3 records", v3({{2, ssdp}, {4, {239, 1, 1, 1}}, {3, other}}, 3), {{ssdp, true}, {other, false}}},
      {"v3 record count beyond the packet", v3({{4, ssdp}}, 200), {{ssdp, true}}},
  };
  for (const Ipv4Case &c : v4cases) {
    SCOPED_TRACE(c.name);
    // A plain 20-byte header this time, where igmp() has 24, so the message offset must follow the
    // header length field.
    Bytes ip = {0x45, 0xc0, 0, 0, 0, 0, 0x40, 0, 1, 2, 0, 0, 192, 168, 1, 11, 224, 0, 0, 22};
    ip.insert(ip.end(), c.igmpMessage.begin(), c.igmpMessage.end());
    // Only the low length byte is set, which holds for packets under 256 bytes. The longest here
    // is 20 + 8 + 3 * 8 = 52.
    ip[3] = (uint8_t)ip.size();
    Bytes fr = ethernet(0x0800, ip);
    ASSERT_TRUE(classifyFrame(fr.data(), fr.size(), 0, &f));
    LinkLocalChange got[kMaxLinkLocalChanges];
    size_t n = linkLocalChanges(f, got, kMaxLinkLocalChanges);
    ASSERT_EQ(c.changes.size(), n);
    for (size_t i = 0; i < n; i++) {
      // An IPv4 group occupies only the first 4 of the 16 group bytes.
      EXPECT_EQ(c.changes[i].first, Bytes(got[i].group, got[i].group + 4));
      EXPECT_EQ(c.changes[i].second, got[i].join);
      EXPECT_EQ(0, got[i].proto);
    }
  }
}

}  // namespace
