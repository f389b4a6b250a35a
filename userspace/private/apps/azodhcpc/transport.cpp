// Transports: broadcast through a packet socket with hand-built IPv4/UDP headers, unicast
// through the kernel's UDP stack, and the checked receive from a packet socket.
#include "azodhcpc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// Keeps the calling thread from being cancelled while it owns a descriptor.
class NoCancel {
public:
  // The previous state is saved, so a thread that had cancellation disabled already still has it
  // disabled afterwards.
  NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  ~NoCancel() { pthread_setcancelstate(old_, nullptr); }

private:
  int old_;
};

// Owns the descriptor and closes it on every way out of the scope, early error returns included. A
// negative value from a failed socket call is left alone.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd()
  {
    if (fd_ >= 0)
      close(fd_);
  }
  int get() const { return fd_; }

private:
  int fd_;
};

}  // namespace

// Addresses are taken in network byte order and stored as they are, while ports come in host order
// and are swapped here. payloadLength must fit out->data. The return value is the length to send:
// a 300-byte payload gives a UDP length of 308 and a total of 328.
int buildIpUdpPacket(ip_udp_dhcp_packet *out, const dhcpMessage *payload, int payloadLength, uint32_t sourceIp,
                     int sourcePort, uint32_t destIp, int destPort)
{
  // Both checksum fields have to be zero while their sums are formed, and the unused header fields
  // must add nothing to the UDP sum.
  memset(out, 0, sizeof(*out));
  // Pseudo header in the IPv4 header's place for the UDP checksum.
  out->ip.protocol = IPPROTO_UDP;
  out->ip.saddr = sourceIp;
  out->ip.daddr = destIp;
  // For now this field holds the UDP length, as the pseudo header requires; the real total
  // replaces it after the UDP checksum.
  out->ip.totLen = htons((uint16_t)(payloadLength + sizeof(udpHeader)));
  out->udp.source = htons((uint16_t)sourcePort);
  out->udp.dest = htons((uint16_t)destPort);
  out->udp.len = htons((uint16_t)(payloadLength + sizeof(udpHeader)));
  memcpy(&out->data, payload, payloadLength);
  // The sum runs over the whole buffer, but version, TTL and the other IP fields are still zero,
  // so just the addresses, protocol, UDP length and the UDP part count. Filling in the real header
  // earlier would spoil it.
  out->udp.check = checksum(out, payloadLength + IP_UDP_HEADERS);
  // The real header.
  int total = payloadLength + IP_UDP_HEADERS;
  out->ip.totLen = htons((uint16_t)total);
  // Gives 0x45: version 4 and a header of five 32-bit words, which is 20 bytes without options.
  out->ip.verIhl = (4 << 4) | 5;
  out->ip.ttl = 64;
  // Comes last because it covers the length, version and TTL set just before.
  out->ip.check = checksum(&out->ip, sizeof(ipv4Header));
  return total;
}

int sendIPpacket(dhcpMessage *packet, uint32_t sourceIp, int sourcePort, uint32_t destIp, int destPort,
                 const uint8_t *destMac, int ifIndex)
{
  if (packet == nullptr) {
    orvLog_error("dhcpPacket not provided");
    return -1;
  }
  if (destMac == nullptr) {
    orvLog_error("dstMACaddress not provided");
    return -1;
  }
  int payloadLength = calculatePayloadLength(packet);
  NoCancel noCancel;
  // Send only: protocol 0 registers no receive hook, whose removal at bind and close would
  // wait for the kernel's RCU grace period (tens of milliseconds per message).
  Fd fd(socket(PF_PACKET, SOCK_DGRAM, 0));
  if (fd.get() < 0) {
    orvLog_error("socket call failed: errno=%d", errno);
    return -1;
  }
  struct sockaddr_ll dest = {};
  dest.sll_family = AF_PACKET;
  dest.sll_ifindex = ifIndex;
  dest.sll_halen = 6;
  memcpy(dest.sll_addr, destMac, 6);
  if (bind(fd.get(), (struct sockaddr *)&dest, sizeof(dest)) < 0) {
    orvLog_error("bind call failed: errno=%d", errno);
    return -1;
  }
  dest.sll_protocol = htons(ETH_P_IP);  // the frame's EtherType
  ip_udp_dhcp_packet out;
  int total = buildIpUdpPacket(&out, packet, payloadLength, sourceIp, sourcePort, destIp, destPort);
  int ret = (int)sendto(fd.get(), &out, total, 0, (struct sockaddr *)&dest, sizeof(dest));
  if (ret <= 0)
    orvLog_error("write on socket failed: errno=%d", errno);
  return ret;
}

namespace {

// The steps of the unicast send; *failed names the one that failed.
int unicast(dhcpMessage *packet, uint32_t sourceIp, int sourcePort, uint32_t destIp, int destPort, const char **failed)
{
  int payloadLength = calculatePayloadLength(packet);
  Fd fd(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (fd.get() < 0)
    return -1;
  int one = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
    *failed = "setsockopt failed";
    return -1;
  }
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = sourceIp;
  a.sin_port = htons((uint16_t)sourcePort);
  if (bind(fd.get(), (struct sockaddr *)&a, sizeof(a)) < 0) {
    *failed = "bind failed";
    return -1;
  }
  a.sin_addr.s_addr = destIp;
  a.sin_port = htons((uint16_t)destPort);
  if (connect(fd.get(), (struct sockaddr *)&a, sizeof(a)) < 0) {
    *failed = "connect failed";
    return -1;
  }
  int ret = (int)write(fd.get(), packet, payloadLength);
  if (ret <= 0) {
    *failed = "write failed";
    return -1;
  }
  return ret;
}

}  // namespace

// Callers learn of a failure from the return value alone; the name of the failed step is dropped.
int kernel_packet(dhcpMessage *packet, uint32_t sourceIp, int sourcePort, uint32_t destIp, int destPort)
{
  const char *failed = nullptr;
  return unicast(packet, sourceIp, sourcePort, destIp, destPort, &failed);
}

int sendDhcpMessageToServer(wanInterfaceData_t *record, dhcpMessage *packet)
{
  const char *failed = nullptr;
  int ret = unicast(packet, record->ipAddress, DHCP_CLIENT_PORT, record->dhcpServerIpAddress, DHCP_SERVER_PORT,
                    &failed);
  if (failed)
    perror(failed);
  return ret;
}

int checkDHCPpacket(ip_udp_dhcp_packet *packet, int bytes, uint32_t expectedId, dhcpMessage *payload)
{
  if (bytes < IP_UDP_HEADERS) {
    orvLog_debug("message too short, ignoring");
    return -1;
  }
  if (bytes < DHCP_MIN_PACKET) {
    orvLog_debug("packet too short for DHCP response, received %d, minimum is %d", bytes, DHCP_MIN_PACKET);
    return -1;
  }
  if (packet->ip.protocol != IPPROTO_UDP) {
    orvLog_debug("receive packet error PROTOCOL - should be %d, received %d", IPPROTO_UDP, packet->ip.protocol);
    return -1;
  }
  if ((packet->ip.verIhl >> 4) != 4) {
    orvLog_debug("receive packet error IP VERSION - should be %d, received %d", 4, packet->ip.verIhl >> 4);
    return -1;
  }
  if ((packet->ip.verIhl & 0x0f) != 5) {
    orvLog_debug("receive packet error  -IP IHL should be %d, received %d", 5, packet->ip.verIhl & 0x0f);
    return -1;
  }
  if (ntohs(packet->udp.dest) != DHCP_CLIENT_PORT) {
    orvLog_debug("receive packet error  -UDP PORT should be %d, received %d", DHCP_CLIENT_PORT,
                 ntohs(packet->udp.dest));
    return -1;
  }
  if (bytes < ntohs(packet->ip.totLen)) {
    orvLog_debug("receive packet error  -IP LENGTH should be %d, received %d", bytes, ntohs(packet->ip.totLen));
    return -1;
  }
  if (ntohs(packet->udp.len) > bytes - (int)sizeof(ipv4Header)) {
    orvLog_debug("UDP length %d longer than the %d bytes behind the IP header, ignoring", ntohs(packet->udp.len),
                 bytes - (int)sizeof(ipv4Header));
    return -1;
  }
  uint16_t sum = packet->ip.check;
  packet->ip.check = 0;
  bool good = checksum(&packet->ip, sizeof(ipv4Header)) == sum;
  packet->ip.check = sum;
  if (!good) {
    orvLog_debug("bad IP header checksum, ignoring");
    return -1;
  }
  if (packet->data.requestId != expectedId) {
    orvLog_debug("packet request Id 0x%08X does not match expected Id 0x%08X; ignoring it.\n",
                 ntohl(packet->data.requestId), ntohl(expectedId));
    return -1;
  }
  // The message is what the UDP datagram carries: bytes behind it (or behind the IP packet) are
  // not part of it.
  int len = ntohs(packet->ip.totLen) - IP_UDP_HEADERS;
  int udpPayload = ntohs(packet->udp.len) - (int)sizeof(udpHeader);
  if (udpPayload < len)
    len = udpPayload;
  if (len < DHCP_FIXED_PART) {
    orvLog_debug("packet too short for DHCP response, received %d, minimum is %d", len + IP_UDP_HEADERS,
                 DHCP_MIN_PACKET);
    return -1;
  }
  memcpy(payload, &packet->data, len);
  if (ntohl(payload->cookie) != DHCP_MAGIC) {
    orvLog_error("received bogus message (bad magic) -- ignoring");
    return -1;
  }
  orvLog_debug("oooooh!!! got some!");
  return len;
}

int receiveDHCPpacket(dhcpMessage *payload, uint32_t expectedId, int fd)
{
  ip_udp_dhcp_packet packet;
  memset(&packet, 0, sizeof(packet));
  int bytes = (int)read(fd, &packet, sizeof(packet));
  if (bytes < 0) {
    orvLog_debug("couldn't read on raw listening socket -- ignoring");
    // A read error that persists would otherwise let a caller that retries spin at full speed.
    struct timespec ts = {0, 500 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    return -1;
  }
  // The read was limited to sizeof(packet), so what is copied on cannot exceed the data part of
  // that structure.
  return checkDHCPpacket(&packet, bytes, expectedId, payload);
}

// The kernel has already removed and checked the IP and UDP headers, so the data starts at the
// DHCP message. The request id is not compared here.
int receive_kernel_packet(dhcpMessage *payload, int fd)
{
  memset(payload, 0, sizeof(*payload));
  int bytes = (int)read(fd, payload, sizeof(*payload));
  if (bytes < 0) {
    orvLog_error("tms> receive_kernel_packet ERROR !! bytes %d \n", bytes);
    return -1;
  }
  // The cookie must have been read, not left from the zeroing.
  if (bytes < DHCP_FIXED_PART || ntohl(payload->cookie) != DHCP_MAGIC) {
    orvLog_error("tms> receive_kernel_packet ERROR !! MISSING DHCP cookie \n");
    return -1;
  }
  return bytes;
}
