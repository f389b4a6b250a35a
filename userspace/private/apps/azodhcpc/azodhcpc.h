// azodhcpc: IPv4 DHCP client of the DSL and Ethernet WAN, Ethernet-WAN discovery on br0,
// and supervision of the DHCPv6 client.
#pragma once

#include "azo/azo_dhcpc.h"
#include "orv.h"

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdint.h>
#include <sys/time.h>

// ---- DHCP message layer ----

#define DHCP_MAGIC 0x63825363
#define DHCP_OPTIONS_SIZE 1192
#define DHCP_OPTIONS_CAPACITY 1188
#define DHCP_SNAME_SIZE 64
#define DHCP_FILE_SIZE 128
#define DHCP_FIXED_PART 240 /* everything before the options */
#define IP_UDP_HEADERS 28
#define DHCP_MIN_PACKET 268 /* IPv4 + UDP + the fixed part up to the cookie */

#define DHCP_CLIENT_PORT 68
#define DHCP_SERVER_PORT 67

#define DHCP_PADDING 0x00
#define DHCP_SUBNET 0x01
#define DHCP_ROUTER 0x03
#define DHCP_DNS_SERVER 0x06
#define DHCP_VENDOR_SPECIFIC 0x2b       /* 43 */
#define DHCP_REQUESTED_IP 0x32          /* 50 */
#define DHCP_LEASE_TIME 0x33            /* 51 */
#define DHCP_OPTION_OVER 0x34           /* 52 */
#define DHCP_MESSAGE_TYPE 0x35          /* 53 */
#define DHCP_SERVER_ID 0x36             /* 54 */
#define DHCP_PARAM_REQ 0x37             /* 55 */
#define DHCP_VENDOR 0x3c                /* 60 */
#define DHCP_CLIENT_ID 0x3d             /* 61 */
#define DHCP_OPTION_UPSTREAMRATE 0xf2   /* 242 */
#define DHCP_OPTION_DOWNSTREAMRATE 0xf3 /* 243 */
#define DHCP_END 0xff

#define DHCP_MESSAGE_TYPE_DISCOVER 1
#define DHCP_MESSAGE_TYPE_OFFER 2
#define DHCP_MESSAGE_TYPE_REQUEST 3
#define DHCP_MESSAGE_TYPE_DECLINE 4
#define DHCP_MESSAGE_TYPE_ACK 5
#define DHCP_MESSAGE_TYPE_NAK 6
#define DHCP_MESSAGE_TYPE_RELEASE 7
#define DHCP_MESSAGE_TYPE_INFORM 8

// The operator's server marker in option 43.
#define AZO_OPTION43_MARKER "AzoBB-DHCP"
#define AZO_OPTION43_LEN 10

struct dhcpMessage {
  uint8_t op;
  uint8_t htype;
  uint8_t hlen;
  uint8_t hops;
  uint32_t requestId;
  uint16_t secs;
  uint16_t flags;
  uint32_t ciaddr;
  uint32_t yiaddr;
  uint32_t siaddr;
  uint32_t giaddr;
  uint8_t chaddr[16];
  uint8_t sname[DHCP_SNAME_SIZE];
  uint8_t file[DHCP_FILE_SIZE];
  uint32_t cookie;
  uint8_t options[DHCP_OPTIONS_SIZE];
} __attribute__((packed));
static_assert(sizeof(dhcpMessage) == 1432, "dhcpMessage is 1432 bytes");

struct ipv4Header {
  uint8_t verIhl;
  uint8_t tos;
  uint16_t totLen;
  uint16_t id;
  uint16_t fragOff;
  uint8_t ttl;
  uint8_t protocol;
  uint16_t check;
  uint32_t saddr;
  uint32_t daddr;
} __attribute__((packed));

struct udpHeader {
  uint16_t source;
  uint16_t dest;
  uint16_t len;
  uint16_t check;
} __attribute__((packed));

struct ip_udp_dhcp_packet {
  ipv4Header ip;
  udpHeader udp;
  dhcpMessage data;
} __attribute__((packed));
static_assert(sizeof(ip_udp_dhcp_packet) == 1460, "ip_udp_dhcp_packet is 1460 bytes");

// ---- Per-WAN-side record ----

struct wanInterfaceData_t {
  int socketFD;
  int kernelSocketFD;
  int ifIndex;
  uint32_t ipAddress;            // network order
  uint32_t dhcpServerIpAddress;  // network order
  uint8_t macAddress[6];
  char requireOption43;
  char isDSL;
  char interface[8];
  int leaseTimeRemaining;
  int wanDiscover;
};

#define AZO_OPTION_TEXT_SIZE 64
extern char azoOption60[AZO_OPTION_TEXT_SIZE];
extern char azoOption61[AZO_OPTION_TEXT_SIZE];

// Option list and message builders.
void initialiseDHCPpacket(const wanInterfaceData_t *record, dhcpMessage *packet, uint8_t messageType);
int indexOfEndOfOption(const uint8_t *options);
int addDhcpIntOption(uint8_t *options, uint8_t code, uint8_t length, uint32_t value);
int addDhcpStringOption(uint8_t *options, uint8_t code, uint8_t length, const void *data);
int calculatePayloadLength(dhcpMessage *packet);
// received: the bytes of the message that arrived (sizeof(dhcpMessage) for one built here).
uint8_t *pointToDhcpOption(dhcpMessage *packet, int received, uint8_t code, uint8_t *length = nullptr);
uint16_t checksum(const void *addr, int count);
uint32_t generateRequestId(int flag);
// optionBytes: the bytes of the options area that arrived.
void showOptions(const uint8_t *options, int optionBytes);

int broadcastDHCPdiscoveryPacket(wanInterfaceData_t *record, uint32_t xid, uint32_t requestedAddress);
int sendNewRequest(wanInterfaceData_t *record, uint32_t xid);
int sendLeaseRenewRequest(wanInterfaceData_t *record, uint32_t xid);
int sendLeaseReleasePacket(wanInterfaceData_t *record);
int sendLeaseReleasePacketOnCleanup(wanInterfaceData_t *record);
// The builders without the send, for the tests and the fuzzers.
void buildDiscover(const wanInterfaceData_t *record, dhcpMessage *packet, uint32_t xid, uint32_t requestedAddress);
void buildSelectRequest(const wanInterfaceData_t *record, dhcpMessage *packet, uint32_t xid);
void buildRenewRequest(const wanInterfaceData_t *record, dhcpMessage *packet, uint32_t xid);
void buildRelease(const wanInterfaceData_t *record, dhcpMessage *packet, uint32_t xid, bool onCleanup);

// Transports.
int sendIPpacket(dhcpMessage *packet, uint32_t sourceIp, int sourcePort, uint32_t destIp, int destPort,
                 const uint8_t *destMac, int ifIndex);
int kernel_packet(dhcpMessage *packet, uint32_t sourceIp, int sourcePort, uint32_t destIp, int destPort);
int sendDhcpMessageToServer(wanInterfaceData_t *record, dhcpMessage *packet);
// Fills the IPv4 and UDP headers in front of the payload; returns the IP total length.
int buildIpUdpPacket(ip_udp_dhcp_packet *out, const dhcpMessage *payload, int payloadLength, uint32_t sourceIp,
                     int sourcePort, uint32_t destIp, int destPort);
int receiveDHCPpacket(dhcpMessage *payload, uint32_t expectedId, int fd);
// Checks a packet as read from a packet socket; same results as receiveDHCPpacket.
int checkDHCPpacket(ip_udp_dhcp_packet *packet, int bytes, uint32_t expectedId, dhcpMessage *payload);
int receive_kernel_packet(dhcpMessage *payload, int fd);

// ---- Daemon (main thread, handlers, workers) ----

enum EthLinkState { ETH_LINK_DOWN = 0, ETH_LINK_UP = 1 };

extern wanInterfaceData_t dslInterfaceData;
extern wanInterfaceData_t ethernetInterfaceData;
extern pthread_t dhcpProcessAtmThread;
extern pthread_t dhcpProcessEthThread;
extern pthread_t broadcastDiscoveryThread;
extern volatile sig_atomic_t broadcastDiscoveryAlive;
extern pthread_mutex_t broadcastDiscoveryThreadProtect;
extern int nVessaPort;
extern EthLinkState ethLinkStatus[4];
extern void *g_msgHandle;

// A thread handle that names no thread.
#define THREAD_NONE ((pthread_t)-1)

void sendDHCPeventMessage(const char *ifName, int assigned, int expired, int isDSL, int found, uint32_t ip,
                          uint32_t mask, uint32_t router, uint32_t dns, uint32_t dns1, uint32_t upRate,
                          uint32_t downRate);
void killThread(pthread_t *handle);
bool isAnyEthPortUp();
int moveWanPortToLAN(const char *ifName);
// Index 0..3 from a port name's fourth character, or -1.
int ethPortIndex(const char *ifName);
void setEthLinkStatus(const char *ifName, EthLinkState state);
void registerORVmessageOfInterestDelay(OrvMsgType type, const char *name, bool delayed);

// The handlers of the main loop.
void processMessage(OrvMsgHeader *msg);
void startDhcpOnRecord(wanInterfaceData_t *record, pthread_t *handle);
void startDiscoveryThread();
void stopDiscoveryThread();  // takes the protect mutex itself
// Under the protect mutex: stops the discovery thread unless a Vessa port was found already;
// false (nothing stopped) when one was.
bool stopDiscoveryUnlessFound();

// ---- Client state machine ----

enum DHCPC_STATE {
  DHCPC_STATE_UNKNOWN = 0,
  DHCPC_STATE_START_DISCOVERY = 1,
  DHCPC_STATE_DISCOVERING = 2,
  DHCPC_STATE_SEND_IP_REQUEST = 3,
  DHCPC_STATE_REQUESTING = 4,
  DHCPC_STATE_CONSUMING_THE_LEASE = 5,
  DHCPC_STATE_REQUESTING_LEASE_RENEWAL = 6,
};

#define DHCP_FIRST_INTERVAL_US 2000000LL
#define DHCP_INTERVAL_CAP_US 900000000LL
#define DHCP_GIVE_UP_US 300000000LL
#define DHCP_LONG_RETRY_US 1080000000LL
#define DHCP_LONG_RETRY_BASE_US 720000000LL
#define DHCP_LONG_RETRY_STEP_US 9000000LL
#define DHCP_REPLY_WAIT_SEC 5
#define DHCP_DEFAULT_LEASE 3600
#define DHCP_RENEW_LIMIT_SEC 60
#define DHCP_INFINITE_LEASE 0xffffffffu
#define DHCP_MIN_LEASE_SEC 60

void *dhcpProcess(void *record);
void threadCleanupHandler(void *record);
void closeDescriptor(wanInterfaceData_t *record);
int createIpSocketOnInterface(wanInterfaceData_t *record);
// The steps both packet sockets take. The record's socket of type (SOCK_RAW or SOCK_DGRAM), in
// place of any it had: its descriptor, or -1 (logged) when none opens.
int openPacketSocket(wanInterfaceData_t *record, int type);
// Only what the filter passes reaches fd; a failure is logged and the socket kept.
struct sock_filter;
void attachPacketFilter(int fd, struct sock_filter *filter, unsigned short count);
// Binds fd to IP frames on the record's interface; -1 (logged) when it cannot.
int bindPacketSocket(const wanInterfaceData_t *record, int fd);
int createKernelSocketOnInterface(wanInterfaceData_t *record);
int getIntefaceNetworkIndex(wanInterfaceData_t *record);
int getMACaddressOfInterface(wanInterfaceData_t *record);
void azo_sendDeleteWANInterfaceMsgToOVK(const char *ifName);
bool timeHasPassed(const OrvTimestamp *now, const OrvTimestamp *deadline);
void addMicroseconds(OrvTimestamp *tms, long long us);

// The discovery schedule of the client, as numbers (the rand() draws are given).
struct DiscoverSchedule {
  long long interval;  // µs
  long long jitter;    // µs
};
// The first DISCOVER: returns the wait in µs.
long long discoverStart(DiscoverSchedule *s, int r);
// The retry step: returns the wait in µs before the long-retry replacement; *giveUp when the rule applies.
long long discoverRetry(DiscoverSchedule *s, int r);
// The long-retry replacement of a total (r2 = rand() mod 40).
long long discoverLongRetry(long long total, int r2);
bool discoverGivesUp(const char *ifName, int wanDiscover, long long total, int wanMode);
// The half sleep of a lease with r seconds left (rr = rand() mod 40 - 20).
long long leaseHalfSleep(long long r, int rr);
// The lease period held for a server's lease time: at least DHCP_MIN_LEASE_SEC, so that a
// lease of 0 does not send the client round its exchange without pause.
uint32_t leaseToHold(uint32_t offered);
// Whether a lease can serve: the address (and with withMaskAndRouter, the mask and router) are
// neither zero, loopback, multicast nor broadcast, the mask is contiguous and the router is
// another host inside the subnet. Host order.
bool leaseAddressUsable(uint32_t ip, uint32_t mask, uint32_t router, bool withMaskAndRouter);

// Waits of the worker threads: the seams a test replaces to run them on a virtual clock.
struct AzodhcpcSeams {
  // Waits until fd is readable or the deadline; >0 readable, 0 time-out, <0 error.
  int (*waitReadable)(int fd, const OrvTimestamp *deadline);
  void (*sleepSeconds)(unsigned sec);
  // The jitter draw, rand() mod 40 - 20.
  int (*jitter)(void);
};
extern AzodhcpcSeams g_azodhcpcSeams;
int defaultWaitReadable(int fd, const OrvTimestamp *deadline);

// ---- Discovery on br0 ----

#define DISCOVERY_FRAME_SIZE 2048
void *broadcastDiscoveryOnBridge(void *record);
int createEthernetSocketOnInterface(wanInterfaceData_t *record);
int findEthernetPortofReceivedFrame(const uint8_t *srcMac, char *portName);
long long cummulativeTime(int count);
bool isAnyWanLinkUp();
// Frame checks 1-6: 0 when the frame is an OFFER for requestId, else -1. *dhcp points into the frame.
int checkDiscoveryFrame(const uint8_t *frame, int len, uint32_t requestId, const dhcpMessage **dhcp);
// Checks 1-6 of a frame; when it is an offer *out holds its DHCP part and the result is the
// number of its bytes that arrived, else -1.
int discoveryOfferFromFrame(const uint8_t *frame, int len, uint32_t requestId, dhcpMessage *out);
// The marker check: 1 the marker, 0 no option 43, -1 another length, -2 another text.
int discoveryOption43(dhcpMessage *m, int received);
// The deadline offset in µs of attempt count (from 1) after the start, or from now after 10.
long long discoveryAttemptWait(int count, int r);

// ---- DHCPv6 supervision ----

enum interfaceType {
  AZO_DHCPC_INTERFACE_TYPE_DSL = 0,
  AZO_DHCPC_INTERFACE_TYPE_ETH = 1,
  AZO_DHCPC_INTERFACE_TYPE_BRIDGE = 2,
};
#define AZODHCPC_MSG_DHCP6C_INIT_START 0x2fffff9b
#define AZO_DHCP6_OPTIONS_FILE "/var/azodhcp6_options.txt"
#define AZO_DHCP6_LINE_SIZE 288

struct interfaceInfo {
  interfaceType type;
  uint32_t dhcpcv6Pid;
};
extern interfaceInfo dhcpcv6InterfaceInfo[3];
extern volatile uint8_t systemBootup;

OrvRet getIndexOfInterface(uint32_t type, int *index);
OrvRet getDhcpcv6PidForInterface(uint32_t type, uint32_t *pid);
OrvRet setDhcpcv6PidForInterface(uint32_t type, uint32_t pid);
bool isDhcpv6ClientRunningOnInterface(uint32_t type);
OrvRet stopDhcpv6ClientOnInterface(uint32_t type);
void stopDhcpv6Clients();
OrvRet startDhcpv6ClientOnInterface(uint32_t type, const char *ifName);
OrvRet azo_getDhcp6cWaitState(uint8_t *flag);
OrvRet azo_resetDhcp6cWaitState();
void handleSntpTimeSync(int32_t correction);
void terminateDhcpv6Clients();
void azodhcp6c_options_file_init();
OrvRet writeToFile(const char *text, FILE *file);
// The two lines of the options file, each cut to 286 characters and a terminator.
void formatDhcp6OptionLines(const char *user, const char *password, const char *sw, const char *hw, const char *model,
                            const char *serial, char *line15, char *line16);
// The active record's DHCPv6 start.
void startActiveDhcpv6Client();
