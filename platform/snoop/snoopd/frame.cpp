// Frame classification and the packet information in front of each packet sent up. Every read
// is checked against the captured length first: the bytes come from any host on the LAN.
#include "frame.h"

#include <string.h>

namespace snoopd {
namespace {

constexpr size_t kEthLen = 14;
constexpr uint16_t kEthIpv4 = 0x0800;
constexpr uint16_t kEthIpv6 = 0x86DD;
constexpr uint16_t kEthVlan = 0x8100;
constexpr uint16_t kEthQinQ = 0x88A8;
constexpr uint8_t kProtoIgmp = 2;
constexpr uint8_t kNextHopByHop = 0;
constexpr uint8_t kNextIcmpv6 = 58;
constexpr size_t kIpv6Len = 40;
constexpr size_t kHopByHopLen = 8;
constexpr size_t kIgmpMinLen = 8;
constexpr size_t kMldMinLen = 8;

uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// Names keep their terminator: vaskd reads them as fields of the same size.
void putName(uint8_t *dst, const char *name) { memcpy(dst, name, strnlen(name, kNameLen - 1)); }

bool isMldType(uint8_t t) { return t == 130 || t == 131 || t == 132 || t == 143; }

bool classifyIpv4(const uint8_t *ip, size_t avail, Frame *out)
{
  if (avail < 20 || (ip[0] >> 4) != 4)
    return false;
  size_t ihl = (size_t)(ip[0] & 0x0F) * 4;
  size_t total = be16(ip + 2);
  if (ihl < 20 || total < ihl + kIgmpMinLen || total > avail)
    return false;
  // A fragment cannot be read as a message on its own.
  if ((be16(ip + 6) & 0x3FFF) != 0)
    return false;
  if (ip[9] != kProtoIgmp)
    return false;
  out->type = kMsgIgmpPkt;
  out->ip = ip;
  out->ipLen = total;
  return true;
}

bool classifyIpv6(const uint8_t *ip, size_t avail, Frame *out)
{
  if (avail < kIpv6Len || (ip[0] >> 4) != 6)
    return false;
  size_t total = kIpv6Len + be16(ip + 4);
  if (total > avail || total < kIpv6Len + kHopByHopLen + kMldMinLen)
    return false;
  const uint8_t *hbh = ip + kIpv6Len;
  // vaskd reads the MLD message right after one 8-byte hop-by-hop header.
  if (ip[6] != kNextHopByHop || hbh[0] != kNextIcmpv6 || hbh[1] != 0)
    return false;
  if (!isMldType(hbh[kHopByHopLen]))
    return false;
  out->type = kMsgMldPkt;
  out->ip = ip;
  out->ipLen = total;
  return true;
}

}  // namespace

bool classifyFrame(const uint8_t *frame, size_t len, uint16_t tagVid, Frame *out)
{
  if (frame == nullptr || out == nullptr || len < kEthLen)
    return false;
  Frame f{};
  memcpy(f.macs, frame, sizeof(f.macs));
  f.vid = tagVid & 0x0FFF;
  size_t at = 12;
  uint16_t ethType = be16(frame + at);
  // A tag the kernel left in the frame (the first one when it took none off).
  if (ethType == kEthVlan || ethType == kEthQinQ) {
    if (len < kEthLen + 4)
      return false;
    if (f.vid == 0)
      f.vid = be16(frame + at + 2) & 0x0FFF;
    at += 4;
    ethType = be16(frame + at);
  }
  at += 2;
  const uint8_t *ip = frame + at;
  size_t avail = len - at;
  bool ok = false;
  if (ethType == kEthIpv4)
    ok = classifyIpv4(ip, avail, &f);
  else if (ethType == kEthIpv6)
    ok = classifyIpv6(ip, avail, &f);
  if (ok)
    *out = f;
  return ok;
}

namespace {

// Scope 0-2 (reserved, interface-local, link-local), and not all-nodes, which the bridge floods.
bool isLinkLocalGroup(const uint8_t *g)
{
  static const uint8_t allNodes[16] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return g[0] == 0xFF && (g[1] & 0x0F) <= 2 && memcmp(g, allNodes, 16) != 0;
}

void addChange(const uint8_t *g, bool join, LinkLocalChange *out, size_t max, size_t *n)
{
  if (*n >= max || !isLinkLocalGroup(g))
    return;
  memset(&out[*n], 0, sizeof(out[*n]));
  memcpy(out[*n].group, g, 16);
  out[*n].join = join;
  out[*n].proto = 1;
  (*n)++;
}

// The IPv4 groups vaskd refuses that the bridge would not flood once it knows a querier.
bool isLeftAsideIpv4Group(const uint8_t *g)
{
  static const uint8_t ssdp[4] = {239, 255, 255, 250}, other[4] = {224, 0, 255, 135};
  return memcmp(g, ssdp, 4) == 0 || memcmp(g, other, 4) == 0;
}

void addIpv4Change(const uint8_t *g, bool join, LinkLocalChange *out, size_t max, size_t *n)
{
  if (*n >= max || !isLeftAsideIpv4Group(g))
    return;
  memset(&out[*n], 0, sizeof(out[*n]));
  memcpy(out[*n].group, g, 4);
  out[*n].join = join;
  out[*n].proto = 0;
  (*n)++;
}

size_t igmpChanges(const Frame &frame, LinkLocalChange *out, size_t max)
{
  if (frame.ipLen < 20)
    return 0;
  size_t ihl = (size_t)(frame.ip[0] & 0x0F) * 4;
  if (ihl < 20 || frame.ipLen < ihl + 8)
    return 0;
  const uint8_t *m = frame.ip + ihl;
  size_t left = frame.ipLen - ihl;
  size_t n = 0;
  if (m[0] == 0x12 || m[0] == 0x16 || m[0] == 0x17) {
    addIpv4Change(m + 4, m[0] != 0x17, out, max, &n);
    return n;
  }
  if (m[0] != 0x22)
    return 0;
  size_t records = be16(m + 6), at = 8;
  for (size_t r = 0; r < records && at + 8 <= left; r++) {
    uint8_t type = m[at];
    size_t sources = be16(m + at + 2);
    size_t next = at + 8 + (size_t)m[at + 1] * 4 + sources * 4;
    if (next > left)
      break;  // a record cut short is not taken
    bool join = type == 2 || type == 4 || ((type == 1 || type == 5) && sources > 0);
    bool leave = (type == 1 || type == 3) && sources == 0;
    if (join || leave)
      addIpv4Change(m + at + 4, join, out, max, &n);
    at = next;
  }
  return n;
}

}  // namespace

size_t linkLocalChanges(const Frame &frame, LinkLocalChange *out, size_t max)
{
  constexpr size_t kMldAt = kIpv6Len + kHopByHopLen;
  if (frame.ip == nullptr || out == nullptr)
    return 0;
  if (frame.type == kMsgIgmpPkt)
    return igmpChanges(frame, out, max);
  if (frame.type != kMsgMldPkt || frame.ipLen < kMldAt + 24)
    return 0;
  const uint8_t *m = frame.ip + kMldAt;
  size_t left = frame.ipLen - kMldAt;
  size_t n = 0;
  if (m[0] == 131 || m[0] == 132) {
    addChange(m + 8, m[0] == 131, out, max, &n);
    return n;
  }
  if (m[0] != 143)
    return 0;
  size_t records = be16(m + 6), at = 8;
  for (size_t r = 0; r < records && at + 20 <= left; r++) {
    uint8_t type = m[at];
    size_t sources = be16(m + at + 2);
    size_t next = at + 20 + (size_t)m[at + 1] * 4 + sources * 16;
    if (next > left)
      break;  // a record cut short is not taken
    // EXCLUDE (the any-source join) or sources wanted: a member; INCLUDE of nothing: gone.
    bool join = type == 2 || type == 4 || ((type == 1 || type == 5) && sources > 0);
    bool leave = (type == 1 || type == 3) && sources == 0;
    if (join || leave)
      addChange(m + at + 4, join, out, max, &n);
    at = next;
  }
  return n;
}

void putHeader(uint8_t *out, uint16_t type, uint16_t payloadLen, uint32_t pid, size_t bodyLen)
{
  uint32_t msgLen = (uint32_t)((kHeaderLen + bodyLen + 3) & ~(size_t)3);
  uint16_t nlType = kNetlinkType, flags = 0;
  uint32_t seq = 1;
  memcpy(out, &msgLen, 4);
  memcpy(out + 4, &nlType, 2);
  memcpy(out + 6, &flags, 2);
  memcpy(out + 8, &seq, 4);
  memcpy(out + 12, &pid, 4);
  memcpy(out + 16, &type, 2);
  memcpy(out + 18, &payloadLen, 2);
}

size_t buildMessage(const PortIdentity &port, const Frame &frame, uint32_t pid, uint8_t *out, size_t cap)
{
  if (out == nullptr || frame.ip == nullptr || frame.ipLen > kMaxPacket)
    return 0;
  size_t body = kInfoLen + frame.ipLen;
  size_t total = (kHeaderLen + body + 3) & ~(size_t)3;
  if (total > cap)
    return 0;
  memset(out, 0, total);
  putHeader(out, frame.type, (uint16_t)kInfoLen, pid, body);
  uint8_t *info = out + kHeaderLen;
  putName(info, port.bridge);
  putName(info + 16, port.port);
  uint32_t pktLen = (uint32_t)frame.ipLen;
  memcpy(info + 32, &port.portNo, 4);
  memcpy(info + 36, &port.bridgeIfindex, 4);
  memcpy(info + 40, &pktLen, 4);
  memcpy(info + 44, frame.macs, 12);
  memcpy(info + 56, &frame.vid, 2);
  memcpy(info + 60, &port.portIfindex, 4);
  memcpy(info + kInfoLen, frame.ip, frame.ipLen);
  return total;
}

}  // namespace snoopd
