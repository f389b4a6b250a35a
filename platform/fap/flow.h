// The flow's datagrams: reading the start packet, building the packets sent.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace fap {

// First payload word of every datagram the engine sends, so that the
// receiving engine counts its flow and not the start packet.
constexpr uint32_t kFlowTag = 0x66617066;  // "fapf"
constexpr size_t kUdpHeader = 8;
constexpr uint32_t kMaxPayload = 65507;  // largest UDP payload over IPv4

struct StartPacket {
  uint32_t payloadLen = 0;
  uint32_t count = 0;  // 0 when the packet is too short to say
  uint32_t rate = 0;   // kbit/s
};

// Reads a start packet from an IPv4 packet (first fragment at least).
// False when it is not a well-formed UDP datagram.
bool flow_parseStart(const uint8_t *ip, size_t len, StartPacket *out);

// Internet checksum of a UDP datagram over IPv4 (addresses in network order).
uint16_t flow_udpChecksum(const uint8_t *udp, size_t len, uint32_t srcAddr, uint32_t dstAddr);

// Writes the UDP header and payload of a flow datagram into buf (at least
// kUdpHeader + payloadLen bytes). Ports are plain numbers, addresses network
// order; a zero source address leaves the checksum out.
void flow_buildDatagram(uint8_t *buf, uint32_t payloadLen, uint32_t srcAddr, uint16_t srcPort, uint32_t dstAddr,
                        uint16_t dstPort);

}  // namespace fap
