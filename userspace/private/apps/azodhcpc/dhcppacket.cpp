// DHCP message layer: option lists, option lookup, checksums and the five message builders.
#include "azodhcpc.h"
#include "orv_bytes.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Builds, searches and prints DHCP messages for both the discovery code and the lease code. Each
// builder starts with initialiseDHCPpacket, which leaves a zeroed message whose option list holds
// the message type and END, then sets the request id and appends options by overwriting END and
// writing a new one behind them. The send functions build on the stack and hand the message to a
// raw broadcast or to a send towards the known server. The two identity texts are process-wide and
// must be filled before a message is built.
char azoOption60[AZO_OPTION_TEXT_SIZE];
char azoOption61[AZO_OPTION_TEXT_SIZE];

namespace {

// Parameter request list; the last byte (43) only when the record asks for it.
const uint8_t kParamRequest[] = {DHCP_SUBNET, DHCP_ROUTER, DHCP_DNS_SERVER, 12, 15, 28, DHCP_VENDOR_SPECIFIC};

void addParamRequest(const wanInterfaceData_t *record, dhcpMessage *packet)
{
  // Seven codes go out with option 43 and six without it: the shorter length just leaves off the
  // final byte, so a new code has to be inserted before the last entry.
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
  // END has to be in place before the first option is added: in an all-zero list the search would
  // find no END and the message type would be dropped as if the list were full.
  packet->options[0] = DHCP_END;
  memcpy(packet->chaddr, record->macAddress, 6);
  addDhcpIntOption(packet->options, DHCP_MESSAGE_TYPE, 1, messageType);
}

// Index of END; lists built here always hold one, a list without END counts as full.
int indexOfEndOfOption(const uint8_t *options)
{
  // A list with one 1-byte option has END at index 3. Values are stepped over as length + 2, so a
  // value byte that happens to equal the END code does not stop the walk.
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

// Returns the bytes added, or 0 with the list untouched when there is no room. It writes length +
// 3 bytes from the old END, so DHCP_OPTIONS_CAPACITY has to stay at least 3 below the size of the
// array.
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
  // Big-endian whatever the CPU: for length 2 and value 0x1234 the shifts are 8 and 0, giving 12
  // 34. Higher bits that do not fit the length are cut off.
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
    end = DHCP_OPTIONS_SIZE - 2;  // not reached for lists built here
  int len = DHCP_FIXED_PART + end + 1;
  if (len & 1) {
    packet->options[end + 1] = 0;
    len++;
  }
  orvLog_debug("payload length is %d bytes", len);
  return len;
}

namespace {

enum class AreaWalk { Found, End, Broken };

// Walks one area (options, file or sname) for code; option 52 met on the way sets *over.
AreaWalk findInArea(OrvBytes area, uint8_t code, OrvBytes::Span *found, int *over)
{
  for (;;) {
    uint8_t c = area.u8();
    if (!area.ok())
      return AreaWalk::Broken;  // ran off the area without END
    if (c == DHCP_END)
      return AreaWalk::End;
    if (c == DHCP_PADDING)
      continue;
    // Every other code has a length byte, and its data must lie inside the area.
    uint8_t len = area.u8();
    OrvBytes::Span data = area.take(len);
    if (!data)
      return AreaWalk::Broken;
    if (c == code) {
      orvLog_debug("Option %d found: length %d", c, len);
      *found = data;
      return AreaWalk::Found;
    }
    if (c == DHCP_OPTION_OVER)
      *over = len >= 1 ? data.p[0] : 0;
  }
}

}  // namespace

// The areas are searched only as far as the message arrived: a reply shorter than the buffer
// leaves there whatever an earlier one held.
uint8_t *pointToDhcpOption(dhcpMessage *packet, int received, uint8_t code, uint8_t *length)
{
  if (received < DHCP_FIXED_PART)
    return nullptr;  // no fixed part, so no sname or file either
  int optionBytes = received - DHCP_FIXED_PART;
  if (optionBytes > DHCP_OPTIONS_SIZE)
    optionBytes = DHCP_OPTIONS_SIZE;
  int over = 0;
  OrvBytes::Span found;
  AreaWalk walk = findInArea(OrvBytes(packet->options, (size_t)optionBytes), code, &found, &over);
  // sname is only reached through file.
  if (walk == AreaWalk::End && (over & 1)) {
    walk = findInArea(OrvBytes(packet->file, DHCP_FILE_SIZE), code, &found, &over);
    if (walk == AreaWalk::End && (over & 2))
      walk = findInArea(OrvBytes(packet->sname, DHCP_SNAME_SIZE), code, &found, &over);
  }
  if (walk == AreaWalk::Found) {
    if (length)
      *length = (uint8_t)found.n;
    return const_cast<uint8_t *>(found.p);
  }
  if (walk == AreaWalk::Broken)
    orvLog_notice("Packet contains INVALID option formats");
  return nullptr;
}

// Ones' complement sum over big-endian 16-bit words, with a last odd byte taken as the high half
// of a word. Words ffff and 0002 add up to 10001, fold to 0002 and give fffd. The result is in
// network order, ready to store in a header.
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

// Flag 0 seeds the generator first; other values just draw the next number. Without an earlier
// seeding call the process would repeat the same sequence of ids after each start.
uint32_t generateRequestId(int flag)
{
  if (flag == 0)
    srand((unsigned)time(nullptr));
  return (uint32_t)rand();
}

void showOptions(const uint8_t *options, int optionBytes)
{
  OrvBytes r(options, optionBytes < 0 ? 0 : optionBytes < DHCP_OPTIONS_SIZE ? optionBytes : DHCP_OPTIONS_SIZE);
  for (;;) {
    uint8_t c = r.u8();
    if (!r.ok() || c == DHCP_END)
      break;
    if (c == DHCP_PADDING)
      continue;
    uint8_t len = r.u8();
    if (!r.ok())
      break;
    orvLog_debug("option: %d, length %d\n", c, len);
    // A last option cut short is still shown as far as it arrived.
    size_t shown = len < r.left() ? len : r.left();
    OrvBytes::Span data = r.take(shown);
    if (c == DHCP_VENDOR_SPECIFIC)
      orvLog_debug("\nOPTION 43 = %.*s\n", (int)data.n, (const char *)data.p);
    if (shown < len)
      break;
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

// Accepts an offer: ciaddr stays zero because the address is not yet in use, and the wanted
// address and chosen server travel as options instead. Both must already be in the record.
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
  // A renewal names the address in use here and carries neither a requested address nor a server
  // id, which is what tells it apart from the request built by buildSelectRequest.
  packet->ciaddr = record->ipAddress;
  addIdentity(packet);
  addParamRequest(record, packet);
}

// The identity options are added only for the cleanup release, and there with their full fixed
// size instead of the text length that addIdentity uses.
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

// The record must hold a lease: its own address becomes the source and the leasing server the
// destination, so this goes to one host rather than by broadcast.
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
  // A result of 0 is reported as a failure as well as a negative one, and is passed on unchanged
  // to the caller.
  int ret = sendDhcpMessageToServer(record, &packet);
  if (ret <= 0)
    perror("sendLeaseReleasePacketOnCleanup failed !!!");
  return ret;
}
