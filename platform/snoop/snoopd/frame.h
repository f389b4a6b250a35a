// The frames snoopd passes up: which taps are IGMP or MLD, and the channel message built from one.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace snoopd {

constexpr size_t kNameLen = 16;
constexpr size_t kHeaderLen = 20;     // the channel header in front of every message
constexpr size_t kInfoLen = 64;       // the packet information in front of a packet
constexpr size_t kMaxMessage = 2064;  // vaskd's receive buffer: a longer message would be cut
constexpr size_t kMaxPacket = kMaxMessage - kHeaderLen - kInfoLen;

constexpr uint16_t kNetlinkType = 5;
constexpr uint16_t kMsgRegister = 1;
constexpr uint16_t kMsgIgmpPkt = 2;
constexpr uint16_t kMsgMldPkt = 4;
constexpr uint16_t kMsgIfChange = 8;
constexpr uint16_t kMsgMcCleanup = 9;
constexpr uint16_t kMsgUplinkIndication = 11;
constexpr uint16_t kMsgIgmpPurgeReporter = 12;
constexpr uint16_t kMsgMldPurgeReporter = 13;

// A port a frame came in on, as the packet information names it.
struct PortIdentity {
  char bridge[kNameLen];
  char port[kNameLen];
  uint32_t portNo;
  uint32_t bridgeIfindex;  // vaskd knows the bridge, not its ports, by ifindex
  uint32_t portIfindex;
};

// What a frame carries, when it is one to pass up: the IP packet inside it.
struct Frame {
  uint16_t type;  // kMsgIgmpPkt or kMsgMldPkt
  const uint8_t *ip;
  size_t ipLen;  // from the IP header's own length, without the link's padding
  uint8_t macs[12];
  uint16_t vid;
};

// Classifies a frame as a port tap read it (Ethernet header first). tagVid is the VLAN the
// kernel took off the frame (0 for none). False for anything but a whole, unfragmented IGMP
// packet or an MLD message behind exactly one 8-byte hop-by-hop header.
bool classifyFrame(const uint8_t *frame, size_t len, uint16_t tagVid, Frame *out);

// Writes the channel message for a frame into out: header, packet information, packet, padded
// to a multiple of 4. Its length, or 0 when it does not fit in cap or in vaskd's buffer.
size_t buildMessage(const PortIdentity &port, const Frame &frame, uint32_t pid, uint8_t *out, size_t cap);

// A change of a group that vaskd leaves aside although the bridge would snoop it: link-local-
// scope IPv6 groups (the solicited-node groups of neighbour discovery and their like) and the
// IPv4 groups outside 224.0.0.0/24 that vaskd refuses (SSDP's 239.255.255.250, 224.0.255.135).
// The module keeps them in the bridge itself, as the bridge's own snooping would.
struct LinkLocalChange {
  uint8_t group[16];  // IPv4: the first 4 bytes
  bool join;
  int proto;  // 0 IGMP, 1 MLD
};
constexpr size_t kMaxLinkLocalChanges = 32;

// Those changes in an IGMP frame (v1/v2 report, v2 leave, v3 records) or an MLD frame (v1
// report or done, v2 records), at most max of them; their count. Records are walked only as
// far as the packet's own length.
size_t linkLocalChanges(const Frame &frame, LinkLocalChange *out, size_t max);

// Writes a channel header; the message length is rounded up to a multiple of 4.
void putHeader(uint8_t *out, uint16_t type, uint16_t payloadLen, uint32_t pid, size_t bodyLen);

}  // namespace snoopd
