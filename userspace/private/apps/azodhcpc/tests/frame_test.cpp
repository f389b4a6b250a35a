// The discovery thread's frame checks and its marker check, on built frames.
#include "azodhcpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const uint32_t kXid = htonl(0x0a0b0c0d);

// An Ethernet frame from a server: IPv4/UDP 67 -> 68 carrying a reply with these options.
std::vector<uint8_t> frame(const std::vector<uint8_t> &options, uint32_t xid = kXid, int type = 2)
{
  wanInterfaceData_t r = {};
  dhcpMessage m;
  initialiseDHCPpacket(&r, &m, (uint8_t)type);
  m.op = 2;
  m.requestId = xid;
  int end = indexOfEndOfOption(m.options);
  if (!options.empty())
    memcpy(m.options + end, options.data(), options.size());
  m.options[end + options.size()] = DHCP_END;
  int len = calculatePayloadLength(&m);
  ip_udp_dhcp_packet p;
  int total = buildIpUdpPacket(&p, &m, len, inet_addr("10.0.0.1"), 67, INADDR_BROADCAST, 68);
  const uint8_t eth[14] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00};
  std::vector<uint8_t> f(14 + total);
  memcpy(f.data(), eth, 14);
  memcpy(f.data() + 14, &p, total);
  return f;
}

std::vector<uint8_t> marker(const std::string &text)
{
  std::vector<uint8_t> o(2 + text.size());
  o[0] = DHCP_VENDOR_SPECIFIC;
  o[1] = (uint8_t)text.size();
  memcpy(o.data() + 2, text.data(), text.size());
  return o;
}

TEST(DiscoveryFrame, ChecksAndMarker)
{
  struct Case {
    const char *what;
    std::vector<uint8_t> f;
    int offer;   // discoveryOfferFromFrame
    int marker;  // discoveryOption43 when an offer
  } cases[] = {
      {"offer with the marker", frame(marker("AzoBB-DHCP")), 0, 1},
      {"offer without option 43", frame({}), 0, 0},
      {"9 bytes", frame(marker("AzoBB-DHC")), 0, -1},
      {"11 bytes", frame(marker("AzoBB-DHCPX")), 0, -1},
      {"other text", frame(marker("AzoBB-XXXX")), 0, -2},
      {"previous attempt's transaction", frame(marker("AzoBB-DHCP"), htonl(0x0a0b0c0c)), -1, 0},
      {"an ACK", frame(marker("AzoBB-DHCP"), kXid, 5), -1, 0},
      {"from port 68",
       [] {
         auto f = frame({});
         f[14 + 20 + 1] = 68;
         return f;
       }(),
       -1, 0},
      {"to port 67",
       [] {
         auto f = frame({});
         f[14 + 20 + 3] = 67;
         return f;
       }(),
       -1, 0},
      {"not UDP",
       [] {
         auto f = frame({});
         f[14 + 9] = 6;
         return f;
       }(),
       -1, 0},
      {"IP version 6",
       [] {
         auto f = frame({});
         f[14] = 0x65;
         return f;
       }(),
       -1, 0},
      {"header length below 5",
       [] {
         auto f = frame({});
         f[14] = 0x44;
         return f;
       }(),
       -1, 0},
      {"cut inside the fixed part",
       [] {
         auto f = frame({});
         f.resize(14 + 28 + 200);
         return f;
       }(),
       -1, 0},
      {"cut before the IP header ends",
       [] {
         auto f = frame({});
         f.resize(20);
         return f;
       }(),
       -1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dhcpMessage m;
    int received = discoveryOfferFromFrame(c.f.data(), (int)c.f.size(), kXid, &m);
    ASSERT_EQ(received < 0 ? -1 : 0, c.offer);
    if (c.offer == 0) {
      EXPECT_EQ(received, (int)c.f.size() - 14 - 28);
      EXPECT_EQ(discoveryOption43(&m, received), c.marker);
    }
  }
}

TEST(DiscoveryFrame, OptionsEndingAtTheFrameAreNotReadBeyondIt)
{
  // Option 53 of the offer is the last thing in the frame: no END, nothing behind it.
  std::vector<uint8_t> f = frame({});
  size_t dhcpAt = 14 + 28;
  f.resize(dhcpAt + DHCP_FIXED_PART + 3);  // 53, 1, 2 and nothing more
  dhcpMessage m;
  int received = discoveryOfferFromFrame(f.data(), (int)f.size(), kXid, &m);
  EXPECT_EQ(received, DHCP_FIXED_PART + 3);
  // Whatever the buffer holds behind the copy is never read.
  memset((uint8_t *)&m + received, 0xff, sizeof(m) - received);
  memcpy(m.options + 3, "\x2b\x0a" AZO_OPTION43_MARKER, 12);
  EXPECT_EQ(discoveryOption43(&m, received), 0);
}

TEST(DiscoveryFrame, IpOptionsMoveTheUdpHeader)
{
  // Four bytes of IP options (header length 6) between the IP and the UDP header.
  std::vector<uint8_t> f = frame(marker("AzoBB-DHCP"));
  f.insert(f.begin() + 14 + 20, {1, 1, 1, 0});
  f[14] = 0x46;
  dhcpMessage m;
  int received = discoveryOfferFromFrame(f.data(), (int)f.size(), kXid, &m);
  EXPECT_EQ(received, (int)f.size() - 14 - 24 - 8);
  EXPECT_EQ(discoveryOption43(&m, received), 1);
  // The same frame cut inside the fixed part, now four bytes further on.
  f.resize(14 + 24 + 8 + DHCP_FIXED_PART - 1);
  EXPECT_EQ(discoveryOfferFromFrame(f.data(), (int)f.size(), kXid, &m), -1);
}

}  // namespace
