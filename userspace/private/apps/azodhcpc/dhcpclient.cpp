// The DHCP client thread: discover, select, hold the lease by renewing it, report to ovk.
#include "azodhcpc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <limits.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Runs a DHCP client for one interface as a thread built around a state machine. dhcpProcess
// installs the cleanup handler and calls runClient, which opens two sockets and then runs one step
// function per pass, each step choosing the next state in ClientState. Discovery and request
// replies are read from the packet socket, renewal replies from the ordinary UDP socket. Waits,
// sleeps and jitter go through g_dhcpWaits. Cancellation is held off around sends, LED updates and
// the locked section, so a cancelled thread leaves no half-done work, and the descriptors live in
// the record where the handler can close them.
void defaultSleep(unsigned sec) { sleep(sec); }

// Gives -20 to 19, used as a percentage by discoverRetry and leaseHalfSleep and as steps of 20 ms
// by discoverStart.
int jitterDraw() { return rand() % 40 - 20; }

void cancelState(int state) { pthread_setcancelstate(state, nullptr); }

#define IP_ARGS(a)                                                                                              \
  (unsigned long)(((a) >> 24) & 0xff), (unsigned long)(((a) >> 16) & 0xff), (unsigned long)(((a) >> 8) & 0xff), \
      (unsigned long)((a)&0xff)

}  // namespace

// Turns the absolute deadline into the time left, so repeated calls with one deadline never
// stretch the total wait. The result is that of select: positive when readable, 0 on timeout, -1
// on error. Callers test timeHasPassed first, so the difference is taken from a deadline still
// ahead.
int defaultWaitReadable(int fd, const OrvTimestamp *deadline)
{
  OrvTimestamp now, left;
  orvTms_get(&now);
  orvTms_delta(deadline, &now, &left);
  struct timeval tv = {(time_t)left.sec, (suseconds_t)(left.nsec / 1000)};
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  return select(fd + 1, &set, nullptr, nullptr, &tv);
}

AzodhcpcSeams g_azodhcpcSeams = {defaultWaitReadable, defaultSleep, jitterDraw};

// Nanoseconds decide only when the seconds are equal, and a time exactly on the deadline counts as
// passed.
bool timeHasPassed(const OrvTimestamp *now, const OrvTimestamp *deadline)
{
  if (now->sec != deadline->sec)
    return now->sec > deadline->sec;
  return now->nsec >= deadline->nsec;
}

void addMicroseconds(OrvTimestamp *tms, long long us)
{
  if (us < 0)
    us = 0;  // a deadline is never set in the past
  tms->sec += (UINT32)(us / 1000000);
  UINT64 ns = (UINT64)tms->nsec + (UINT64)(us % 1000000) * 1000;
  tms->sec += (UINT32)(ns / NSECS_IN_SEC);
  tms->nsec = (UINT32)(ns % NSECS_IN_SEC);
}

// Starts a fresh schedule and returns the first wait in microseconds. Each unit of r is 20 ms, so
// the range of -20 to 19 shifts the wait by -400 to +380 ms.
long long discoverStart(DiscoverSchedule *s, int r)
{
  s->jitter = (long long)r * 20000;
  s->interval = DHCP_FIRST_INTERVAL_US;
  return s->interval + s->jitter;
}

long long discoverRetry(DiscoverSchedule *s, int r)
{
  s->interval *= 2;
  if (s->interval > DHCP_INTERVAL_CAP_US) {
    s->interval = DHCP_INTERVAL_CAP_US;
    // Dropping the carried jitter at the cap keeps the wait between 80 and 119 percent of it;
    // otherwise the jitter would pile up over endless retries.
    s->jitter = 0;
  }
  s->jitter += (long long)r * (s->interval / 100);
  return s->interval + s->jitter;
}

// A wait up to the limit passes unchanged; a longer one is replaced by a base plus r2 steps, which
// spreads the retries of clients that have been searching for long.
long long discoverLongRetry(long long total, int r2)
{
  if (total > DHCP_LONG_RETRY_US)
    return DHCP_LONG_RETRY_BASE_US + (long long)r2 * DHCP_LONG_RETRY_STEP_US;
  return total;
}

// All four conditions must hold. It is the same rule that stepRetry applies inline, with the mode
// passed in as a value; the name test ignores case.
bool discoverGivesUp(const char *ifName, int wanDiscover, long long total, int wanMode)
{
  return strncasecmp(ifName, "eth", 3) == 0 && wanDiscover && total > DHCP_GIVE_UP_US && wanMode == WAN_MODE_AUTO;
}

long long leaseHalfSleep(long long r, int rr)
{
  long long half = r / 2;
  return half + half * rr / 100;
}

uint32_t leaseToHold(uint32_t offered)
{
  if (offered != DHCP_INFINITE_LEASE && offered < DHCP_MIN_LEASE_SEC) {
    orvLog_error("lease time of %u s is too short, holding it for %d s", (unsigned)offered, DHCP_MIN_LEASE_SEC);
    return DHCP_MIN_LEASE_SEC;
  }
  return offered;
}

namespace {
bool usableHost(uint32_t a)
{
  uint32_t first = a >> 24;
  // Not 0/8 ("this network"), 127/8 (loopback), 224/4 (multicast) nor the limited broadcast.
  return first != 0 && first != 127 && (first & 0xf0) != 0xe0 && a != 0xffffffffu;
}
}  // namespace

bool leaseAddressUsable(uint32_t ip, uint32_t mask, uint32_t router, bool withMaskAndRouter)
{
  if (!usableHost(ip))
    return false;
  if (!withMaskAndRouter)
    return true;
  // A contiguous mask of at least one bit.
  if (mask == 0 || ((~mask + 1) & ~mask) != 0)
    return false;
  if (!usableHost(router) || router == ip || (router & mask) != (ip & mask))
    return false;
  // Neither may be the subnet's own address or its broadcast (which /31 and /32 do not have).
  uint32_t hostBits = ~mask;
  if (hostBits > 1) {
    uint32_t both[] = {ip, router};
    for (uint32_t a : both)
      if ((a & hostBits) == 0 || (a & hostBits) == hostBits)
        return false;
  }
  return true;
}

// Writing -1 after each close makes a second call harmless. That matters because the kernel reuses
// descriptor numbers, and a repeated close could hit one opened by another thread.
void closeDescriptor(wanInterfaceData_t *record)
{
  if (record->socketFD != -1) {
    close(record->socketFD);
    record->socketFD = -1;
  }
  if (record->kernelSocketFD != -1) {
    close(record->kernelSocketFD);
    record->kernelSocketFD = -1;
  }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces the sanitizer through __has_feature, GCC through __SANITIZE_ADDRESS__; both lead
// to the same macro.
#define AZO_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define AZO_ASAN 1
#endif
#ifdef AZO_ASAN
#include <sanitizer/asan_interface.h>
#endif

// Runs on cancellation and, through the pop in dhcpProcess, on a normal end as well. After giveUp
// it finds both descriptors at -1 and closes nothing.
void threadCleanupHandler(void *arg)
{
#ifdef AZO_ASAN
  // Cancellation jumps back over the frames below without running their epilogues, so the
  // address sanitizer still takes their stack for live locals: forget them before using it.
  char *here = (char *)__builtin_frame_address(0);
  // The abandoned frames lie at lower addresses because the stack grows downwards, so the 64 KiB
  // below this frame are cleared.
  __asan_unpoison_memory_region(here - 65536, 65536);
#endif
  wanInterfaceData_t *record = (wanInterfaceData_t *)arg;
  orvLog_debug("Cleaning up Unclosed Sockets from Threads socketFD=%d,kernelSocketFD=%d ", record->socketFD,
               record->kernelSocketFD);
  if (record->socketFD != -1) {
    orvLog_debug("socketFD is not -1 \n");
    close(record->socketFD);
    record->socketFD = -1;
  }
  if (record->kernelSocketFD != -1) {
    orvLog_debug("kernelSocketFD is not -1 \n");
    close(record->kernelSocketFD);
    record->kernelSocketFD = -1;
  }
}

int getIntefaceNetworkIndex(wanInterfaceData_t *record)
{
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", record->interface);
  // Borrows the socket of the record if it is open and otherwise makes a temporary one, which is
  // the only one closed below.
  int fd = record->socketFD >= 0 ? record->socketFD : socket(AF_INET, SOCK_DGRAM, 0);
  int ret = fd < 0 ? -1 : ioctl(fd, SIOCGIFINDEX, &ifr);
  // Saved at once, because the close that follows may change errno before it is logged.
  int err = errno;
  if (fd >= 0 && fd != record->socketFD)
    close(fd);
  if (ret < 0) {
    orvLog_error("FAILED to get network index of interface %s, SIOCGIFINDEX returned %s", record->interface,
                 strerror(err));
    return -1;
  }
  record->ifIndex = ifr.ifr_ifindex;
  orvLog_debug("network interface %s is index %d", record->interface, record->ifIndex);
  return 0;
}

int getMACaddressOfInterface(wanInterfaceData_t *record)
{
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", record->interface);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int ret = fd < 0 ? -1 : ioctl(fd, SIOCGIFHWADDR, &ifr);
  int err = errno;
  if (fd >= 0)
    close(fd);
  if (ret < 0) {
    orvLog_error("SIOCGIFHWADDR failed! %s", strerror(err));
    return -1;
  }
  memcpy(record->macAddress, ifr.ifr_hwaddr.sa_data, 6);
  const uint8_t *m = record->macAddress;
  orvLog_debug("network interface hardware address %02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return 0;
}

namespace {

// IPv4 datagrams (the socket sees them from the IP header on) that are UDP, not a fragment,
// to port 68: everything else on the WAN would only queue up between the exchanges.
struct sock_filter kClientPortFilter[] = {
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),  // protocol
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 6),
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),  // flags and fragment offset
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 4, 0),
    BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // header length
    BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),   // UDP destination port
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, DHCP_CLIENT_PORT, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

}  // namespace

int openPacketSocket(wanInterfaceData_t *record, int type)
{
  if (record->socketFD != -1) {
    close(record->socketFD);
    record->socketFD = -1;
  }
  // The protocol comes with the bind: changing it on an open socket waits for an RCU grace period.
  int fd = socket(PF_PACKET, type, 0);
  if (fd < 0) {
    orvLog_error("FAILED to get network index of interface %s, SIOCGIFINDEX returned %s", record->interface,
                 strerror(errno));
    return -1;
  }
  record->socketFD = fd;
  return fd;
}

void attachPacketFilter(int fd, struct sock_filter *filter, unsigned short count)
{
  struct sock_fprog prog = {count, filter};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) < 0)
    orvLog_error("SO_ATTACH_FILTER failed! %s", strerror(errno));
}

int bindPacketSocket(const wanInterfaceData_t *record, int fd)
{
  struct sockaddr_ll sll = {};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_IP);
  sll.sll_ifindex = record->ifIndex;
  if (bind(fd, (struct sockaddr *)&sll, sizeof(sll)) < 0) {
    orvLog_error("bind call failed: interface:%s errno=%d", record->interface, errno);
    return -1;
  }
  return 0;
}

int createIpSocketOnInterface(wanInterfaceData_t *record)
{
  int fd = openPacketSocket(record, SOCK_DGRAM);
  if (fd < 0)
    return -1;
  if (getIntefaceNetworkIndex(record) < 0 || getMACaddressOfInterface(record) < 0) {
    close(fd);
    record->socketFD = -1;
    return -1;
  }
  // Before the bind, so that nothing unfiltered is ever queued.
  attachPacketFilter(fd, kClientPortFilter, sizeof(kClientPortFilter) / sizeof(kClientPortFilter[0]));
  if (bindPacketSocket(record, fd) < 0) {
    close(fd);
    record->socketFD = -1;
    return -1;
  }
  return fd;
}

// Opens the UDP socket on the client port that stepRenewal reads. The descriptor enters the record
// only when all steps have succeeded; until then this function closes it itself.
int createKernelSocketOnInterface(wanInterfaceData_t *record)
{
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) {
    orvLog_error("socket call failed: errno=%d", errno);
    return -1;
  }
  int one = 1;
  // Stays 0 while the steps succeed; otherwise it keeps the source line of the failed one for the
  // log.
  int line = 0;
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", record->interface);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = INADDR_ANY;
  a.sin_port = htons(DHCP_CLIENT_PORT);
  // The options come before bind: address reuse has to be set by then, and tying the socket to the
  // device lets clients on other interfaces use the same port.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0)
    line = __LINE__;
  else if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) < 0)
    line = __LINE__;
  else if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, &ifr, sizeof(ifr)) < 0)
    line = __LINE__;
  else if (bind(fd, (struct sockaddr *)&a, sizeof(a)) < 0)
    line = __LINE__;
  if (line) {
    orvLog_error("createKernelSocketOnInterface FAILED file %s line %d\n", __FILE__, line);
    close(fd);
    return -1;
  }
  record->kernelSocketFD = fd;
  return fd;
}

// Sends the port index derived from the interface name and does not wait for an answer.
void azo_sendDeleteWANInterfaceMsgToOVK(const char *ifName)
{
  int port = ethPortIndex(ifName);
  OrvMsgHeader msg = EMPTY_MSG_HEADER;
  msg.type = ORV_MSG_MOVE_ETHPORT_TO_BRIDGE;
  msg.src = EID_AZODHCPC;
  msg.dst = EID_OVK;
  msg.flags.request = 1;
  msg.wordData = (UINT32)port;
  orvLog_error("send msg id[0X%X] to ovk, (port=%d)", msg.type, port);
  orvMsg_send(g_msgHandle, &msg);
}

namespace {

struct ClientState {
  DHCPC_STATE state = DHCPC_STATE_START_DISCOVERY;
  // The port this thread was started on: the main thread may hand the record to a new
  // discovery while this thread still runs, and the give-up must move this thread's port.
  char ifName[sizeof(wanInterfaceData_t::interface)] = {0};
  uint32_t xid = 0;
  DiscoverSchedule schedule = {0, 0};
  dhcpMessage reply;
  int replyLength = 0;  // bytes of reply that arrived
  uint32_t mask = 0, router = 0, dns = 0, dns1 = 0;
  OrvTimestamp wait = {0, 0};
  // Seconds of the monotonic clock in 64 bits: a lease may end beyond 2^32 s.
  long long leaseEnd = 0;
  bool infinite = false;
};

void ledUp(const char *ifName)
{
  cancelState(PTHREAD_CANCEL_DISABLE);
  azoLed_updateWanLed(ORV_MSG_WAN_LINK_UP, ifName);
  cancelState(PTHREAD_CANCEL_ENABLE);
}

void report(const char *ifName, int assigned, int expired, int isDSL, uint32_t ip, uint32_t mask, uint32_t router,
            uint32_t dns, uint32_t dns1, uint32_t up, uint32_t down)
{
  sendDHCPeventMessage(ifName, assigned, expired, isDSL, 0, ip, mask, router, dns, dns1, up, down);
}

uint32_t option32(ClientState *s, uint8_t code, bool *found, uint8_t *lenOut = nullptr)
{
  uint8_t len = 0;
  uint8_t *d = pointToDhcpOption(&s->reply, s->replyLength, code, &len);
  if (lenOut)
    *lenOut = len;
  if (d == nullptr || len < 4) {
    *found = false;
    return 0;
  }
  *found = true;
  return ((uint32_t)d[0] << 24) | ((uint32_t)d[1] << 16) | ((uint32_t)d[2] << 8) | d[3];
}

int messageType(ClientState *s)
{
  uint8_t len = 0;
  uint8_t *d = pointToDhcpOption(&s->reply, s->replyLength, DHCP_MESSAGE_TYPE, &len);
  return d && len >= 1 ? d[0] : -1;
}

// The type of a reply awaited as an ACK; -1 (logged) when it has none.
int ackType(ClientState *s)
{
  int type = messageType(s);
  if (type < 0)
    orvLog_error("couldnt get message type option from dhcpPacket");
  return type;
}

// The lease an ACK grants, as held; without one, the default hour, said at error level on the
// first ACK and to the system log on a renewal.
uint32_t ackedLease(ClientState *s, bool renewal)
{
  orvLog_debug("AZODHCPC: recieved: DHCP ACK");
  showOptions(s->reply.options, s->replyLength - DHCP_FIXED_PART);
  bool found;
  uint32_t lease = option32(s, DHCP_LEASE_TIME, &found);
  if (found && renewal) {
    orvLog_debug("\nAZODHCPC: renewed lease period: %lu Seconds\n", (unsigned long)lease);
  } else if (found) {
    orvLog_debug("AZODHCPC: lease period: %lu Seconds\n", (unsigned long)lease);
  } else if (renewal) {
    lease = DHCP_DEFAULT_LEASE;
    orvLog_debug("No lease time with ACK, using 1 hour lease");
    syslog(LOG_CRIT, "No lease time with ACK, using 1 hour lease\n");
  } else {
    lease = DHCP_DEFAULT_LEASE;
    orvLog_error("No lease time with ACK, using 1 hour lease");
  }
  return leaseToHold(lease);
}

bool option43Matches(ClientState *s, bool *present, uint8_t *lenOut)
{
  uint8_t len = 0;
  uint8_t *d = pointToDhcpOption(&s->reply, s->replyLength, DHCP_VENDOR_SPECIFIC, &len);
  *present = d != nullptr;
  *lenOut = len;
  return d && len == AZO_OPTION43_LEN && memcmp(d, AZO_OPTION43_MARKER, AZO_OPTION43_LEN) == 0;
}

void newDeadline(OrvTimestamp *t, long long us)
{
  orvTms_get(t);
  addMicroseconds(t, us);
}

void stepStartDiscovery(wanInterfaceData_t *record, ClientState *s)
{
  orvLog_debug("Entered DHCPC_STATE_START_DISCOVERY state (socket %d)\n", record->socketFD);
  long long total = discoverStart(&s->schedule, g_azodhcpcSeams.jitter());
  newDeadline(&s->wait, total);
  s->xid = generateRequestId(1);
  broadcastDHCPdiscoveryPacket(record, s->xid, 0);
  s->state = DHCPC_STATE_DISCOVERING;
}

// Returns false when the thread gives up.
bool stepRetry(wanInterfaceData_t *record, ClientState *s)
{
  long long total = discoverRetry(&s->schedule, g_azodhcpcSeams.jitter());
  orvLog_debug("discoverRetryTotal - %d ", (int)total);
  if (strncasecmp(s->ifName, "eth", 3) == 0 && record->wanDiscover && total > DHCP_GIVE_UP_US) {
    // A data-model lock section: never cancelled inside.
    cancelState(PTHREAD_CANCEL_DISABLE);
    int mode = getWANmode();
    cancelState(PTHREAD_CANCEL_ENABLE);
    if (mode == WAN_MODE_AUTO)
      return false;
  }
  total = discoverLongRetry(total, rand() % 40);
  newDeadline(&s->wait, total);
  s->xid = generateRequestId(1);
  broadcastDHCPdiscoveryPacket(record, s->xid, 0);
  return true;
}

void giveUp(wanInterfaceData_t *record, const char *ifName)
{
  cancelState(PTHREAD_CANCEL_DISABLE);
  closeDescriptor(record);
  orvLog_debug("Moving WAN ethernet Port %s to Bridge", ifName);
  if (orvLck_acquireLockTraced(__FUNCTION__) != ORVRET_SUCCESS) {
    orvLog_error("could not acquire lock");
  } else {
    if (moveWanPortToLAN(ifName) != 0)
      orvLog_error("error wanPortToLAN");
    orvLck_releaseLockTraced(__FUNCTION__);
  }
  orvLog_debug("sending message to OVK to Delete WAN Interface");
  azo_sendDeleteWANInterfaceMsgToOVK(ifName);
  cancelState(PTHREAD_CANCEL_ENABLE);
}

// Returns false when the thread gives up.
bool stepDiscovering(wanInterfaceData_t *record, ClientState *s)
{
  orvLog_debug("Entered DHCPC_STATE_DISCOVERING state\n");
  OrvTimestamp now;
  orvTms_get(&now);
  if (timeHasPassed(&now, &s->wait))
    return stepRetry(record, s);
  if (g_azodhcpcSeams.waitReadable(record->socketFD, &s->wait) <= 0) {
    orvLog_debug("Timed out waiting on raw socket for response\n");
    return true;
  }
  s->replyLength = receiveDHCPpacket(&s->reply, s->xid, record->socketFD);
  if (s->replyLength < 0) {
    orvLog_debug("Incorrect packet received\n");
    return true;
  }
  int type = messageType(s);
  if (type < 0) {
    orvLog_error("couldnt get option from dhcpPacket -- ignoring");
    return true;
  }
  if (type != DHCP_MESSAGE_TYPE_OFFER)
    return true;
  showOptions(s->reply.options, s->replyLength - DHCP_FIXED_PART);
  bool found;
  uint32_t server = option32(s, DHCP_SERVER_ID, &found);
  if (!found) {
    orvLog_error("DHCP OFFER with no server IP address!");
    return true;
  }
  uint32_t yi = ntohl(s->reply.yiaddr);
  if (!leaseAddressUsable(yi, 0, 0, false)) {
    orvLog_error("DHCP OFFER of address %lu.%lu.%lu.%lu, which cannot serve: ignoring it", IP_ARGS(yi));
    return true;
  }
  record->dhcpServerIpAddress = htonl(server);
  record->ipAddress = s->reply.yiaddr;
  orvLog_debug("\nAZODHCPC: DHCP SERVER %03lu.%03lu.%03lu.%03lu responded offering IP:%03lu.%03lu.%03lu.%03lu \n",
               IP_ARGS(server), IP_ARGS(yi));
  orvLog_debug("\ninterfaceData->interface = %s while processing DHCP OFFER\n", s->ifName);
  if (strncasecmp(s->ifName, "eth", 3) == 0) {
    bool present;
    uint8_t len;
    bool ok = option43Matches(s, &present, &len);
    if (!present) {
      orvLog_debug("\nDHCP OFFER doesn't contain option 43. Hence ignoring...\n");
      return true;
    }
    orvLog_debug("Server response: Option 43 received");
    if (len != AZO_OPTION43_LEN) {
      orvLog_debug("\nIn DHCP OFFER the length of option 43 is not 10. Hence Ignoring...\n");
      return true;
    }
    if (!ok) {
      orvLog_debug("\nDHCP OFFER doesn't contain a valid option 43. Hence Ignoring...\n");
      return true;
    }
    orvLog_debug("\nDHCP OFFER contains a valid option 43\n");
  } else {
    orvLog_debug("\nNot checking option 43 in DHCP OFFER since interfaceData->interface = %s\n", s->ifName);
  }
  s->state = DHCPC_STATE_SEND_IP_REQUEST;
  return true;
}

void stepSendRequest(wanInterfaceData_t *record, ClientState *s)
{
  orvLog_debug("Entered DHCPC_STATE_SEND_IP_REQUEST state");
  ledUp(s->ifName);
  cancelState(PTHREAD_CANCEL_DISABLE);
  int ret = sendNewRequest(record, s->xid);
  cancelState(PTHREAD_CANCEL_ENABLE);
  if (ret < 0) {
    orvLog_error("Failed to send offer selection!");
    return;
  }
  newDeadline(&s->wait, DHCP_REPLY_WAIT_SEC * 1000000LL);
  s->state = DHCPC_STATE_REQUESTING;
}

// Mask, router, DNS and rates of an ACK; false when mask or router is missing.
bool readLease(ClientState *s, bool renewal, uint32_t *up, uint32_t *down)
{
  bool found;
  s->mask = option32(s, DHCP_SUBNET, &found);
  if (!found) {
    orvLog_debug("DHCP packet missing SUBNET MASK option");
    return false;
  }
  orvLog_debug("Subnet option: (0x%X)", s->mask);
  s->router = option32(s, DHCP_ROUTER, &found);
  if (!found) {
    orvLog_debug("DHCP packet missing ROUTER option");
    return false;
  }
  orvLog_debug("Router option:  (0x%X)", s->router);
  uint32_t yi = ntohl(s->reply.yiaddr);
  if (!leaseAddressUsable(yi, s->mask, s->router, true)) {
    orvLog_error("DHCP ACK of address %lu.%lu.%lu.%lu mask %lu.%lu.%lu.%lu router %lu.%lu.%lu.%lu, which cannot "
                 "serve: ignoring it",
                 IP_ARGS(yi), IP_ARGS(s->mask), IP_ARGS(s->router));
    return false;
  }
  uint8_t len = 0;
  s->dns = option32(s, DHCP_DNS_SERVER, &found, &len);
  if (found) {
    uint8_t *d = pointToDhcpOption(&s->reply, s->replyLength, DHCP_DNS_SERVER);
    s->dns1 = len >= 8 ? ((uint32_t)d[4] << 24) | ((uint32_t)d[5] << 16) | ((uint32_t)d[6] << 8) | d[7] : 0;
    if (renewal)
      orvLog_debug("DNS option:  (0x%X)", s->dns);
    else
      orvLog_debug("DNS option:  (0x%X)(0x%X)", s->dns, s->dns1);
  } else {
    orvLog_debug("DHCP packet missing  DNS SERVER option");
    s->dns = s->dns1 = 0;
  }
  *up = option32(s, DHCP_OPTION_UPSTREAMRATE, &found);
  if (found)
    orvLog_debug("DNS option upstreamRate:  (0x%d)", *up);
  else if (renewal)
    orvLog_debug("DHCP packet missing  DNS SERVER option DHCP_OPTION_UPSTREAMRATE");
  else
    orvLog_notice("DHCP packet missing  DNS SERVER option DHCP_OPTION_UPSTREAMRATE");
  *down = option32(s, DHCP_OPTION_DOWNSTREAMRATE, &found);
  if (found)
    orvLog_debug("DNS option downstreamRate:  (0x%d)", *down);
  else if (renewal)
    orvLog_debug("DHCP packet missing  DNS SERVER option DHCP_OPTION_DOWNSTREAMRATE");
  else
    orvLog_notice("DHCP packet missing  DNS SERVER option DHCP_OPTION_DOWNSTREAMRATE");
  return true;
}

int recordLease(uint32_t lease) { return lease > (uint32_t)INT_MAX ? INT_MAX : (int)lease; }

void startLease(ClientState *s, uint32_t lease)
{
  OrvTimestamp now;
  orvTms_get(&now);
  s->infinite = lease == DHCP_INFINITE_LEASE;
  s->leaseEnd = (long long)now.sec + lease;
  if (s->infinite)
    orvLog_notice("infinite lease: held without renewal, it never expires");
}

void stepRequesting(wanInterfaceData_t *record, ClientState *s)
{
  orvLog_debug("Entered DHCPC_STATE_REQUESTING state\n");
  OrvTimestamp now;
  orvTms_get(&now);
  if (timeHasPassed(&now, &s->wait)) {
    syslog(LOG_CRIT,
           "DHCPC_STATE_REQUESTING no valid response received. Falling back to DHCPC_STATE_START_DISCOVERY\n");
    s->state = DHCPC_STATE_START_DISCOVERY;
    return;
  }
  if (g_azodhcpcSeams.waitReadable(record->socketFD, &s->wait) <= 0) {
    orvLog_debug("Timed out waiting on raw socket for request IP response\n");
    return;
  }
  int ret = receiveDHCPpacket(&s->reply, s->xid, record->socketFD);
  s->replyLength = ret;
  if (ret < 0) {
    orvLog_debug("receive returned:%d", ret);
    return;
  }
  int type = ackType(s);
  if (type < 0)
    return;
  if (type == DHCP_MESSAGE_TYPE_NAK) {
    orvLog_debug("Received DHCP NAK");
    s->state = DHCPC_STATE_START_DISCOVERY;
    return;
  }
  if (type != DHCP_MESSAGE_TYPE_ACK) {
    orvLog_debug("Unexpected message type: %d while waiting for ACK", type);
    return;
  }
  uint32_t lease = ackedLease(s, false);
  record->leaseTimeRemaining = recordLease(lease);
  bool present;
  uint8_t len;
  if (option43Matches(s, &present, &len)) {
    orvLog_debug("Offer response: option 43 received");
    orvLog_debug("DHCP OFFER contains a valid option 43\n");
  }
  uint32_t up = 0, down = 0;
  if (!readLease(s, false, &up, &down))
    return;
  ledUp(s->ifName);
  report(s->ifName, 1, 0, record->isDSL, ntohl(s->reply.yiaddr), s->mask, s->router, s->dns, s->dns1, up, down);
  startLease(s, lease);
  s->state = DHCPC_STATE_CONSUMING_THE_LEASE;
}

// Whole seconds to the lease's end, or -1 once it has passed.
long long secondsLeft(const ClientState *s, const OrvTimestamp *now)
{
  long long nowNs = (long long)now->sec * NSECS_IN_SEC + now->nsec;
  long long endNs = s->leaseEnd * NSECS_IN_SEC;
  return nowNs >= endNs ? -1 : (endNs - nowNs) / NSECS_IN_SEC;
}

void stepConsuming(wanInterfaceData_t *record, ClientState *s)
{
  orvLog_debug("Entered DHCPC_STATE_CONSUMING_THE_LEASE state(lease= %d)\n", record->leaseTimeRemaining);
  if (s->infinite) {
    // Nothing to renew and nothing runs out: only the main thread ends this.
    pthread_testcancel();
    g_azodhcpcSeams.sleepSeconds(DHCP_DEFAULT_LEASE);
    pthread_testcancel();
    return;
  }
  OrvTimestamp now;
  orvTms_get(&now);
  if (secondsLeft(s, &now) < 0) {
    syslog(LOG_CRIT, "DHCP lease expired. -> DISCOVERY %d\n", record->leaseTimeRemaining);
    report(s->ifName, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0);
    cancelState(PTHREAD_CANCEL_DISABLE);
    sendLeaseReleasePacket(record);
    cancelState(PTHREAD_CANCEL_ENABLE);
    s->state = DHCPC_STATE_START_DISCOVERY;
    return;
  }
  long long sleepFor = leaseHalfSleep(secondsLeft(s, &now), g_azodhcpcSeams.jitter());
  pthread_testcancel();
  if (sleepFor > 0)
    g_azodhcpcSeams.sleepSeconds((unsigned)sleepFor);
  pthread_testcancel();
  orvTms_get(&now);
  long long r = secondsLeft(s, &now);
  if (r < 0)
    r = 0;
  if (r <= DHCP_RENEW_LIMIT_SEC) {
    pthread_testcancel();
    if (r > 0)
      g_azodhcpcSeams.sleepSeconds((unsigned)r);
    pthread_testcancel();
    return;
  }
  pthread_testcancel();
  orvLog_debug("send Lease Renew Request");
  s->xid = generateRequestId(1);
  cancelState(PTHREAD_CANCEL_DISABLE);
  sendLeaseRenewRequest(record, s->xid);
  cancelState(PTHREAD_CANCEL_ENABLE);
  newDeadline(&s->wait, DHCP_REPLY_WAIT_SEC * 1000000LL);
  s->state = DHCPC_STATE_REQUESTING_LEASE_RENEWAL;
}

void stepRenewal(wanInterfaceData_t *record, ClientState *s)
{
  OrvTimestamp now, left;
  orvTms_get(&now);
  if (timeHasPassed(&now, &s->wait)) {
    syslog(LOG_CRIT, "No lease renewal received\n");
    s->state = DHCPC_STATE_CONSUMING_THE_LEASE;
    return;
  }
  orvTms_delta(&s->wait, &now, &left);
  orvLog_debug("waiting on raw socket for request IP response for %d.%.7d secs\n", (int)left.sec,
               (int)(left.nsec / 1000));
  if (g_azodhcpcSeams.waitReadable(record->kernelSocketFD, &s->wait) <= 0)
    return;
  s->replyLength = receive_kernel_packet(&s->reply, record->kernelSocketFD);
  if (s->replyLength < 0) {
    orvLog_debug("Lease renew packet too short :%d", -1);
    return;
  }
  if (s->reply.requestId != s->xid) {
    orvLog_debug("REQUEST IP: Ignoring packet requestId %lx (our requestId is %lx)",
                 (unsigned long)ntohl(s->reply.requestId), (unsigned long)ntohl(s->xid));
    return;
  }
  int type = ackType(s);
  if (type < 0)
    return;
  orvLog_debug("message typ:%d", type);
  if (type != DHCP_MESSAGE_TYPE_ACK)
    return;
  uint32_t lease = ackedLease(s, true);
  uint32_t up = 0, down = 0;
  if (!readLease(s, true, &up, &down))
    return;
  record->leaseTimeRemaining = recordLease(lease);
  uint32_t yi = ntohl(s->reply.yiaddr);
  syslog(LOG_CRIT, "Lease renewed %d ip %u.%u.%u.%u \n", recordLease(lease), (yi >> 24) & 0xff, (yi >> 16) & 0xff,
         (yi >> 8) & 0xff, yi & 0xff);
  report(s->ifName, 1, 0, record->isDSL, yi, s->mask, s->router, s->dns, s->dns1, up, down);
  startLease(s, lease);
  s->state = DHCPC_STATE_CONSUMING_THE_LEASE;
}

// Runs until cancelled or the give-up rule; false when the sockets could not be opened.
void runClient(wanInterfaceData_t *record)
{
  ClientState s;
  memcpy(s.ifName, record->interface, sizeof(s.ifName) - 1);
  orvLog_error("dhcpProcess, pid = %d\n", (int)getpid());
  orvLog_notice("\nAzodhcpc started on interface %s (PID %d)\n", record->interface, (int)getpid());
  cancelState(PTHREAD_CANCEL_DISABLE);
  if (createIpSocketOnInterface(record) < 0 || createKernelSocketOnInterface(record) < 0) {
    orvLog_error("Failed to create raw socket!");
    cancelState(PTHREAD_CANCEL_ENABLE);
    return;
  }
  cancelState(PTHREAD_CANCEL_ENABLE);
  generateRequestId(0);
  for (;;) {
    pthread_testcancel();
    switch (s.state) {
    case DHCPC_STATE_START_DISCOVERY: stepStartDiscovery(record, &s); break;
    case DHCPC_STATE_DISCOVERING:
      if (!stepDiscovering(record, &s)) {
        giveUp(record, s.ifName);
        return;
      }
      break;
    case DHCPC_STATE_SEND_IP_REQUEST: stepSendRequest(record, &s); break;
    case DHCPC_STATE_REQUESTING: stepRequesting(record, &s); break;
    case DHCPC_STATE_CONSUMING_THE_LEASE: stepConsuming(record, &s); break;
    case DHCPC_STATE_REQUESTING_LEASE_RENEWAL: stepRenewal(record, &s); break;
    default: s.state = DHCPC_STATE_START_DISCOVERY; break;
    }
  }
}

}  // namespace

void *dhcpProcess(void *arg)
{
  wanInterfaceData_t *record = (wanInterfaceData_t *)arg;
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  pthread_cleanup_push(threadCleanupHandler, record);
  runClient(record);
  // Ending by itself (gave up, no sockets): a stop asked for meanwhile has nothing left to
  // interrupt, and must not cut short the descriptors' and thread-locals' clean-up.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  pthread_cleanup_pop(1);
  return nullptr;
}
