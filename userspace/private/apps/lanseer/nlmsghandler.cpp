// The neighbour listener thread: the kernel's neighbour notifications (rtnetlink) on br0
// become updates of the device list.
#include "lanseer.h"
#include "orv_bytes.h"
#include "orv_fd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

static constexpr int kRcvBuf = 131072;
static constexpr size_t kRecvSize = 8192;
static constexpr size_t kDumpRecvSize = 32768;
// More than a full receive buffer of notifications, a bound for a kernel that never stops.
static constexpr int kMaxDropped = 4096;
static constexpr int kAttrMax = 4;  // NDA_UNSPEC .. NDA_PROBES
// The states in which an entry has a link-layer address (the kernel's NUD_VALID).
static constexpr UINT16 kNudValid = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY;

// Runs if the listener thread is cancelled or calls pthread_exit, and ends the whole process, so
// the daemon does not go on without neighbour events.
void azo_LanseerThreadCleanupHandler(void *arg)
{
  (void)arg;
  orvLog_error(" thread cleanup handler called ");
  exit(1);
}

void *azo_LanseerNDHandler(void *arg)
{
  (void)arg;
  orvLog_debug(" Start ");
  pthread_cleanup_push(azo_LanseerThreadCleanupHandler, nullptr);
  int sock = azo_LanseerOpenNetlinkSocket();
  if (sock < 0) {
    orvLog_error("Error Opening Netlink Socket ");
    exit(1);
  }
  // Subscribed first, so that nothing that changes while the table is read goes unseen.
  lanseer_readNeighbourTable();
  if (azo_LanseerListenNetLinkMsg(sock) < 0) {
    orvLog_error("Error Listening for Netlink Messages ");
    exit(2);
  }
  pthread_cleanup_pop(0);
  exit(3);
  return nullptr;
}

// Returns a descriptor the caller owns, or -1; each failure after socket() closes it first.
int azo_LanseerOpenNetlinkSocket(void)
{
  int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) {
    orvLog_error("Cannot open netlink socket for NETLINK_ROUTE");
    return -1;
  }
  int rcv = kRcvBuf;
  if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv)) < 0) {
    orvLog_error(" Error Setting SO_RCVBUF");
    close(s);
    return -1;
  }
  struct sockaddr_nl local;
  memset(&local, 0, sizeof(local));
  local.nl_family = AF_NETLINK;
  local.nl_pid = 0;
  // Membership of this group is what brings the notifications; nl_pid 0 leaves the choice of the
  // port id to the kernel.
  local.nl_groups = RTMGRP_NEIGH;
  if (bind(s, (struct sockaddr *)&local, sizeof(local)) < 0) {
    orvLog_error("Cannot bind netlink socket");
    close(s);
    return -1;
  }
  socklen_t alen = sizeof(local);
  if (getsockname(s, (struct sockaddr *)&local, &alen) < 0) {
    orvLog_error("Cannot getsockname");
    close(s);
    return -1;
  }
  if (alen != sizeof(local)) {
    orvLog_error("Wrong address length %d\n", (int)alen);
    close(s);
    return -1;
  }
  if (local.nl_family != AF_NETLINK) {
    orvLog_error("Wrong address family %d\n", local.nl_family);
    close(s);
    return -1;
  }
  orvLog_debug("Successfully Opened Netlink Socket for ND messages");
  return s;
}

// The next message of a datagram: its header copied out, and the whole message in place
// (empty when the header's length is damaged). False once less than a header is left.
static bool nextNetlinkMessage(OrvBytes &r, struct nlmsghdr *h, OrvBytes::Span *msg)
{
  if (r.left() < sizeof(*h))
    return false;
  OrvBytes(r.here(), r.left()).copy(h, sizeof(*h));
  *msg = OrvBytes::Span();
  if (h->nlmsg_len < sizeof(*h) || h->nlmsg_len > r.left())
    return true;
  *msg = r.take(h->nlmsg_len);
  // The padding behind the last message may be missing.
  size_t pad = NLMSG_ALIGN(h->nlmsg_len) - h->nlmsg_len;
  r.skip(pad < r.left() ? pad : r.left());
  return true;
}

// Handles one neighbour message exactly as it arrived.
static void handleNeighbourMessage(OrvBytes::Span msg)
{
  struct sockaddr_nl who;
  memset(&who, 0, sizeof(who));
  who.nl_family = AF_NETLINK;
  // Messages start on 4-byte boundaries of an aligned buffer: read in place.
  azo_LanseerHandleNDMsg(&who, (const struct nlmsghdr *)msg.p);
}

NlWalkResult lanseer_walkNetlinkDatagram(const UINT8 *buf, size_t len, bool truncated)
{
  OrvBytes r(buf, len);
  struct nlmsghdr h;
  OrvBytes::Span msg;
  while (nextNetlinkMessage(r, &h, &msg)) {
    if (h.nlmsg_type == NLMSG_DONE)
      return NLWALK_FAIL;
    if (h.nlmsg_type == NLMSG_ERROR) {
      orvLog_error("%s:%d Some type of netlink error.\n", __func__, __LINE__);
      return NLWALK_FAIL;
    }
    if (!msg) {
      if (truncated) {
        orvLog_error("Truncated message\n");
        return NLWALK_FAIL;
      }
      orvLog_error("!!!malformed message: len=%d\n", (int)h.nlmsg_len);
      return NLWALK_EXIT;
    }
    handleNeighbourMessage(msg);
  }
  if (truncated) {
    orvLog_error("Message truncated\n");
    return NLWALK_AGAIN;
  }
  if (r.left() != 0) {
    orvLog_error("!!!Remnant of size %d\n", (int)r.left());
    return NLWALK_FAIL;
  }
  return NLWALK_AGAIN;
}

NlDumpResult lanseer_walkNeighbourDump(const UINT8 *buf, size_t len, UINT32 seq)
{
  OrvBytes r(buf, len);
  struct nlmsghdr h;
  OrvBytes::Span msg;
  while (nextNetlinkMessage(r, &h, &msg)) {
    if (!msg) {
      orvLog_error("neighbour table: malformed message: len=%d", (int)h.nlmsg_len);
      return NLDUMP_FAIL;
    }
    if (h.nlmsg_seq != seq)
      continue;
    if (h.nlmsg_type == NLMSG_DONE)
      return NLDUMP_DONE;
    if (h.nlmsg_type == NLMSG_ERROR) {
      // The kernel's error is a negative errno; any value may come from outside.
      OrvBytes m(msg);
      m.skip(NLMSG_HDRLEN);
      struct nlmsgerr e;
      int err = m.copy(&e, sizeof(e)) ? e.error : 0;
      orvLog_error("neighbour table: dump refused, error %d", err);
      return NLDUMP_FAIL;
    }
    // The entries of the table are handled exactly as the notifications are.
    handleNeighbourMessage(msg);
  }
  return NLDUMP_MORE;
}

// Reads the kernel's neighbour entries of one address family (a dump on a socket of its own).
static int dumpNeighbours(int family)
{
  OrvFd s(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!s) {
    orvLog_error("neighbour table: cannot open netlink socket, errno=%d", errno);
    return -1;
  }
  struct sockaddr_nl local;
  memset(&local, 0, sizeof(local));
  local.nl_family = AF_NETLINK;
  // A kernel that never ends its answer must not hold the listener for good.
  struct timeval tv = {5, 0};
  if (bind(s.get(), (struct sockaddr *)&local, sizeof(local)) < 0 ||
      setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0) {
    orvLog_error("neighbour table: cannot set up netlink socket, errno=%d", errno);
    return -1;
  }
  static UINT32 lastSeq = 0;
  UINT32 seq = ++lastSeq;
  struct {
    struct nlmsghdr h;
    struct ndmsg nd;
  } req;
  memset(&req, 0, sizeof(req));
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(req.nd));
  req.h.nlmsg_type = RTM_GETNEIGH;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = seq;
  req.nd.ndm_family = (UINT8)family;
  struct sockaddr_nl kernel;
  memset(&kernel, 0, sizeof(kernel));
  kernel.nl_family = AF_NETLINK;
  if (sendto(s.get(), &req, req.h.nlmsg_len, 0, (struct sockaddr *)&kernel, sizeof(kernel)) < 0) {
    orvLog_error("neighbour table: cannot send the request, errno=%d", errno);
    return -1;
  }
  // The kernel fills a dump datagram up to the largest read it has seen, at most 32 KiB.
  std::vector<UINT8> buf(kDumpRecvSize);
  for (;;) {
    struct iovec iov = {buf.data(), buf.size()};
    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = recvmsg(s.get(), &mh, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      orvLog_error("neighbour table: receive failed, errno=%d", n < 0 ? errno : 0);
      return -1;
    }
    if (mh.msg_flags & MSG_TRUNC) {
      orvLog_error("neighbour table: reply truncated");
      return -1;
    }
    NlDumpResult r = lanseer_walkNeighbourDump(buf.data(), (size_t)n, seq);
    if (r == NLDUMP_FAIL)
      return -1;
    if (r == NLDUMP_DONE)
      return 0;
  }
}

int lanseer_readNeighbourTable(void)
{
  orvLog_debug("reading the neighbour table");
  // The IPv4 and IPv6 tables only: a dump of every family would bring the bridge's
  // forwarding entries too.
  int r4 = dumpNeighbours(AF_INET);
  int r6 = dumpNeighbours(AF_INET6);
  if (r4 != 0 || r6 != 0)
    return -1;
  orvLog_notice("neighbour table read");
  return 0;
}

int azo_LanseerListenNetLinkMsg(int sock)
{
  orvLog_debug("Listening for  ND messages from Netlink socket");
  alignas(struct nlmsghdr) static UINT8 buf[kRecvSize];
  for (;;) {
    struct sockaddr_nl nladdr;
    struct iovec iov = {buf, sizeof(buf)};
    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_name = &nladdr;
    mh.msg_namelen = sizeof(nladdr);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = recvmsg(sock, &mh, 0);
    if (n < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN)
        continue;
      orvLog_error("netlink receive error %s (%d)\n", strerror(e), e);
      // The kernel dropped notifications (the socket was full, e.g. while a refresh held the
      // list): what they said is read again from the table itself.
      if (e == ENOBUFS) {
        orvLog_notice("neighbour notifications were lost: reading the neighbour table again");
        // What is still queued is older than the table: applied after it, it would undo it.
        for (int i = 0; i < kMaxDropped; i++) {
          ssize_t d = recv(sock, buf, sizeof(buf), MSG_DONTWAIT);
          if (d < 0 && errno == EINTR)
            continue;
          if (d <= 0)
            break;
        }
        lanseer_readNeighbourTable();
        continue;
      }
      return -1;
    }
    if (n == 0) {
      orvLog_error("EOF on netlink\n");
      return -1;
    }
    if (mh.msg_namelen != sizeof(nladdr)) {
      orvLog_error("Sender address length == %d\n", (int)mh.msg_namelen);
      exit(1);
    }
    // recvmsg reports at most the buffer; a longer datagram is marked truncated.
    size_t got = (size_t)n > sizeof(buf) ? sizeof(buf) : (size_t)n;
    NlWalkResult r = lanseer_walkNetlinkDatagram(buf, got, (mh.msg_flags & MSG_TRUNC) != 0);
    if (r == NLWALK_EXIT)
      exit(1);
    if (r == NLWALK_FAIL)
      return -1;
  }
}

void azo_LanseerParse_rtattr(const struct rtattr **tb, int max, const struct rtattr *rta, int len)
{
  memset(tb, 0, sizeof(*tb) * (size_t)(max + 1));
  OrvBytes r(rta, len > 0 ? (size_t)len : 0);
  while (r.left() >= sizeof(struct rtattr)) {
    struct rtattr a;
    OrvBytes(r.here(), r.left()).copy(&a, sizeof(a));
    if (a.rta_len < sizeof(struct rtattr) || a.rta_len > r.left())
      break;
    OrvBytes::Span whole = r.take(a.rta_len);
    if (a.rta_type <= max)
      tb[a.rta_type] = (const struct rtattr *)whole.p;
    size_t pad = RTA_ALIGN(a.rta_len) - a.rta_len;
    r.skip(pad < r.left() ? pad : r.left());
  }
}

// Writes whole bytes only: six need 2 + 5 * 3 = 17 characters and fill an 18-byte buffer with the
// terminator, so a longer address is cut after six bytes there. A length of 0 gives an empty
// string.
const char *azo_Lanseer_ll_addr_string(const UINT8 *addr, int alen, char *buf, int blen)
{
  if (blen <= 0)
    return buf;
  buf[0] = '\0';
  int used = 0;
  for (int i = 0; i < alen; i++) {
    // Each byte needs two digits, and a colon before all but the first.
    int need = i == 0 ? 2 : 3;
    if (used + need > blen - 1)
      break;
    used += snprintf(buf + used, (size_t)(blen - used), i == 0 ? "%02x" : ":%02x", addr[i]);
  }
  return buf;
}

static void appendText(char *desc, size_t size, const char *text)
{
  size_t n = strlen(desc);
  if (n < size - 1)
    snprintf(desc + n, size - n, "%s", text);
}

void azo_LanseerHandleNDMsg(const struct sockaddr_nl *who, const struct nlmsghdr *n)
{
  (void)who;
  // The neighbour header must be there before anything of it is read.
  OrvBytes body(n, n->nlmsg_len);
  body.skip(NLMSG_HDRLEN);
  OrvBytes::Span head = body.take(sizeof(struct ndmsg));
  if (!head)
    return;
  const struct ndmsg *ndm = (const struct ndmsg *)head.p;
  orvLog_debug("nlmsg_type = %d STATE = %x nl_family= %s ", n->nlmsg_type, ndm->ndm_state,
               ndm->ndm_family == AF_INET ? "AF_INET" : "AF_INET6");
  // An entry the kernel removed after it failed is the departure of its address.
  bool removed = n->nlmsg_type == RTM_DELNEIGH;
  if (n->nlmsg_type != RTM_NEWNEIGH && !removed)
    return;
  char desc[256];
  snprintf(desc, sizeof(desc), "%s | ", removed ? "RTM_DELNEIGH" : "RTM_NEWNEIGH");
  if (ndm->ndm_family == AF_INET)
    appendText(desc, sizeof(desc), "AF_INET | ");
  else if (ndm->ndm_family == AF_INET6)
    appendText(desc, sizeof(desc), "AF_INET6 | ");
  const struct rtattr *tb[kAttrMax + 1];
  azo_LanseerParse_rtattr(tb, kAttrMax, (const struct rtattr *)body.here(), (int)body.left());
  char ifName[IF_NAMESIZE] = "";
  if (gLanseerSeams.ifName((unsigned)ndm->ndm_ifindex, ifName) == nullptr)
    ifName[0] = '\0';
  appendText(desc, sizeof(desc), ifName);
  appendText(desc, sizeof(desc), " | ");
  if (strcmp(ifName, LANSEER_BRIDGE) != 0)
    return;

  char ip[48] = "";
  if (tb[NDA_DST]) {
    size_t alen = RTA_PAYLOAD(tb[NDA_DST]);
    // Only an address of the family's own size is an address.
    if ((ndm->ndm_family == AF_INET && alen == 4) || (ndm->ndm_family == AF_INET6 && alen == 16)) {
      UINT8 a[16];
      memcpy(a, RTA_DATA(tb[NDA_DST]), alen);
      if (inet_ntop(ndm->ndm_family, a, ip, sizeof(ip)) == nullptr)
        ip[0] = '\0';
    }
    appendText(desc, sizeof(desc), ip);
    appendText(desc, sizeof(desc), " | ");
  }
  char mac[18] = "";
  if (tb[NDA_LLADDR]) {
    azo_Lanseer_ll_addr_string((const UINT8 *)RTA_DATA(tb[NDA_LLADDR]), (int)RTA_PAYLOAD(tb[NDA_LLADDR]), mac,
                               sizeof(mac));
    appendText(desc, sizeof(desc), mac);
    appendText(desc, sizeof(desc), " | ");
  }
  static const struct {
    UINT16 bit;
    const char *name;
  } kStates[] = {{NUD_INCOMPLETE, "INCOMPLETE"}, {NUD_REACHABLE, "REACHABLE"}, {NUD_STALE, "STALE"},
                 {NUD_DELAY, "DELAY"},           {NUD_PROBE, "PROBE"},         {NUD_FAILED, "FAILED"},
                 {NUD_NOARP, "NOARP"},           {NUD_PERMANENT, "PERMANENT"}};
  for (const auto &st : kStates) {
    if (ndm->ndm_state & st.bit) {
      appendText(desc, sizeof(desc), st.name);
      appendText(desc, sizeof(desc), " | ");
    }
  }
  orvLog_notice(" %s ", desc);
  UINT16 state = ndm->ndm_state;
  // One removed while it still had its MAC was collected for being idle (a minute unused,
  // once the table is large) or flushed with its device: the neighbour may well be there,
  // and the reachability tests are what tell.
  if (removed && (state & kNudValid)) {
    orvLog_debug("neighbour entry removed while valid: not a departure");
    return;
  }
  if (state != 0 && (state & 0xbe) == 0) {
    orvLog_debug("STATE = %x is not one of\tNUD_REACHABLE/NUD_FAILED/NUD_DELAY/NUD_PROBE/NUD_PERMANENT/NUD_STALE, "
                 "ignore the message",
                 state);
    return;
  }
  gLanseerSeams.apply(ip, mac, removed || state == NUD_FAILED ? TRUE : FALSE, ndm->ndm_family);
}

// Asks the kernel for the bridge's own hardware address and compares without regard to case. If
// the socket or the ioctl fails the answer is FALSE, so the MAC is then handled as a LAN device.
UBOOL8 isRouterMacAddress(const char *mac)
{
  orvLog_debug("Enter");
  UBOOL8 same = FALSE;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    orvUtl_strncpy(ifr.ifr_name, LANSEER_BRIDGE, IFNAMSIZ);
    if (ioctl(s, SIOCGIFHWADDR, &ifr) == 0) {
      const UINT8 *m = (const UINT8 *)ifr.ifr_hwaddr.sa_data;
      char own[18];
      snprintf(own, sizeof(own), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
      same = strcasecmp(own, mac) == 0;
    }
    close(s);
  }
  orvLog_debug("Exit");
  return same;
}

// The device that holds an address (its IPv4 address, or one of its IPv6 addresses).
static AzoLanDeviceList_t *deviceWithAddress(const char *ip, int family)
{
  if (ip == nullptr || ip[0] == '\0' || strcmp(ip, "0.0.0.0") == 0)
    return nullptr;
  for (AzoLanDeviceList_t *d = gAzoLanDeviceListHead; d; d = d->Next) {
    if (family == AF_INET && d->LanIP4Entry.state != DEVICE_ENTRY_NOT_ACTIVE && strcmp(d->LanIP4Entry.IP, ip) == 0)
      return d;
    if (family == AF_INET6) {
      for (AzoIP6AddressList_t *n = d->LanIP6Entry.ip6AddrList; n; n = n->Next)
        if (strcasecmp(n->IP, ip) == 0)
          return d;
    }
  }
  return nullptr;
}

void azo_LanseerUpdateAzoLanDevices(const char *ipAddr, const char *macAddr, UBOOL8 isDelete, int family)
{
  orvLog_debug("ipAddr - %s,macAddr - %s,isDelete-%d,family-%d", ipAddr, macAddr, isDelete, family);
  pthread_mutex_lock(&deviceListMutex);
  lanseer_updateCurrTime();
  if (isRouterMacAddress(macAddr)) {
    orvLog_notice("arpscan for router MAC itself!!! ignoring");
    pthread_mutex_unlock(&deviceListMutex);
    return;
  }
  AzoLanDeviceList_t *dev = nullptr;
  if (isDelete) {
    // A departure revives nothing. The kernel gives the MAC only while the entry was valid
    // (not once it FAILED, nor when it is removed after that): the address then names the device.
    dev = macAddr && macAddr[0] ? azo_LanseerGetAzoLanDevice(macAddr, FALSE, FALSE)
                                : deviceWithAddress(ipAddr, family);
  } else {
    dev = azo_LanseerGetAzoLanDevice(macAddr, TRUE, FALSE);
    if (dev == nullptr)
      dev = azo_LanseerAddAzoLanDevice(macAddr, FALSE);
  }
  if (dev == nullptr) {
    orvLog_error("can not get AzoLanDevice ");
    pthread_mutex_unlock(&deviceListMutex);
    return;
  }
  if (family == AF_INET) {
    // Only the device's current address departs: an entry of an address it left says nothing.
    if (isDelete && ipAddr && strcmp(dev->LanIP4Entry.IP, ipAddr) == 0 &&
        dev->LanIP4Entry.state != DEVICE_ENTRY_NOT_ACTIVE)
      azo_lanseerDeleteIP4Address(dev);
    else if (isDelete)
      orvLog_debug("%s is not the IPv4 address of %s", ipAddr, dev->MAC);
    else
      azo_LanseerUpdateIP4Address(dev, ipAddr, nullptr, "STATIC", nullptr, FALSE);
  } else if (family == AF_INET6) {
    if (isDelete)
      azo_LanseerDeleteIP6Address(dev, ipAddr);
    else
      azo_LanseerAddIP6Address(dev, ipAddr, nullptr, "STATIC", TRUE);
  } else {
    orvLog_debug("invalid Family");
  }
  pthread_mutex_unlock(&deviceListMutex);
}
