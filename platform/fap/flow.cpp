// Start packet reader and flow datagram builder, bounds-checked throughout.
#include "flow.h"

#include <arpa/inet.h>
#include <string.h>

namespace fap {

namespace {

// Reads and writes packets byte by byte in network order, so neither alignment nor the host's byte
// order matters. The parser checks each length before it uses the offset that depends on it, and
// the builder fills in the checksum last because it covers all the other bytes.
uint32_t get32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
void put16(uint8_t *p, uint16_t v)
{
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

uint32_t sumBytes(const uint8_t *p, size_t len, uint32_t sum)
{
  for (size_t i = 0; i + 1 < len; i += 2)
    sum += get16(p + i);
  // An odd last byte counts as the high half of a word padded with zero.
  if (len & 1)
    sum += (uint32_t)p[len - 1] << 8;
  return sum;
}

}  // namespace

bool flow_parseStart(const uint8_t *ip, size_t len, StartPacket *out)
{
  if (len < 20 || (ip[0] >> 4) != 4)
    return false;
  size_t ihl = (size_t)(ip[0] & 0x0f) * 4;
  if (ihl < 20 || len < ihl + kUdpHeader || ip[9] != IPPROTO_UDP)
    return false;
  if ((get16(ip + 6) & 0x1fff) != 0)  // not the first fragment
    return false;
  const uint8_t *udp = ip + ihl;
  uint16_t udpLen = get16(udp + 4);
  if (udpLen < kUdpHeader)
    return false;
  *out = StartPacket{};
  // Taken from the UDP header, since the capture may be cut: of 256 bytes kept, only 228 are
  // payload after a 20-byte IP header.
  out->payloadLen = udpLen - kUdpHeader;
  const uint8_t *payload = udp + kUdpHeader;
  size_t have = len - ihl - kUdpHeader;
  if (out->payloadLen >= 8 && have >= 8) {
    out->count = get32(payload);
    out->rate = get32(payload + 4);
  }
  return true;
}

uint16_t flow_udpChecksum(const uint8_t *udp, size_t len, uint32_t srcAddr, uint32_t dstAddr)
{
  uint32_t s = ntohl(srcAddr), d = ntohl(dstAddr);
  uint32_t sum = (s >> 16) + (s & 0xffff) + (d >> 16) + (d & 0xffff) + IPPROTO_UDP + (uint32_t)len;
  sum = sumBytes(udp, len, sum);
  // One fold can carry again: 0x2ffff becomes 0x10001, then 2.
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  uint16_t c = (uint16_t)~sum;
  return c == 0 ? 0xffff : c;  // 0 would mean "no checksum"
}

void flow_buildDatagram(uint8_t *buf, uint32_t payloadLen, uint32_t srcAddr, uint16_t srcPort, uint32_t dstAddr,
                        uint16_t dstPort)
{
  size_t len = kUdpHeader + payloadLen;
  // The checksum field must be zero while the sum is taken.
  memset(buf, 0, len);
  put16(buf, srcPort);
  put16(buf + 2, dstPort);
  put16(buf + 4, (uint16_t)len);
  uint8_t *payload = buf + kUdpHeader;
  uint8_t tag[4] = {(uint8_t)(kFlowTag >> 24), (uint8_t)(kFlowTag >> 16), (uint8_t)(kFlowTag >> 8), (uint8_t)kFlowTag};
  memcpy(payload, tag, payloadLen < 4 ? payloadLen : 4);
  if (srcAddr != 0)
    put16(buf + 6, flow_udpChecksum(buf, len, srcAddr, dstAddr));
}

}  // namespace fap
