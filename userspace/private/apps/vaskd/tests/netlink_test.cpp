// The snooping channel, with the test as the kernel's end: registration, what is read per
// pass, the checks on what arrives, and every message vaskd sends, byte for byte.
#include "vaskd_fixture.h"

#include "orv.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vaskdtest;

namespace {

// The test process holds both ends of the channel: deliver() queues a datagram and runs one
// receive pass in the same thread, so no case has to wait. br (index 3) and ppp0 (index 4) are the
// interfaces the packet cases aim at; index 99 belongs to neither. A message sent down has a
// 16-byte outer header, then a 16-bit type at offset 16, a 16-bit payload length at 18 and the
// payload from 20 on.
class NetlinkTest : public VaskdTest {
protected:
  void SetUp() override
  {
    VaskdTest::SetUp();
    openChannel();
    br = addInterface("br0", 3, VASKD_DIR_DOWNSTREAM, VASKD_MODE_ROUTED | VASKD_MODE_BRIDGED,
                      VASKD_IGMP_SNOOPING_ENABLE, "192.168.1.1");
    addInterface("ppp0", 4, VASKD_DIR_UPSTREAM, VASKD_MODE_ROUTED, 0, "10.9.0.1");
  }
  bool readable()
  {
    // With a zero timeout this asks whether a datagram is queued on vaskd's socket right now.
    pollfd p{router.netlink_sock, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  // Sends one message and lets vaskd read it; returns its log.
  std::string deliver(const std::vector<uint8_t> &m)
  {
    // The capture opens after the send, so the log holds what the pass itself wrote. gtest allows
    // one stderr capture at a time, so a caller must not have its own open here.
    kernelSend(m);
    testing::internal::CaptureStderr();
    vaskd_netlink_recv_mesg();
    return testing::internal::GetCapturedStderr();
  }
  // The raw bytes of info come first and the packet follows, but the length given to nlMessage
  // counts info alone. The packet's length travels inside info, so a case fakes a short or
  // overlong packet through the last argument of pktInfo.
  static std::vector<uint8_t> packetMessage(uint16_t type, const vaskd_pkt_info &info, const std::vector<uint8_t> &pkt)
  {
    std::vector<uint8_t> payload((const uint8_t *)&info, (const uint8_t *)&info + sizeof(info));
    payload.insert(payload.end(), pkt.begin(), pkt.end());
    return nlMessage(type, payload, sizeof(info));
  }
  // An IPv4 packet with a Router Alert option (header 24 bytes) around an IGMP message.
  static std::vector<uint8_t> ipv4(const std::vector<uint8_t> &igmp, uint8_t proto = 2)
  {
    std::vector<uint8_t> p = {0x46, 0, 0, 0, 0, 0, 0, 0, 1, proto, 0, 0, 192, 168, 1, 20, 239, 1, 1, 1, 0x94, 4, 0, 0};
    // Just the low byte of the total length is written, so the IGMP part may have at most 231
    // bytes (24 + 231 = 255). An 8-byte report gives 32.
    p[3] = (uint8_t)(24 + igmp.size());
    p.insert(p.end(), igmp.begin(), igmp.end());
    return p;
  }
  // 40 bytes of fixed header, 8 of hop-by-hop options, then the MLD message: a 24-byte MLDv1
  // report makes 72 in all. The header's payload length, bytes 4 and 5, is left zero; the cases
  // state the length in pktInfo instead.
  static std::vector<uint8_t> ipv6(const std::vector<uint8_t> &mld, uint8_t hopNext = 58)
  {
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x60;
    p[6] = 0;  // hop-by-hop
    p[7] = 1;
    std::vector<uint8_t> src = a6("fe80::20"), dst = a6("ff02::16");
    memcpy(&p[8], src.data(), 16);
    memcpy(&p[24], dst.data(), 16);
    // hopNext names what follows the options, 58 being ICMPv6. The length byte 0 means 8 bytes in
    // total; Router Alert (5, 2, 0, 0) takes four of them and an empty PadN (1, 0) fills the rest.
    std::vector<uint8_t> hbh = {hopNext, 0, 5, 2, 0, 0, 1, 0};
    p.insert(p.end(), hbh.begin(), hbh.end());
    p.insert(p.end(), mld.begin(), mld.end());
    return p;
  }
  // Reads in host byte order, as the channel's fields are written; memcpy avoids an unaligned
  // load. There is no bounds check, so assert the size of m first.
  static uint16_t u16at(const std::vector<uint8_t> &m, size_t off)
  {
    uint16_t v;
    memcpy(&v, &m[off], 2);
    return v;
  }
  static uint32_t u32at(const std::vector<uint8_t> &m, size_t off)
  {
    uint32_t v;
    memcpy(&v, &m[off], 4);
    return v;
  }

  vaskd_interface_obj *br = nullptr;
};

TEST_F(NetlinkTest, RegistrationBytes)
{
  vaskd_netlink_send_registration();
  std::vector<uint8_t> m = kernelReceive();
  // 16 bytes of outer header and 2048 behind it, although the payload length at offset 18 says 4.
  ASSERT_EQ(2064u, m.size());
  EXPECT_EQ(2064u, u32at(m, 0));
  EXPECT_EQ(5, u16at(m, 4));
  EXPECT_EQ(0, u16at(m, 6));
  EXPECT_EQ(1u, u32at(m, 8));
  EXPECT_EQ((uint32_t)getpid(), u32at(m, 12));
  EXPECT_EQ(1, u16at(m, 16));
  EXPECT_EQ(4, u16at(m, 18));
  // Covers the declared payload and the fill after it, so leftover memory in the send buffer would
  // show here.
  for (size_t i = 20; i < m.size(); i++)
    ASSERT_EQ(0, m[i]) << i;
}

// Both messages are queued before the first pass. That pass must not mention type 7 and must leave
// the socket readable, so a caller with several messages waiting has to call again for each.
TEST_F(NetlinkTest, OneMessagePerPass)
{
  kernelSend(nlMessage(1, {0, 0, 0, 0}, 4));
  kernelSend(nlMessage(7, {}, 0));
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vaskd_netlink_recv_mesg());
  std::string first = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, first.find("Got a new message\n"));
  EXPECT_EQ(std::string::npos, first.find("not supported"));
  EXPECT_TRUE(readable());
  testing::internal::CaptureStderr();
  EXPECT_EQ(0, vaskd_netlink_recv_mesg());
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("vaskd_nl msg 7 not supported\n"));
  EXPECT_FALSE(readable());
}

// The expected log line tells how far a message got. readable() must be false after a refused
// message too: a datagram left in the queue would be read in place of the next case's.
TEST_F(NetlinkTest, WhatArrivesAndWhatIsLogged)
{
  const std::vector<uint8_t> v2report = {0x16, 0, 0, 0, 239, 1, 1, 1};
  const std::vector<uint8_t> mldReport = [] {
    std::vector<uint8_t> r = {131, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> g = a6("ff0e::1234");
    r.insert(r.end(), g.begin(), g.end());
    return r;
  }();
  // 32 is the 24-byte IPv4 header plus 8 bytes of IGMP, and 72 further down is the MLD packet of
  // ipv6(). tooLong claims 60000 around the same 32-byte packet, and its case expects the log to
  // say 32.
  vaskd_pkt_info onBr = pktInfo("br0", "eth1", 1, 3, 32);
  vaskd_pkt_info onUp = pktInfo("ppp0", "ppp0", 0, 4, 32);
  vaskd_pkt_info nowhere = pktInfo("br0", "eth1", 1, 99, 32);
  vaskd_pkt_info tooLong = pktInfo("br0", "eth1", 1, 3, 60000);
  vaskd_pkt_info mldOnBr = pktInfo("br0", "eth1", 1, 3, 72);
  vaskd_pkt_info mldNowhere = pktInfo("br0", "eth1", 1, 99, 72);
  struct Case {
    const char *what;
    std::vector<uint8_t> msg;
    std::string log;  // a line the daemon must write
  };
  const Case cases[] = {
      {"registration answer", nlMessage(1, {0, 0, 0, 0}, 4), "Got a new message\n"},
      {"admission", nlMessage(6, {1, 2, 3, 4}, 4), "Got a new message\n"},
      {"unknown type", nlMessage(7, {}, 0), "vaskd_nl msg 7 not supported\n"},
      {"too long for the buffer", nlMessage(2, std::vector<uint8_t>(3000, 0), 64), "Message too long.  Ignored.\n"},
      {"packet information cut short", nlMessage(2, std::vector<uint8_t>(30, 1), 2000), "Got invalid message\n"},
      {"IGMP report on the bridge", packetMessage(2, onBr, ipv4(v2report)),
       "IGMP Pkt Rcvd from src 0xc0a80114 and dst 0xef010101 with msg type 22 and  len 32\n"},
      {"IGMP report, version 1 or 2", packetMessage(2, onBr, ipv4(v2report)), "igmpv1 or v2 report \n"},
      {"a length beyond the datagram is what arrived", packetMessage(2, tooLong, ipv4(v2report)),
       "with msg type 22 and  len 32\n"},
      {"IGMP from the upstream side", packetMessage(2, onUp, ipv4(v2report)), "Ignoring message from UPSTREAM if\n"},
      {"IGMP on an unknown interface", packetMessage(2, nowhere, ipv4(v2report)),
       "Invalid pkt rcvd. on interface index: 99 name eth1 br br0\n"},
      {"IGMP shorter than an IP header", packetMessage(2, pktInfo("br0", "eth1", 1, 3, 12), ipv4(v2report)),
       "invalid length pkt rcvd \n"},
      {"not IGMP inside", packetMessage(2, onBr, ipv4(v2report, 17)), "invalid pkt rcvd - header corruption\n"},
      {"IGMP type unknown", packetMessage(2, onBr, ipv4({0x99, 0, 0, 0, 0, 0, 0, 0})),
       "IGMP message type 153 not supported\n"},
      {"IGMPv2 query", packetMessage(2, onBr, ipv4({0x11, 100, 0, 0, 0, 0, 0, 0})), "igmpv2 query \n"},
      {"MLD report", packetMessage(4, mldOnBr, ipv6(mldReport)), "MLDv1 Report"},
      {"MLD report group", packetMessage(4, mldOnBr, ipv6(mldReport)), "Group Address ff0e::1234\n"},
      {"MLD behind another header", packetMessage(4, mldOnBr, ipv6(mldReport, 17)), "non-mld next header pkt rcvd \n"},
      {"MLD on an unknown interface", packetMessage(4, mldNowhere, ipv6(mldReport)),
       "invalid interface pkt rcvd on 99\n"},
      {"MLD shorter than its headers", packetMessage(4, pktInfo("br0", "eth1", 1, 3, 30), ipv6(mldReport)),
       "invalid length pkt rcvd \n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string log = deliver(c.msg);
    EXPECT_NE(std::string::npos, log.find(c.log)) << log;
    EXPECT_FALSE(readable());
  }
  // Only the reports that passed the checks reached the tree.
  ASSERT_NE(nullptr, br->igmp_groups);
  EXPECT_EQ(nullptr, br->igmp_groups->next);
  EXPECT_EQ(0, memcmp(br->igmp_groups->addr, a4("239.1.1.1").data(), 4));
}

TEST_F(NetlinkTest, MessagesSentDown)
{
  // Interface state cleaned with notification: name and protocol.
  vaskd_interface_cleanup(br, 0, 1, VASKD_PROTO_IGMP);
  std::vector<uint8_t> m = kernelReceive();
  // 20 bytes of headers, the 16-byte name field and a 32-bit protocol at offset 36.
  ASSERT_EQ(40u, m.size());
  EXPECT_EQ(40u, u32at(m, 0));
  EXPECT_EQ(5, u16at(m, 4));
  EXPECT_EQ(1u, u32at(m, 8));
  EXPECT_EQ((uint32_t)getpid(), u32at(m, 12));
  EXPECT_EQ(8, u16at(m, 16));
  EXPECT_EQ(20, u16at(m, 18));
  // Compares the whole name field, so the bytes after the name must be zero as well.
  EXPECT_EQ(0, memcmp(&m[20], "br0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(0u, u32at(m, 36));

  // length is that of the whole datagram: 20 bytes of headers plus the payload rounded up to four.
  // The three-byte payload gives 24, while offset 18 still says 3 and the added byte is zero.
  struct Sent {
    uint16_t type;
    std::vector<uint8_t> payload;
    uint32_t length;
  };
  std::vector<uint8_t> name(16, 0);
  memcpy(name.data(), "ppp0", 4);
  const Sent sent[] = {
      {8, name, 36},           // a non-bridge interface whose mode changed
      {9, {}, 20},             // multicast clean-up
      {11, {1, 0, 0, 0}, 24},  // uplink indication
      {11, {1, 2, 3}, 24},     // payloads are padded to four bytes
  };
  for (const Sent &s : sent) {
    SCOPED_TRACE(s.type);
    ASSERT_EQ(0, vaskd_netlink_send_mesg(s.type, s.payload.data(), (uint16_t)s.payload.size()));
    m = kernelReceive();
    ASSERT_EQ(s.length, m.size());
    EXPECT_EQ(s.length, u32at(m, 0));
    EXPECT_EQ(s.type, u16at(m, 16));
    EXPECT_EQ(s.payload.size(), u16at(m, 18));
    std::vector<uint8_t> expect = s.payload;
    expect.resize(s.length - 20, 0);
    EXPECT_EQ(expect, std::vector<uint8_t>(m.begin() + 20, m.end()));
  }

  // Removing the interface tells the bridge with protocol 2.
  vaskd_interface_cleanup(br, 1, 0, VASKD_PROTO_IGMP);
  m = kernelReceive();
  ASSERT_EQ(40u, m.size());
  EXPECT_EQ(0, memcmp(&m[20], "br0", 4));
  EXPECT_EQ(2u, u32at(m, 36));
  // The index no longer finds the interface, so br must not be used after this cleanup.
  EXPECT_EQ(nullptr, vaskd_interface_lookup_index(3));
}

TEST_F(NetlinkTest, SendFailureIsReportedNegative)
{
  close(kernelFd);
  kernelFd = -1;
  // Error 2 is ENOENT, which needs the path itself to be gone. A socket file left behind with
  // nobody bound to it would give ECONNREFUSED instead.
  unlink((root->path() + VASKD_NL_KERNEL_PATH).c_str());
  // Both streams are captured because the line with the error number goes to stdout and the log
  // line to stderr.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int r = vaskd_netlink_send_mesg(11, "\1\0\0\0", 4);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_LT(r, 0);
  EXPECT_NE(std::string::npos,
            out.find("vaskd_netlink_send_mesg: socket = " + std::to_string(router.netlink_sock) + " error 2: "))
      << out;
  EXPECT_NE(std::string::npos, err.find("can't send message \n")) << err;
}

// Only the kernel's end speaks on the channel: a report from any other socket of the host (an
// unnamed one, or one bound elsewhere under the root) is logged and dropped unread.
TEST_F(NetlinkTest, OtherSendersAreDropped)
{
  vaskd_pkt_info info = pktInfo("br0", "eth1", 1, 3, 32);
  // A valid report for a group used nowhere else in the test. The same bytes are accepted from the
  // kernel's end at the bottom, which leaves the sender as the one reason for the drop.
  std::vector<uint8_t> m = packetMessage(2, info, ipv4({0x16, 0, 0, 0, 239, 1, 1, 9}));
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  snprintf(to.sun_path, sizeof(to.sun_path), "%s%s", root->path().c_str(), VASKD_NL_DAEMON_PATH);
  sockaddr_un other{};
  other.sun_family = AF_UNIX;
  snprintf(other.sun_path, sizeof(other.sun_path), "%s/var/snoop/forger.sock", root->path().c_str());
  // An unbound datagram socket reaches the receiver with an empty sender address, a bound one with
  // its path, so the sender check meets both forms.
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound elsewhere" : "unnamed");
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    if (bound) {
      ASSERT_EQ(0, bind(fd, (sockaddr *)&other, sizeof(other)));
    }
    ASSERT_EQ((ssize_t)m.size(), sendto(fd, m.data(), m.size(), 0, (sockaddr *)&to, sizeof(to)));
    // A queued datagram outlives the socket that sent it, so closing first does not take the
    // message away.
    close(fd);
    testing::internal::CaptureStderr();
    // 1 marks a dropped message; a message of an unsupported type from the kernel's end still
    // returns 0.
    EXPECT_EQ(1, vaskd_netlink_recv_mesg());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("vaskd_nl message from another sender than the kernel dropped\n")) << log;
    EXPECT_EQ(nullptr, vaskd_interface_group_lookup(0, br, a4("239.1.1.9").data()));
  }
  // Closing a bound Unix socket leaves its file in place, so it is removed by hand.
  unlink(other.sun_path);
  // The kernel's end is heard.
  deliver(m);
  EXPECT_NE(nullptr, vaskd_interface_group_lookup(0, br, a4("239.1.1.9").data()));
}

}  // namespace
