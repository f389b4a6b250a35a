// DHCP message layer: option lists, option lookup, checksums and the five message builders.
#include "azodhcpc.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

char azoOption60[AZO_OPTION_TEXT_SIZE];
char azoOption61[AZO_OPTION_TEXT_SIZE];

namespace {

// Parameter request list; the last byte (43) only when the record asks for it.
const uint8_t kParamRequest[] = {DHCP_SUBNET, DHCP_ROUTER, DHCP_DNS_SERVER, 12, 15, 28, DHCP_VENDOR_SPECIFIC};

void addParamRequest(const wanInterfaceData_t *record, dhcpMessage *packet)
{
  uint8_t len = record->requireOption43 ? sizeof(kParamRequest) : sizeof(kParamRequest) - 1;
  addDhcpStringOption(packet->options, DHCP_PARAM_REQ, len, kParamRequest);
}

void addIdentity(dhcpMessage *packet)
{
  addDhcpStringOption(packet->options, DHCP_CLIENT_ID, (uint8_t)strlen(azoOption61), azoOption61);
  addDhcpStringOption(packet->options, DHCP_VENDOR, (uint8_t)strlen(azoOption60), azoOption60);
}

void addAddress(dhcpMessage *packet, uint8_t code, uint32_t netAddress)
{
  addDhcpIntOption(packet->options, code, 4, ntohl(netAddress));
}

}  // namespace

void initialiseDHCPpacket(const wanInterfaceData_t *record, dhcpMessage *packet, uint8_t messageType)
{
  memset(packet, 0, sizeof(*packet));
  packet->op = 1;
  packet->htype = 1;
  packet->hlen = 6;
  packet->cookie = htonl(DHCP_MAGIC);
  packet->options[0] = DHCP_END;
  memcpy(packet->chaddr, record->macAddress, 6);
  addDhcpIntOption(packet->options, DHCP_MESSAGE_TYPE, 1, messageType);
}

// Index of END; lists built here always hold one, a list without END counts as full.
int indexOfEndOfOption(const uint8_t *options)
{
  int i = 0;
  while (i < DHCP_OPTIONS_SIZE && options[i] != DHCP_END) {
    if (options[i] == DHCP_PADDING)
      i++;
    else if (i + 1 < DHCP_OPTIONS_SIZE)
      i += options[i + 1] + 2;
    else
      break;
  }
  return i < DHCP_OPTIONS_SIZE && options[i] == DHCP_END ? i : DHCP_OPTIONS_SIZE;
}

int addDhcpStringOption(uint8_t *options, uint8_t code, uint8_t length, const void *data)
{
  int end = indexOfEndOfOption(options);
  if (end + length > DHCP_OPTIONS_CAPACITY)
    return 0;
  orvLog_debug("adding string option 0x%02x (len %d)", code, length);
  options[end] = code;
  options[end + 1] = length;
  if (length)
    memcpy(options + end + 2, data, length);
  options[end + 2 + length] = DHCP_END;
  return length + 2;
}

int addDhcpIntOption(uint8_t *options, uint8_t code, uint8_t length, uint32_t value)
{
  if (length != 1 && length != 2 && length != 4) {
    orvLog_error("Invalid integer length: %d for int option", length);
    return 0;
  }
  int end = indexOfEndOfOption(options);
  if (end + length > DHCP_OPTIONS_CAPACITY)
    return 0;
  orvLog_debug("adding int option 0x%02x (len %d)", code, length);
  uint8_t bytes[4];
  for (int k = 0; k < length; k++)
    bytes[k] = (uint8_t)(value >> (8 * (length - 1 - k)));
  options[end] = code;
  options[end + 1] = length;
  memcpy(options + end + 2, bytes, length);
  options[end + 2 + length] = DHCP_END;
  return length + 2;
}

int calculatePayloadLength(dhcpMessage *packet)
{
  int end = indexOfEndOfOption(packet->options);
  if (end >= DHCP_OPTIONS_SIZE)
    end = DHCP_OPTIONS_SIZE - 2; // not reached for lists built here
  int len = DHCP_FIXED_PART + end + 1;
  if (len & 1) {
    packet->options[end + 1] = 0;
    len++;
  }
  orvLog_debug("payload length is %d bytes", len);
  return len;
}

// The areas are searched only as far as the message arrived: a reply shorter than the buffer
// leaves there whatever an earlier one held.
uint8_t *pointToDhcpOption(dhcpMessage *packet, int received, uint8_t code, uint8_t *length)
{
  if (received < DHCP_FIXED_PART)
    return nullptr; // no fixed part, so no sname or file either
  int optionBytes = received - DHCP_FIXED_PART;
  uint8_t *area = packet->options;
  int limit = optionBytes < DHCP_OPTIONS_SIZE ? optionBytes : DHCP_OPTIONS_SIZE;
  int which = 0; // 0 options, 1 file, 2 sname
  int over = 0;
  int i = 0;
  for (;;) {
    if (i >= limit)
      break; // ran off the area without END
    uint8_t c = area[i];
    if (c == DHCP_END) {
      // sname is only reached through file.
      if (which == 0 && (over & 1)) {
        area = packet->file, limit = DHCP_FILE_SIZE, which = 1, i = 0;
        continue;
      }
      if (which == 1 && (over & 2)) {
        area = packet->sname, limit = DHCP_SNAME_SIZE, which = 2, i = 0;
        continue;
      }
      return nullptr;
    }
    if (c == DHCP_PADDING) {
      i++;
      continue;
    }
    // Every other code has a length byte, which must lie inside the area.
    if (i + 1 >= limit)
      break;
    int len = area[i + 1];
    if (c == code) {
      if (i + 1 + len < limit) {
        orvLog_debug("Option %d found: length %d", c, len);
        if (length)
          *length = (uint8_t)len;
        return area + i + 2;
      }
      break;
    }
    if (c == DHCP_OPTION_OVER) {
      if (i + 1 + len >= limit)
        break;
      over = len >= 1 ? area[i + 2] : 0;
    }
    i += len + 2;
  }
  orvLog_notice("Packet contains INVALID option formats");
  return nullptr;
}

uint16_t checksum(const void *addr, int count)
{
  const uint8_t *p = (const uint8_t *)addr;
  uint32_t sum = 0;
  while (count > 1) {
    sum += (uint32_t)((p[0] << 8) | p[1]);
    p += 2;
    count -= 2;
  }
  if (count > 0)
    sum += (uint32_t)(p[0] << 8);
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return htons((uint16_t)~sum);
}

uint32_t generateRequestId(int flag)
{
  if (flag == 0)
    srand((unsigned)time(nullptr));
  return (uint32_t)rand();
}

void showOptions(const uint8_t *options, int optionBytes)
{
  int size = optionBytes < DHCP_OPTIONS_SIZE ? optionBytes : DHCP_OPTIONS_SIZE;
  int i = 0;
  while (i < size && options[i] != DHCP_END) {
    if (options[i] == DHCP_PADDING) {
      i++;
      continue;
    }
    if (i + 1 >= size)
      break;
    int len = options[i + 1];
    orvLog_debug("option: %d, length %d\n", options[i], len);
    if (options[i] == DHCP_VENDOR_SPECIFIC) {
      int avail = size - (i + 2);
      orvLog_debug("\nOPTION 43 = %.*s\n", len < avail ? len : avail, (const char *)options + i + 2);
    }
    i += len + 2;
  }
}

// ---- Builders ----

void buildDiscover(const wanInterfaceData_t *record, dhcpMessage *packet, uint32_t xid, uint32_t requestedAddress)
{
  initialiseDHCPpacket(record, packet, DHCP_MESSAGE_TYPE_DISCOVER);
  packet->requestId = xid;
  if (requestedAddress)
    addAddress(packet, DHCP_REQUESTED_IP, requestedAddress);
  addIdentity(packet);
  addParamRequest(record, packet);
}

void buildSelectRequest(const wanInterfaceData_t *record, dhcpMessage *packet, uint32_t xid)
{
  initialiseDHCPpacket(record, packet, DHCP_MESSAGE_TYPE_REQUEST);
  packet->requestId = xid;
  addIdentity(packet);
  addAddress(packet, DHCP_REQUESTED_IP, record->ipAddress);
  addAddress(packet, DHCP_SERVER_ID, record->dhcpServerIpAddress);
  addParamRequest(record, packet);
}

void buildRenewRequest(const wanInterfaceData_t *record, dhcpMessage *packet, uint32_t xid)
{
  initialiseDHCPpacket(record, packet, DHCP_MESSAGE_TYPE_REQUEST);
  packet->requestId = xid;
  packet->ciaddr = record->ipAddress;
  addIdentity(packet);
  addParamRequest(record, packet);
}

void buildRelease(const wanInterfaceData_t *record, dhcpMessage *packet, uint32_t xid, bool onCleanup)
{
  initialiseDHCPpacket(record, packet, DHCP_MESSAGE_TYPE_RELEASE);
  packet->requestId = xid;
  packet->ciaddr = record->ipAddress;
  addAddress(packet, DHCP_REQUESTED_IP, record->ipAddress);
  addAddress(packet, DHCP_SERVER_ID, record->dhcpServerIpAddress);
  if (onCleanup) {
    // The whole fields, text and the zero bytes behind it.
    addDhcpStringOption(packet->options, DHCP_VENDOR, AZO_OPTION_TEXT_SIZE, azoOption60);
    addDhcpStringOption(packet->options, DHCP_CLIENT_ID, AZO_OPTION_TEXT_SIZE, azoOption61);
  }
}

namespace {
const uint8_t kBroadcastMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

int broadcast(wanInterfaceData_t *record, dhcpMessage *packet)
{
  return sendIPpacket(packet, INADDR_ANY, DHCP_CLIENT_PORT, INADDR_BROADCAST, DHCP_SERVER_PORT, kBroadcastMac,
                      record->ifIndex);
}
}  // namespace

int broadcastDHCPdiscoveryPacket(wanInterfaceData_t *record, uint32_t xid, uint32_t requestedAddress)
{
  dhcpMessage packet;
  buildDiscover(record, &packet, xid, requestedAddress);
  orvLog_debug("option 60: %s", azoOption60);
  int ret = broadcast(record, &packet);
  orvLog_debug("returned %d", ret);
  return ret;
}

int sendNewRequest(wanInterfaceData_t *record, uint32_t xid)
{
  dhcpMessage packet;
  buildSelectRequest(record, &packet, xid);
  return broadcast(record, &packet);
}

int sendLeaseRenewRequest(wanInterfaceData_t *record, uint32_t xid)
{
  dhcpMessage packet;
  buildRenewRequest(record, &packet, xid);
  orvLog_debug("Sending renew...");
  return kernel_packet(&packet, record->ipAddress, DHCP_CLIENT_PORT, record->dhcpServerIpAddress, DHCP_SERVER_PORT);
}

int sendLeaseReleasePacket(wanInterfaceData_t *record)
{
  dhcpMessage packet;
  buildRelease(record, &packet, generateRequestId(1), false);
  orvLog_debug("Sending release...");
  return sendDhcpMessageToServer(record, &packet);
}

int sendLeaseReleasePacketOnCleanup(wanInterfaceData_t *record)
{
  dhcpMessage packet;
  buildRelease(record, &packet, generateRequestId(1), true);
  orvLog_debug("Sending release...");
  int ret = sendDhcpMessageToServer(record, &packet);
  if (ret <= 0)
    perror("sendLeaseReleasePacketOnCleanup failed !!!");
  return ret;
}
