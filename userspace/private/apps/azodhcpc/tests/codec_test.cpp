// The DHCP message layer: option lists, lookup with overload, checksums, builders and the
// receive checks of a packet socket.
#include "azodhcpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

wanInterfaceData_t record(bool option43)
{
  wanInterfaceData_t r = {};
  r.socketFD = r.kernelSocketFD = -1;
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  memcpy(r.macAddress, mac, 6);
  r.requireOption43 = option43 ? 1 : 0;
  r.ipAddress = inet_addr("10.1.2.3");
  r.dhcpServerIpAddress = inet_addr("10.1.2.1");
  snprintf(r.interface, sizeof(r.interface), "eth0");
  return r;
}

// Codes of the options of a list, in order, with their lengths.
std::vector<std::pair<int, int>> optionList(const uint8_t *o)
{
  std::vector<std::pair<int, int>> v;
  int i = 0;
  // Steps by length alone, so a PAD would be taken for an option code. That fits the builders,
  // which put no PAD between options; a padding byte behind END is not reached.
  while (i < DHCP_OPTIONS_SIZE && o[i] != DHCP_END) {
    v.push_back({o[i], o[i + 1]});
    i += o[i + 1] + 2;
  }
  return v;
}

TEST(OptionList, EndParityDecidesThePaddingByte)
{
  struct Case {
    int stringLen;
    int endIndex;
    int payload;
  } cases[] = {
      {0, 5, 246},  // 53 (3 bytes) + 2 bytes: END at 5, 240+5+1 even
      {1, 6, 248},  // END at 6: 247 is odd, one zero byte behind END
      {2, 7, 248},
      {7, 12, 254},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stringLen);
    wanInterfaceData_t r = record(false);
    dhcpMessage m;
    initialiseDHCPpacket(&r, &m, DHCP_MESSAGE_TYPE_DISCOVER);
    memset(m.options + 4, 0xee, 20);  // the padding byte must be written, not found zero
    m.options[3] = DHCP_END;
    const char data[] = "ABCDEFG";
    EXPECT_EQ(addDhcpStringOption(m.options, 200, (uint8_t)c.stringLen, data), c.stringLen + 2);
    EXPECT_EQ(indexOfEndOfOption(m.options), c.endIndex);
    EXPECT_EQ(calculatePayloadLength(&m), c.payload);
    if (c.payload > 240 + c.endIndex + 1) {
      EXPECT_EQ(m.options[c.endIndex + 1], 0);
    }
  }
}

TEST(OptionList, OptionsFollowEachOtherWithoutPadAndIntsAreBigEndian)
{
  dhcpMessage m;
  wanInterfaceData_t r = record(false);
  initialiseDHCPpacket(&r, &m, DHCP_MESSAGE_TYPE_REQUEST);
  EXPECT_EQ(addDhcpStringOption(m.options, DHCP_VENDOR, 3, "abc"), 5);
  EXPECT_EQ(addDhcpIntOption(m.options, DHCP_LEASE_TIME, 4, 0x01020304), 6);
  // A width below four keeps the low-order bytes: 0xaabbccdd in two bytes gives cc dd, and 0x1ff
  // in one byte gives ff.
  EXPECT_EQ(addDhcpIntOption(m.options, 100, 2, 0xaabbccdd), 4);
  EXPECT_EQ(addDhcpIntOption(m.options, 101, 1, 0x1ff), 3);
  const uint8_t want[] = {53, 1, 3, 60, 3, 'a', 'b', 'c', 51, 4, 1, 2, 3, 4, 100, 2, 0xcc, 0xdd, 101, 1, 0xff, 255};
  EXPECT_EQ(0, memcmp(m.options, want, sizeof(want)));
  // Widths other than 1, 2 and 4 are refused with 0, and END must stay where it was.
  for (int bad : {0, 3, 5, 8}) {
    EXPECT_EQ(addDhcpIntOption(m.options, 102, (uint8_t)bad, 7), 0) << bad;
    EXPECT_EQ(indexOfEndOfOption(m.options), (int)sizeof(want) - 1);
  }
  // PAD bytes are stepped over one at a time.
  uint8_t padded[DHCP_OPTIONS_SIZE] = {0, 0, 53, 1, 1, 0, 255};
  EXPECT_EQ(indexOfEndOfOption(padded), 6);
}

TEST(OptionList, CapacityIs1188BytesBeforeTheNewData)
{
  struct Case {
    int endIndex;
    int length;
    bool added;
  } cases[] = {{1000, 188, true}, {1000, 189, false}, {1186, 2, true}, {1187, 2, false}, {1188, 0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.endIndex << "+" << c.length);
    uint8_t o[DHCP_OPTIONS_SIZE];
    memset(o, 0, sizeof(o));  // PADs up to END
    o[c.endIndex] = DHCP_END;
    uint8_t before[DHCP_OPTIONS_SIZE];
    memcpy(before, o, sizeof(o));
    std::vector<uint8_t> data(c.length, 'x');
    EXPECT_EQ(addDhcpStringOption(o, 250, (uint8_t)c.length, data.data()), c.added ? c.length + 2 : 0);
    if (c.added)
      EXPECT_EQ(indexOfEndOfOption(o), c.endIndex + c.length + 2);
    else
      EXPECT_EQ(0, memcmp(o, before, sizeof(o)));
    if (c.length == 2 || c.length == 0) {
      memcpy(o, before, sizeof(o));
      EXPECT_EQ(addDhcpIntOption(o, 251, 2, 9) != 0, c.endIndex + 2 <= DHCP_OPTIONS_CAPACITY);
    }
  }
}

// A reply with option 99 placed in one of the three areas.
dhcpMessage withOption99(int overload, const char *where)
{
  dhcpMessage m;
  memset(&m, 0, sizeof(m));
  uint8_t *o = m.options;
  int i = 0;
  o[i++] = 53, o[i++] = 1, o[i++] = 2;
  if (overload)
    o[i++] = 52, o[i++] = 1, o[i++] = (uint8_t)overload;
  // In the options area the entry follows the message type and, when present, the overload option;
  // the other two areas are filled from their start.
  uint8_t *area = strcmp(where, "options") == 0 ? o + i : strcmp(where, "file") == 0 ? m.file : m.sname;
  int j = 0;
  area[j++] = 99, area[j++] = 2, area[j++] = 0xab, area[j++] = 0xcd;
  area[j] = 255;
  if (area == o + i)
    i += j;
  o[i] = 255;
  // An area that does not hold option 99 is closed at once with END, so a search that enters it
  // finds a valid empty list.
  if (strcmp(where, "file") != 0)
    m.file[0] = 255;
  if (strcmp(where, "sname") != 0)
    m.sname[0] = 255;
  return m;
}

TEST(OptionLookup, OverloadDecidesWhichAreasAreSearched)
{
  struct Case {
    int overload;
    const char *where;
    bool found;
  } cases[] = {
      {0, "options", true}, {0, "file", false}, {0, "sname", false}, {1, "file", true},
      {1, "sname", false},  {2, "file", false}, {2, "sname", false},  // sname only through file
      {3, "file", true},    {3, "sname", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "overload " << c.overload << " in " << c.where);
    dhcpMessage m = withOption99(c.overload, c.where);
    uint8_t len = 0;
    uint8_t *p = pointToDhcpOption(&m, (int)sizeof(m), 99, &len);
    EXPECT_EQ(p != nullptr, c.found);
    if (p) {
      EXPECT_EQ(len, 2);
      EXPECT_EQ(p[0], 0xab);
    }
  }
}

TEST(OptionLookup, MalformedListsAreReportedNotReturned)
{
  struct Case {
    const char *what;
    std::vector<std::pair<int, uint8_t>> bytes;  // index, value in options
    int code;
  } cases[] = {
      {"length past the end", {{1180, 99}, {1181, 20}}, 99},
      {"data one byte past the end", {{1180, 99}, {1181, 11}}, 99},
      {"code in the last byte", {{1191, 99}}, 99},
      {"other option runs past the end", {{1185, 7}, {1186, 200}}, 99},
      {"no END at all", {}, 99},
      {"overload length past the end", {{1189, 52}, {1190, 5}}, 99},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dhcpMessage m;
    memset(&m, 0, sizeof(m));  // all PAD: no END anywhere
    for (auto &b : c.bytes)
      m.options[b.first] = b.second;
    testing::internal::CaptureStderr();
    orvLog_setLevel(LOG_LEVEL_NOTICE);
    EXPECT_EQ(pointToDhcpOption(&m, (int)sizeof(m), (uint8_t)c.code), nullptr);
    orvLog_setLevel(LOG_LEVEL_ERR);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Packet contains INVALID option formats"),
              std::string::npos);
  }
  // The largest option that fits is found.
  dhcpMessage m;
  memset(&m, 0, sizeof(m));
  m.options[1180] = 99, m.options[1181] = 9;
  uint8_t len = 0;
  EXPECT_EQ(pointToDhcpOption(&m, (int)sizeof(m), 99, &len), m.options + 1182);
  EXPECT_EQ(len, 9);
}

TEST(OptionLookup, OnlyTheBytesThatArrivedAreSearched)
{
  // The buffer still holds a full OFFER; an ACK of 243 bytes (53 and nothing behind it) is read
  // over it.
  dhcpMessage m;
  memset(&m, 0, sizeof(m));
  const uint8_t offer[] = {53, 1, 2, 51, 4, 0, 0, 0x0e, 0x10, 1, 4, 255, 255, 255, 0, 3, 4, 10, 0, 0, 1, 255};
  memcpy(m.options, offer, sizeof(offer));
  m.options[2] = DHCP_MESSAGE_TYPE_ACK;
  int received = DHCP_FIXED_PART + 3;
  uint8_t len = 0;
  uint8_t *type = pointToDhcpOption(&m, received, DHCP_MESSAGE_TYPE, &len);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(*type, DHCP_MESSAGE_TYPE_ACK);
  for (int code : {DHCP_LEASE_TIME, DHCP_SUBNET, DHCP_ROUTER}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(pointToDhcpOption(&m, received, (uint8_t)code), nullptr);
  }
  // An option that begins inside what arrived but ends behind it is malformed, not returned.
  EXPECT_EQ(pointToDhcpOption(&m, DHCP_FIXED_PART + 8, DHCP_LEASE_TIME), nullptr);
  EXPECT_NE(pointToDhcpOption(&m, DHCP_FIXED_PART + 9, DHCP_LEASE_TIME), nullptr);
  // Shorter than the fixed part: there is nothing to search, not even sname or file.
  EXPECT_EQ(pointToDhcpOption(&m, DHCP_FIXED_PART - 1, DHCP_MESSAGE_TYPE), nullptr);
}

TEST(LeaseCheck, AddressMaskAndRouterMustServe)
{
  struct Case {
    const char *ip, *mask, *router;
    bool usable;
  } cases[] = {
      {"10.77.0.55", "255.255.255.0", "10.77.0.1", true},
      {"100.64.3.7", "255.255.255.254", "100.64.3.6", true},  // /31: no network or broadcast address
      {"127.0.0.5", "255.255.255.0", "127.0.0.1", false},
      {"224.0.0.9", "255.255.255.0", "10.77.0.1", false},
      {"239.255.255.250", "255.255.255.0", "10.77.0.1", false},
      {"255.255.255.255", "255.255.255.0", "10.77.0.1", false},
      {"0.0.0.0", "255.255.255.0", "10.77.0.1", false},
      {"0.1.2.3", "255.255.255.0", "0.1.2.1", false},
      {"10.77.0.55", "0.0.0.0", "10.77.0.1", false},
      {"10.77.0.55", "255.0.255.0", "10.77.0.1", false},     // not contiguous
      {"10.77.0.55", "255.255.255.0", "10.78.0.1", false},   // router outside the subnet
      {"10.77.0.55", "255.255.255.0", "10.77.0.55", false},  // router is the address itself
      {"10.77.0.55", "255.255.255.0", "0.0.0.0", false},
      {"10.77.0.55", "255.255.255.0", "10.77.0.255", false},  // the subnet's broadcast
      {"10.77.0.0", "255.255.255.0", "10.77.0.1", false},     // the subnet's own address
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.ip << " " << c.mask << " " << c.router);
    EXPECT_EQ(leaseAddressUsable(ntohl(inet_addr(c.ip)), ntohl(inet_addr(c.mask)), ntohl(inet_addr(c.router)), true),
              c.usable);
  }
  // An offer is judged by its address alone.
  EXPECT_TRUE(leaseAddressUsable(ntohl(inet_addr("10.77.0.55")), 0, 0, false));
  EXPECT_FALSE(leaseAddressUsable(ntohl(inet_addr("127.0.0.5")), 0, 0, false));
}

TEST(LeaseCheck, ShortLeasesAreHeldAMinuteAndInfiniteStaysInfinite)
{
  EXPECT_EQ(leaseToHold(0), 60u);
  EXPECT_EQ(leaseToHold(59), 60u);
  EXPECT_EQ(leaseToHold(60), 60u);
  EXPECT_EQ(leaseToHold(3600), 3600u);
  EXPECT_EQ(leaseToHold(0xffffffffu), 0xffffffffu);
}

TEST(Checksum, KnownPackets)
{
  // An IPv4 header whose checksum field holds 0xb861.
  uint8_t ip[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                    0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  uint16_t c = checksum(ip, 20);
  EXPECT_EQ(ntohs(c), 0xb861);
  memcpy(ip + 10, &c, 2);
  EXPECT_EQ(checksum(ip, 20), 0);  // a header with its checksum sums to all ones
  // RFC 1071's example words.
  const uint8_t words[8] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(ntohs(checksum(words, 8)), (uint16_t)~0xddf2);
}

// Sum over the UDP pseudo header and segment, as a receiver checks it.
uint16_t udpVerify(const ip_udp_dhcp_packet &p)
{
  int udpLen = ntohs(p.udp.len);
  // The pseudo header takes 12 bytes: both addresses, a zero byte, protocol 17 and the UDP length.
  // The segment behind it includes its stored checksum, so an intact packet yields 0.
  std::vector<uint8_t> buf(12 + udpLen);
  memcpy(buf.data(), &p.ip.saddr, 4);
  memcpy(buf.data() + 4, &p.ip.daddr, 4);
  buf[8] = 0, buf[9] = 17;
  buf[10] = (uint8_t)(udpLen >> 8), buf[11] = (uint8_t)udpLen;
  memcpy(buf.data() + 12, &p.udp, udpLen);
  return checksum(buf.data(), (int)buf.size());
}

TEST(Checksum, BuiltPacketsCarryValidIpAndUdpChecksums)
{
  wanInterfaceData_t r = record(true);
  snprintf(azoOption60, sizeof(azoOption60), "1.0.0|HW1|AZO|SN1");
  snprintf(azoOption61, sizeof(azoOption61), "user|pass");
  dhcpMessage m;
  buildDiscover(&r, &m, 0x12345678, inet_addr("10.1.2.3"));
  int len = calculatePayloadLength(&m);
  ip_udp_dhcp_packet p;
  int total = buildIpUdpPacket(&p, &m, len, INADDR_ANY, 68, INADDR_BROADCAST, 67);
  // 28 is the 20-byte IP header plus the 8-byte UDP header; the UDP length below counts only the
  // latter.
  EXPECT_EQ(total, len + 28);
  EXPECT_EQ(ntohs(p.ip.totLen), total);
  EXPECT_EQ(p.ip.verIhl, 0x45);
  EXPECT_EQ(p.ip.ttl, 64);
  EXPECT_EQ(p.ip.protocol, 17);
  EXPECT_EQ(checksum(&p.ip, 20), 0);
  EXPECT_EQ(udpVerify(p), 0);
  EXPECT_EQ(ntohs(p.udp.len), len + 8);
}

TEST(Builders, OptionsInTheOrderOfEachMessage)
{
  snprintf(azoOption60, sizeof(azoOption60), "1.0.0|HW1|AZO|SN1");
  snprintf(azoOption61, sizeof(azoOption61), "user|pass");
  int l60 = (int)strlen(azoOption60), l61 = (int)strlen(azoOption61);
  using L = std::vector<std::pair<int, int>>;
  struct Case {
    const char *what;
    bool option43;
    L want;
    uint32_t ciaddr;
  } cases[] = {
      {"discover", false, {{53, 1}, {61, l61}, {60, l60}, {55, 6}}, 0},
      {"discover asking 43", true, {{53, 1}, {61, l61}, {60, l60}, {55, 7}}, 0},
      {"discover with address", true, {{53, 1}, {50, 4}, {61, l61}, {60, l60}, {55, 7}}, 0},
      {"select", true, {{53, 1}, {61, l61}, {60, l60}, {50, 4}, {54, 4}, {55, 7}}, 0},
      {"renew", false, {{53, 1}, {61, l61}, {60, l60}, {55, 6}}, inet_addr("10.1.2.3")},
      {"release", false, {{53, 1}, {50, 4}, {54, 4}}, inet_addr("10.1.2.3")},
      {"release on cleanup", false, {{53, 1}, {50, 4}, {54, 4}, {60, 64}, {61, 64}}, inet_addr("10.1.2.3")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    wanInterfaceData_t r = record(c.option43);
    dhcpMessage m;
    std::string w = c.what;
    if (w == "discover" || w == "discover asking 43")
      buildDiscover(&r, &m, 7, 0);
    else if (w == "discover with address")
      buildDiscover(&r, &m, 7, inet_addr("10.9.9.9"));
    else if (w == "select")
      buildSelectRequest(&r, &m, 7);
    else if (w == "renew")
      buildRenewRequest(&r, &m, 7);
    else
      buildRelease(&r, &m, 7, w == "release on cleanup");
    EXPECT_EQ(optionList(m.options), c.want);
    EXPECT_EQ(m.ciaddr, c.ciaddr);
    EXPECT_EQ(m.op, 1);
    EXPECT_EQ(m.htype, 1);
    EXPECT_EQ(m.hlen, 6);
    EXPECT_EQ(m.flags, 0);
    EXPECT_EQ(ntohl(m.cookie), (uint32_t)DHCP_MAGIC);
    EXPECT_EQ(0, memcmp(m.chaddr, r.macAddress, 6));
    uint8_t len;
    if (uint8_t *p = pointToDhcpOption(&m, (int)sizeof(m), DHCP_SERVER_ID, &len)) {
      EXPECT_EQ(0, memcmp(p, &r.dhcpServerIpAddress, 4));
    }
    if (w == "select") {
      EXPECT_EQ(0, memcmp(pointToDhcpOption(&m, (int)sizeof(m), DHCP_REQUESTED_IP), &r.ipAddress, 4));
    }
  }
  // On cleanup the whole 64-byte fields go out, text then zero bytes.
  wanInterfaceData_t r = record(false);
  dhcpMessage m;
  buildRelease(&r, &m, 7, true);
  uint8_t *p61 = pointToDhcpOption(&m, (int)sizeof(m), DHCP_CLIENT_ID);
  ASSERT_NE(p61, nullptr);
  EXPECT_EQ(0, memcmp(p61, "user|pass\0\0", 11));
}

// A valid reply as it arrives on the packet socket.
std::vector<uint8_t> reply(uint32_t xid, int optionsBytes = 4)
{
  // Builds 240 fixed bytes plus, by default, the 4 option bytes for message type and END. With 28
  // header bytes that is 272 in all, with ports 67 to 68 as a server sends it.
  wanInterfaceData_t r = record(false);
  dhcpMessage m;
  initialiseDHCPpacket(&r, &m, DHCP_MESSAGE_TYPE_OFFER);
  m.op = 2;
  m.requestId = xid;
  int payload = DHCP_FIXED_PART + optionsBytes;
  ip_udp_dhcp_packet p;
  buildIpUdpPacket(&p, &m, payload, inet_addr("10.1.2.1"), 67, INADDR_BROADCAST, 68);
  std::vector<uint8_t> v((uint8_t *)&p, (uint8_t *)&p + payload + 28);
  return v;
}

// For edits that change the IP header but must get past the header checksum.
void refreshIpChecksum(std::vector<uint8_t> &v)
{
  ip_udp_dhcp_packet *p = (ip_udp_dhcp_packet *)v.data();
  p->ip.check = 0;
  p->ip.check = checksum(&p->ip, 20);
}

TEST(Receive, ChecksInOrder)
{
  const uint32_t xid = htonl(0x01020304);
  using Edit = void (*)(std::vector<uint8_t> &);
  struct Case {
    const char *what;
    Edit edit;
    const char *log;
    int result;
  } cases[] = {
      {"valid", [](std::vector<uint8_t> &) {}, "oooooh!!! got some!", 244},
      {"27 bytes", [](std::vector<uint8_t> &v) { v.resize(27); }, "message too short, ignoring", -1},
      {"267 bytes", [](std::vector<uint8_t> &v) { v.resize(267); },
       "packet too short for DHCP response, received 267, minimum is 268", -1},
      {"268 bytes reach the protocol check",
       [](std::vector<uint8_t> &v) {
         v.resize(268);
         v[9] = 6;
       },
       "receive packet error PROTOCOL - should be 17, received 6", -1},
      {"268 bytes, valid",
       [](std::vector<uint8_t> &v) {
         v.resize(268);
         v[2] = 0x01, v[3] = 0x0c;  // total length 268
         v[24] = 0x00, v[25] = 248;
         refreshIpChecksum(v);
       },
       "oooooh!!! got some!", 240},
      {"IP version", [](std::vector<uint8_t> &v) { v[0] = 0x65; }, "IP VERSION - should be 4, received 6", -1},
      {"IP options", [](std::vector<uint8_t> &v) { v[0] = 0x46; }, "-IP IHL should be 5, received 6", -1},
      {"UDP port", [](std::vector<uint8_t> &v) { v[23] = 67; }, "-UDP PORT should be 68, received 67", -1},
      {"IP length longer than read", [](std::vector<uint8_t> &v) { v[2] = 0x05, v[3] = 0x00; },
       "-IP LENGTH should be 272, received 1280", -1},
      {"UDP length longer than read", [](std::vector<uint8_t> &v) { v[24] = 0x05, v[25] = 0x00; },
       "UDP length 1280 longer than the 252 bytes", -1},
      {"bytes behind the IP packet are not the message",
       [](std::vector<uint8_t> &v) { v.resize(v.size() + 16, 0xee); }, "oooooh!!! got some!", 244},
      {"the UDP datagram ends before the IP packet", [](std::vector<uint8_t> &v) { v[24] = 0x00, v[25] = 248; },
       "oooooh!!! got some!", 240},
      {"a UDP datagram shorter than the fixed part", [](std::vector<uint8_t> &v) { v[24] = 0x00, v[25] = 100; },
       "packet too short for DHCP response, received 120, minimum is 268", -1},
      {"IP checksum", [](std::vector<uint8_t> &v) { v[10] ^= 1; }, "bad IP header checksum, ignoring", -1},
      {"other transaction", [](std::vector<uint8_t> &v) { v[28 + 7] ^= 0xff; },
       "packet request Id 0x010203FB does not match expected Id 0x01020304; ignoring it.", -1},
      {"cookie", [](std::vector<uint8_t> &v) { v[28 + 236] = 0; }, "received bogus message (bad magic) -- ignoring",
       -1},
      {"longer than 1460 bytes",
       [](std::vector<uint8_t> &v) {
         v.resize(1500);
         v[2] = 1500 >> 8, v[3] = 1500 & 0xff;
         refreshIpChecksum(v);
       },
       "-IP LENGTH should be 1460, received 1500", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> v = reply(xid);
    c.edit(v);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    ASSERT_EQ(write(sv[1], v.data(), v.size()), (ssize_t)v.size());
    dhcpMessage out;
    orvLog_setLevel(LOG_LEVEL_DEBUG);
    testing::internal::CaptureStderr();
    int ret = receiveDHCPpacket(&out, xid, sv[0]);
    std::string log = testing::internal::GetCapturedStderr();
    orvLog_setLevel(LOG_LEVEL_ERR);
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(ret, c.result);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    if (ret > 0) {
      EXPECT_EQ(out.requestId, xid);
    }
  }
}

TEST(Receive, KernelSocketNeedsTheCookie)
{
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  wanInterfaceData_t r = record(false);
  dhcpMessage m;
  initialiseDHCPpacket(&r, &m, DHCP_MESSAGE_TYPE_ACK);
  dhcpMessage out;
  ASSERT_EQ(write(sv[1], &m, 300), 300);
  EXPECT_EQ(receive_kernel_packet(&out, sv[0]), 300);
  m.cookie = 0;
  ASSERT_EQ(write(sv[1], &m, 300), 300);
  EXPECT_EQ(receive_kernel_packet(&out, sv[0]), -1);
  ASSERT_EQ(write(sv[1], &m, 100), 100);  // shorter than the fixed part: no cookie read
  EXPECT_EQ(receive_kernel_packet(&out, sv[0]), -1);
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
