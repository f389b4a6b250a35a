// Ethernet-WAN discovery: DISCOVERs over br0, and the LAN port behind which the operator's
// server answered, from the bridge's forwarding table.
#include "azodhcpc.h"
#include "orv_bytes.h"
#include "orv_owners.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// IPv4, UDP, not a fragment, to port 68; on whole Ethernet frames.
struct sock_filter kDhcpClientFilter[] = {
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 8),
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 23),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 6),
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 20),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 4, 0),
    BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 14),
    BPF_STMT(BPF_LD | BPF_H | BPF_IND, 16),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, DHCP_CLIENT_PORT, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

// The bridge's legacy ioctl interface.
#define BRCTL_GET_PORT_LIST 7
#define BRCTL_GET_FDB_ENTRIES 18
// Filled in directly by the kernel, so field order and size must match its forwarding table entry.
// The lookup here reads only mac_addr and port_no.
struct fdbEntry {
  uint8_t mac_addr[6];
  uint8_t port_no;
  uint8_t is_local;
  uint32_t ageing_timer_value;
  uint8_t port_hi;
  uint8_t pad0;
  uint16_t unused;
};
static_assert(sizeof(fdbEntry) == 16, "__fdb_entry is 16 bytes");
constexpr int kFdbEntries = 128;
constexpr int kMaxPorts = 1024;

// The former state is discarded, so these calls do not nest: an inner ENABLE also ends the
// protection of an outer DISABLE.
void cancelState(int s) { pthread_setcancelstate(s, nullptr); }

// The old bridge interface takes its command as four unsigned longs: command, buffer, count and a
// start offset, here 0. The result is that of ioctl, with errno set on failure; for the forwarding
// table it is the number of entries copied.
int bridgeIoctl(int fd, unsigned long cmd, void *buf, unsigned long count)
{
  unsigned long args[4] = {cmd, (unsigned long)buf, count, 0};
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "br0");
  ifr.ifr_data = (char *)args;
  return ioctl(fd, SIOCDEVPRIVATE, &ifr);
}

}  // namespace

// Sum of the doubling waits 2 + 4 + 8 and so on, in seconds: 2 for count 1, 6 for count 2, 14 for
// count 3 and 2046 for count 10.
long long cummulativeTime(int count) { return (1LL << (count + 1)) - 2; }

// Microseconds, with two different starting points. Up to count 10 the result is measured from the
// start of discovery and r is a percentage: count 3 with r = 10 gives 14 s + 1.4 s = 15.4 s. Later
// results are measured from the present moment, with r scaling a fixed step. runDiscovery picks
// the matching base.
long long discoveryAttemptWait(int count, int r)
{
  if (count <= 10) {
    long long t = cummulativeTime(count) * 1000000LL;
    return t + r * (t / 100);
  }
  return DHCP_INTERVAL_CAP_US + (long long)r * DHCP_LONG_RETRY_STEP_US;
}

int createEthernetSocketOnInterface(wanInterfaceData_t *record)
{
  orvLog_debug("creating raw socket on interface %s", record->interface);
  int fd = openPacketSocket(record, SOCK_RAW);
  if (fd < 0)
    return -1;
  if (getIntefaceNetworkIndex(record) < 0)
    goto fail;
  attachPacketFilter(fd, kDhcpClientFilter, sizeof(kDhcpClientFilter) / sizeof(kDhcpClientFilter[0]));
  if (getMACaddressOfInterface(record) < 0)
    goto fail;
  if (bindPacketSocket(record, fd) < 0)
    goto fail;
  return fd;
fail:
  close(fd);
  record->socketFD = -1;
  return -1;
}

// Asks the bridge which port it learned srcMac on, then turns that port number into an interface
// name. Returns the port number, or -1 with portName unwritten. portName must have room for the
// interface field of wanInterfaceData_t.
int findEthernetPortofReceivedFrame(const uint8_t *srcMac, char *portName)
{
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return -1;
  fdbEntry entries[kFdbEntries];
  int n = -1;
  for (int attempt = 0; attempt < 10; attempt++) {
    n = bridgeIoctl(fd, BRCTL_GET_FDB_ENTRIES, entries, kFdbEntries);
    if (n >= 0)
      break;
    // errno is saved before logging can change it. Only EAGAIN is worth another try, at most ten
    // in all; other errors end the loop at once.
    int again = errno == EAGAIN;
    orvLog_error("showmacs error %d n=%d EAGAIN=%d", attempt, n, again);
    if (!again)
      break;
    sched_yield();
  }
  if (n < 0) {
    orvLog_error("failed, find port id of ethenet frame");
    close(fd);
    return -1;
  }
  orvLog_debug("got %d mac addresses from kernel", n);
  int portId = -1;
  for (int i = 0; i < n && i < kFdbEntries; i++) {
    if (memcmp(entries[i].mac_addr, srcMac, 6) == 0) {
      orvLog_debug("found port id = %d", entries[i].port_no);
      // There is no break, so if the address is listed more than once the last entry decides.
      // Addresses beyond the 128 entries requested are not found.
      portId = entries[i].port_no;
    }
  }
  if (portId < 0) {
    orvLog_error("Failed to find port id of mac addres");
    close(fd);
    return -1;
  }
  int ifIndexes[kMaxPorts];
  memset(ifIndexes, 0, sizeof(ifIndexes));
  int r = bridgeIoctl(fd, BRCTL_GET_PORT_LIST, ifIndexes, kMaxPorts);
  // close may overwrite errno, so the value is kept for the message below.
  int err = errno;
  close(fd);
  if (r < 0) {
    orvLog_error("list ports for bridge: br0 failed: %s", strerror(err));
    return -1;
  }
  // port_no is one byte, so the index is at most 255 and stays inside the array. The array was
  // zeroed beforehand, and a zero means that the port has no interface, for instance because it
  // left the bridge between the two ioctls.
  if (ifIndexes[portId] == 0) {
    orvLog_error("ifindices[portid] is zero!, portid=%d", portId);
    return -1;
  }
  char name[IF_NAMESIZE] = {0};
  if (if_indextoname((unsigned)ifIndexes[portId], name) == nullptr) {
    orvLog_error("if_indextoname failed, ifindices[portid]=%d", ifIndexes[portId]);
    return -1;
  }
  if (name[0] == '\0') {
    orvLog_error("empty portName?");
    return -1;
  }
  // The record's field holds 7 characters and the terminator.
  snprintf(portName, sizeof(wanInterfaceData_t::interface), "%.7s", name);
  orvLog_notice("PortName=%s", portName);
  return portId;
}

// One connected IP or PPP connection is enough. If the lock cannot be had the answer is false, so
// discovery carries on rather than stopping on a guess.
bool isAnyWanLinkUp()
{
  OrvLockGuard lock(OrvLockGuard::kForever);
  if (!lock) {
    orvLog_error("could not acquire lock, ret=%d", lock.ret());
    return false;
  }
  OrvInstanceWalk<WanIpConnObject> ip;
  for (auto &c : ip)
    if (orvUtl_strcmp(c->connectionStatus, "Connected") == 0)
      return true;
  OrvInstanceWalk<WanPppConnObject> ppp;
  for (auto &c : ppp)
    if (orvUtl_strcmp(c->connectionStatus, "Connected") == 0)
      return true;
  return false;
}

int checkDiscoveryFrame(const uint8_t *frame, int len, uint32_t requestId, const dhcpMessage **dhcp)
{
  OrvBytes r(frame, len > 0 ? (size_t)len : 0);
  OrvBytes::Span eth = r.take(14);
  OrvBytes::Span ipHeader = r.take(20);
  if (!ipHeader)
    return -1;
  const uint8_t *mac = eth.p;
  const uint8_t *ip = ipHeader.p;
  int ihl = ip[0] & 0x0f;
  orvLog_debug("Eth:- src MAC: %.2X %.2X %.2X %.2X %.2X %.2X dst MAC: %.2X %.2X %.2X %.2X "
               "%.2X %.2X",
               mac[6], mac[7], mac[8], mac[9], mac[10], mac[11], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  orvLog_debug("IP: hl %d, ver: %d protocol: %d src: %d.%d.%d.%d dst: %d.%d.%d.%d", ihl, ip[0] >> 4, ip[9], ip[12],
               ip[13], ip[14], ip[15], ip[16], ip[17], ip[18], ip[19]);
  if ((ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP)
    return -1;
  if (ihl < 5)
    return -1;
  r.skip(4 * (size_t)ihl - 20);  // IP options
  OrvBytes udp = r.sub(8);
  int dhcpAt = (int)r.pos();
  // The UDP header and the DHCP message up to its cookie must lie inside the frame.
  OrvBytes::Span fixed = r.take(DHCP_FIXED_PART);
  if (!fixed)
    return -1;
  uint16_t sourcePort = udp.be16();
  uint16_t destPort = udp.be16();
  if (destPort != DHCP_CLIENT_PORT || sourcePort != DHCP_SERVER_PORT)
    return -1;
  const dhcpMessage *m = (const dhcpMessage *)fixed.p;
  orvLog_debug("DHCP: code %d, hw: %d , xid: %08X", m->op, m->htype, ntohl(m->requestId));
  if (m->requestId != requestId) {
    orvLog_debug("DISCOVERY: Ignoring packet requestId %lx (our requestId is %lx)", (unsigned long)ntohl(m->requestId),
                 (unsigned long)ntohl(requestId));
    return -1;
  }
  *dhcp = m;
  return dhcpAt;
}

int discoveryOfferFromFrame(const uint8_t *frame, int len, uint32_t requestId, dhcpMessage *out)
{
  const dhcpMessage *inFrame = nullptr;
  int at = checkDiscoveryFrame(frame, len, requestId, &inFrame);
  if (at < 0)
    return -1;
  // Lookups go no further than the bytes that arrived; the rest is zeroed all the same.
  memset(out, 0, sizeof(*out));
  int n = len - at;
  if (n > (int)sizeof(*out))
    n = sizeof(*out);
  memcpy(out, frame + at, n);
  uint8_t optLen = 0;
  uint8_t *type = pointToDhcpOption(out, n, DHCP_MESSAGE_TYPE, &optLen);
  if (type == nullptr) {
    orvLog_error("couldnt get option from dhcpPacket -- ignoring");
    return -1;
  }
  if (optLen < 1 || type[0] != DHCP_MESSAGE_TYPE_OFFER)
    return -1;
  showOptions(out->options, n - DHCP_FIXED_PART);
  return n;
}

int discoveryOption43(dhcpMessage *m, int received)
{
  uint8_t optLen = 0;
  uint8_t *o43 = pointToDhcpOption(m, received, DHCP_VENDOR_SPECIFIC, &optLen);
  if (o43 == nullptr) {
    orvLog_debug("No option 43 received in server response");
    return 0;
  }
  orvLog_notice("Option 43 received: %.*s length: %d", optLen < AZO_OPTION43_LEN ? optLen : AZO_OPTION43_LEN,
                (const char *)o43, optLen);
  if (optLen != AZO_OPTION43_LEN)
    return -1;
  if (memcmp(o43, AZO_OPTION43_MARKER, AZO_OPTION43_LEN) != 0) {
    orvLog_error("!!!!!!!!!Option 43 value failed to compare!!!!!!!");
    return -2;
  }
  return 1;
}

namespace {

// Working data of one discovery thread, kept on its stack. start is the fixed base for the first
// ten deadlines, while requestId and deadline are renewed for each attempt.
struct DiscoveryState {
  int discoveryCount = 0;
  OrvTimestamp start = {0, 0};
  OrvTimestamp deadline = {0, 0};
  uint32_t requestId = 0;
  uint8_t frame[DISCOVERY_FRAME_SIZE];
  dhcpMessage dhcp;
};

// stopDiscoveryThread holds this mutex while it joins the discovery thread, and waiting for a
// mutex is not a cancellation point. A plain lock could therefore block both threads for good; the
// timed one gives up after five seconds and sends the event anyway.
void publish(wanInterfaceData_t *shared)
{
  struct timespec until;
  // pthread_mutex_timedlock expects an absolute time on the realtime clock, not a duration.
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 5;
  bool locked = pthread_mutex_timedlock(&broadcastDiscoveryThreadProtect, &until) == 0;
  if (!locked)
    orvLog_error("cannot get mutex lock, but still sending message to OVK ");
  sendDHCPeventMessage(shared->interface, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0);
  // The fourth character is the port digit: eth2 gives 2, and a name without a digit there gives
  // -1.
  char digit = shared->interface[3];
  nVessaPort = digit >= '0' && digit <= '9' ? digit - '0' : -1;
  if (locked)
    pthread_mutex_unlock(&broadcastDiscoveryThreadProtect);
}

// Returns true when the frame was the operator's offer and has been reported.
bool handleFrame(wanInterfaceData_t *priv, wanInterfaceData_t *shared, DiscoveryState *s, int len)
{
  int received = discoveryOfferFromFrame(s->frame, len, s->requestId, &s->dhcp);
  if (received < 0)
    return false;
  memset(shared->interface, 0, sizeof(shared->interface));
  cancelState(PTHREAD_CANCEL_DISABLE);
  int port = findEthernetPortofReceivedFrame(s->frame + 6, shared->interface);
  cancelState(PTHREAD_CANCEL_ENABLE);
  if (port == -1)
    return false;
  orvLog_debug("reply from eth%d", port - 1);
  shared->requireOption43 = 1;
  shared->isDSL = 0;
  pthread_testcancel();
  if (discoveryOption43(&s->dhcp, received) != 1)
    return false;
  cancelState(PTHREAD_CANCEL_DISABLE);
  azoLed_updateWanLed(ORV_MSG_AZO_WAN_TRAINING, priv->interface);
  cancelState(PTHREAD_CANCEL_ENABLE);
  pthread_testcancel();
  g_azodhcpcSeams.sleepSeconds(1);
  pthread_testcancel();
  publish(shared);
  return true;
}

// One attempt's wait; true when the port was found.
bool waitForOffers(wanInterfaceData_t *priv, wanInterfaceData_t *shared, DiscoveryState *s)
{
  for (;;) {
    pthread_testcancel();
    OrvTimestamp now, left;
    orvTms_get(&now);
    if (timeHasPassed(&now, &s->deadline))
      return false;
    orvTms_delta(&s->deadline, &now, &left);
    orvLog_debug("waiting on raw socket for discovery response for %d.%.7d secs\n", (int)left.sec,
                 (int)(left.nsec / 1000));
    int n = g_azodhcpcSeams.waitReadable(priv->socketFD, &s->deadline);
    if (n == 0) {
      orvLog_debug("Timed out waiting on raw socket for response\n");
      return false;
    }
    if (n < 0) {
      orvLog_debug("Select Returned Error(Interrupted May be)\n");
      continue;
    }
    int len = (int)recv(priv->socketFD, s->frame, sizeof(s->frame), 0);
    if (len < 0) {
      orvLog_error("raw receive returned:%d", len);
      continue;
    }
    if (handleFrame(priv, shared, s, len))
      return true;
  }
}

// Entered with cancellation disabled, so that the socket is either stored in priv or closed before
// the thread can be cancelled. Both outcomes of the creation switch it on again.
void runDiscovery(wanInterfaceData_t *priv, wanInterfaceData_t *shared, DiscoveryState *s)
{
  if (createEthernetSocketOnInterface(priv) < 0) {
    orvLog_error("Failed to create Ethernet level socket for br0");
    cancelState(PTHREAD_CANCEL_ENABLE);
    return;
  }
  cancelState(PTHREAD_CANCEL_ENABLE);
  orvTms_get(&s->start);
  s->discoveryCount = 0;
  generateRequestId(0);
  for (;;) {
    pthread_testcancel();
    // Checks after 9, 18, 27 and so on completed attempts; the test for 0 keeps it from running
    // before the first one. Cancellation is off because the check takes a shared lock.
    if (s->discoveryCount != 0 && s->discoveryCount % 9 == 0) {
      cancelState(PTHREAD_CANCEL_DISABLE);
      if (isAnyWanLinkUp()) {
        orvLog_notice("AZODHCPC: Etherwan discovery terminated - DSL link up sock_fd-%d", priv->socketFD);
        close(priv->socketFD);
        // Resetting the field keeps the descriptor from being closed a second time through priv.
        priv->socketFD = -1;
        broadcastDiscoveryAlive = 0;
        cancelState(PTHREAD_CANCEL_ENABLE);
        return;
      }
      cancelState(PTHREAD_CANCEL_ENABLE);
    }
    s->discoveryCount++;
    // Spreads the retries: r runs from -20 to 19, so the first wait lies between 1.6 and 2.38
    // seconds.
    int r = rand() % 40 - 20;
    if (s->discoveryCount <= 10) {
      s->deadline = s->start;
    } else {
      orvTms_get(&s->deadline);
    }
    addMicroseconds(&s->deadline, discoveryAttemptWait(s->discoveryCount, r));
    orvLog_debug("AZODHCPC: Broadcasting DHCP on all LAN ports\n");
    // A new id for each attempt makes late answers to an earlier DISCOVER fail the id comparison.
    // The result of the send is not looked at, so a failed broadcast still waits out its interval.
    s->requestId = generateRequestId(1);
    broadcastDHCPdiscoveryPacket(priv, s->requestId, 0);
    if (waitForOffers(priv, shared, s))
      pthread_exit(nullptr);
  }
}

}  // namespace

void *broadcastDiscoveryOnBridge(void *arg)
{
  wanInterfaceData_t *shared = (wanInterfaceData_t *)arg;
  orvLog_debug("broadcastDiscoveryOnBridge, pid = %d\n", (int)getpid());
  broadcastDiscoveryAlive = 1;
  wanInterfaceData_t priv;
  memset(&priv, 0, sizeof(priv));
  snprintf(priv.interface, sizeof(priv.interface), "br0");
  priv.socketFD = -1;
  priv.kernelSocketFD = -1;
  priv.requireOption43 = 1;
  DiscoveryState s;
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  pthread_cleanup_push(threadCleanupHandler, &priv);
  cancelState(PTHREAD_CANCEL_DISABLE);
  runDiscovery(&priv, shared, &s);
  // Ending by itself: see dhcpProcess.
  cancelState(PTHREAD_CANCEL_DISABLE);
  pthread_cleanup_pop(1);
  return nullptr;
}
