// Start packet reading and the flow datagrams the engine builds.
#include "flow.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

using namespace fap;

namespace {

// An IPv4 packet: header of ihlWords words, UDP header, payload.
std::vector<uint8_t> ipPacket(const std::vector<uint8_t> &payload, int ihlWords = 5, uint16_t fragField = 0x4000,
                              uint8_t proto = IPPROTO_UDP)
{
  std::vector<uint8_t> p((size_t)ihlWords * 4 + 8 + payload.size(), 0);
  p[0] = (uint8_t)(0x40 | ihlWords);
  p[6] = (uint8_t)(fragField >> 8);
  p[7] = (uint8_t)fragField;
  p[9] = proto;
  size_t u = (size_t)ihlWords * 4;
  uint16_t udpLen = (uint16_t)(8 + payload.size());
  p[u + 4] = (uint8_t)(udpLen >> 8);
  p[u + 5] = (uint8_t)udpLen;
  if (!payload.empty())
    memcpy(p.data() + u + 8, payload.data(), payload.size());
  return p;
}

std::vector<uint8_t> startPayload(uint32_t count, uint32_t rate, size_t len)
{
  std::vector<uint8_t> b(len, 0);
  uint32_t w[2] = {htonl(count), htonl(rate)};
  if (len > 0)
    memcpy(b.data(), w, len < 8 ? len : 8);
  return b;
}

}  // namespace

TEST(Flow, StartPacketGivesCountRateAndLength)
{
  StartPacket s;
  auto p = ipPacket(startPayload(80437, 100000, 1488));
  ASSERT_TRUE(flow_parseStart(p.data(), p.size(), &s));
  EXPECT_EQ(s.payloadLen, 1488u);
  EXPECT_EQ(s.count, 80437u);
  EXPECT_EQ(s.rate, 100000u);

  // IP options move the UDP header; a capture may stop after 16 payload bytes.
  auto q = ipPacket(startPayload(7, 9, 1488), 7);
  ASSERT_TRUE(flow_parseStart(q.data(), 28 + 8 + 16, &s));
  EXPECT_EQ(s.payloadLen, 1488u);
  EXPECT_EQ(s.count, 7u);
  EXPECT_EQ(s.rate, 9u);
}

TEST(Flow, ShortStartPacketsCarryNoFlow)
{
  StartPacket s;
  for (size_t len : {0u, 4u, 7u}) {
    auto p = ipPacket(startPayload(5, 5, len));
    ASSERT_TRUE(flow_parseStart(p.data(), p.size(), &s)) << len;
    EXPECT_EQ(s.payloadLen, len);
    EXPECT_EQ(s.count, 0u) << len;
  }
}

TEST(Flow, MalformedPacketsAreRefused)
{
  StartPacket s;
  auto good = ipPacket(startPayload(1, 1, 16));
  EXPECT_FALSE(flow_parseStart(good.data(), 19, &s));  // shorter than an IP header
  EXPECT_FALSE(flow_parseStart(good.data(), 27, &s));  // UDP header cut
  auto v6 = good;
  v6[0] = 0x65;
  EXPECT_FALSE(flow_parseStart(v6.data(), v6.size(), &s));
  auto ihl = good;
  ihl[0] = 0x44;  // header length below 20
  EXPECT_FALSE(flow_parseStart(ihl.data(), ihl.size(), &s));
  auto bigIhl = good;
  bigIhl[0] = 0x4f;  // 60-byte header runs past the packet
  EXPECT_FALSE(flow_parseStart(bigIhl.data(), bigIhl.size(), &s));
  auto tcp = ipPacket(startPayload(1, 1, 16), 5, 0x4000, IPPROTO_TCP);
  EXPECT_FALSE(flow_parseStart(tcp.data(), tcp.size(), &s));
  auto frag = ipPacket(startPayload(1, 1, 16), 5, 0x00b9);  // later fragment
  EXPECT_FALSE(flow_parseStart(frag.data(), frag.size(), &s));
  auto badLen = good;
  badLen[24] = 0;
  badLen[25] = 7;  // UDP length below its header
  EXPECT_FALSE(flow_parseStart(badLen.data(), badLen.size(), &s));
}

TEST(Flow, DatagramCarriesPortsLengthTagAndAValidChecksum)
{
  const uint32_t src = inet_addr("10.1.2.3"), dst = inet_addr("10.1.2.4");
  for (uint32_t len : {8u, 9u, 1488u}) {
    std::vector<uint8_t> d(8 + len, 0xee);
    flow_buildDatagram(d.data(), len, src, 40000, dst, 5001);
    EXPECT_EQ(d[0] << 8 | d[1], 40000);
    EXPECT_EQ(d[2] << 8 | d[3], 5001);
    EXPECT_EQ(d[4] << 8 | d[5], (int)(8 + len));
    uint32_t tag;
    memcpy(&tag, d.data() + 8, 4);
    EXPECT_EQ(ntohl(tag), kFlowTag);
    for (size_t i = 12; i < d.size(); i++)
      ASSERT_EQ(d[i], 0) << i;
    // Summing the datagram with its checksum in place gives all ones.
    uint16_t stored = (uint16_t)(d[6] << 8 | d[7]);
    EXPECT_NE(stored, 0);
    d[6] = d[7] = 0;
    EXPECT_EQ(flow_udpChecksum(d.data(), d.size(), src, dst), stored) << len;
  }
  std::vector<uint8_t> d(8 + 8);
  flow_buildDatagram(d.data(), 8, 0, 1, dst, 2);
  EXPECT_EQ(d[6] | d[7], 0);  // no source address yet: no checksum
}

TEST(Flow, ChecksumOfAKnownDatagram)
{
  // UDP 127.0.0.1:1 -> 127.0.0.1:2, payload "ab": worked by hand.
  uint8_t d[10] = {0, 1, 0, 2, 0, 10, 0, 0, 'a', 'b'};
  uint32_t lo = inet_addr("127.0.0.1");
  // pseudo: 7f00+0001+7f00+0001+0011+000a = 0xfe1d; udp: 1+2+a+6162 = 0x616f
  // sum 0xfe1d + 0x616f = 0x15f8c -> 0x5f8d -> ~ = 0xa072
  EXPECT_EQ(flow_udpChecksum(d, sizeof(d), lo, lo), 0xa072);
}
