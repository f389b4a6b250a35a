// The channel to the bridge's snooping module: registration, packets up, notifications down.
// Where the kernel has no snooping netlink family the same bytes travel over a UNIX datagram
// socket under the root, whose other end plays the kernel.
#include "vaskd.h"

#include "orv.h"
#include "snoop.h"

#include <errno.h>
#include <linux/netlink.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Opens the channel to the snooping module, frames and sends messages on it, and receives and
// dispatches what comes back. vaskd_netlink_init must succeed first: it sets the socket and the
// receive buffer in router that the other functions use. Outgoing messages get their header from
// putHeader and leave through sendToKernel. Incoming ones are checked for truncation and sender
// before vaskd_netlink_dispatch hands packets to the IGMP or MLD engine.
constexpr int kSnoopNetlinkFamily = 30;

// Set once the UNIX socket is bound. It selects both the destination of sends and the sender check
// on receipt, so the two cannot disagree.
bool g_unix = false;
sockaddr_un g_kernelAddr;

// Writes the first 20 bytes of m: the 16-byte netlink header, then the message type at 16 and the
// payload length at 18, both in host byte order. The caller's buffer must have room for them.
void putHeader(uint8_t *m, uint32_t msgLen, uint16_t type, uint16_t payloadLen)
{
  nlmsghdr h;
  memset(&h, 0, sizeof(h));
  h.nlmsg_len = msgLen;
  h.nlmsg_type = VASKD_NL_TYPE;
  h.nlmsg_flags = 0;
  h.nlmsg_seq = 1;
  h.nlmsg_pid = (uint32_t)getpid();
  memcpy(m, &h, sizeof(h));
  memcpy(m + 16, &type, 2);
  memcpy(m + 18, &payloadLen, 2);
}

ssize_t sendToKernel(const void *buf, size_t len)
{
  iovec iov = {const_cast<void *>(buf), len};
  msghdr mh;
  memset(&mh, 0, sizeof(mh));
  sockaddr_nl nl;
  memset(&nl, 0, sizeof(nl));
  if (g_unix) {
    snoop_kernel_notify(buf, len);
    mh.msg_name = &g_kernelAddr;
    mh.msg_namelen = sizeof(g_kernelAddr);
  } else {
    // The port id left at zero by the memset addresses the kernel.
    nl.nl_family = AF_NETLINK;
    mh.msg_name = &nl;
    mh.msg_namelen = sizeof(nl);
  }
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  return sendmsg(router.netlink_sock, &mh, 0);
}

// Fails when the path cannot be built under the root or would not fit with its terminator: a
// sun_path of 108 bytes takes at most 107 characters.
bool fillUnixAddr(sockaddr_un *sa, const char *wellKnown)
{
  memset(sa, 0, sizeof(*sa));
  sa->sun_family = AF_UNIX;
  char path[ORV_PATH_MAX];
  if (orvRoot_path(wellKnown, path, sizeof(path)) == nullptr || strlen(path) >= sizeof(sa->sun_path))
    return false;
  memcpy(sa->sun_path, path, strlen(path) + 1);
  return true;
}

int openUnixChannel()
{
  sockaddr_un own;
  if (!fillUnixAddr(&own, VASKD_NL_DAEMON_PATH) || !fillUnixAddr(&g_kernelAddr, VASKD_NL_KERNEL_PATH))
    return -1;
  orvFil_makeDirs("/var/snoop");
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  // A socket file left by an earlier run would make bind fail with EADDRINUSE.
  unlink(own.sun_path);
  if (bind(fd, (sockaddr *)&own, sizeof(own)) != 0) {
    orvLog_debug("bind failed \n");
    close(fd);
    return -1;
  }
  g_unix = true;
  return fd;
}

// Only the kernel (port id 0) speaks on the channel; on the UNIX stand-in, only the socket
// at the kernel's path. Anything else on the host could otherwise forge reports.
bool fromKernel(const sockaddr_storage &from, socklen_t len)
{
  if (g_unix) {
    const sockaddr_un *un = (const sockaddr_un *)&from;
    // The sender's path is measured from the address length received. An unbound sender has no
    // path, so this gives 0 and the comparison fails.
    size_t pathLen = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    size_t want = strlen(g_kernelAddr.sun_path);
    // The reported length may or may not count the terminator, so both forms match. A longer path
    // that merely begins with the kernel's path is refused, because the character after the match
    // is not zero.
    return un->sun_family == AF_UNIX && pathLen >= want && memcmp(un->sun_path, g_kernelAddr.sun_path, want) == 0 &&
           (pathLen == want || un->sun_path[want] == '\0');
  }
  const sockaddr_nl *nl = (const sockaddr_nl *)&from;
  return len >= sizeof(sockaddr_nl) && nl->nl_family == AF_NETLINK && nl->nl_pid == 0;
}

}  // namespace

int vaskd_netlink_init(void)
{
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, kSnoopNetlinkFamily);
  // Only a kernel that lacks the family leads to the UNIX socket; another failure, such as missing
  // permission, makes the initialisation fail.
  bool unixFallback = fd < 0 && (errno == EPROTONOSUPPORT || errno == EAFNOSUPPORT);
  if (fd < 0 && !unixFallback)
    return 1;
  router.netlink_buf = (uint8_t *)calloc(1, VASKD_NL_BUF_LEN);
  if (router.netlink_buf == nullptr) {
    if (fd >= 0)
      close(fd);
    return 1;
  }
  if (unixFallback) {
    fd = openUnixChannel();
    if (fd < 0)
      return 1;
    router.netlink_sock = fd;
    return 0;
  }
  sockaddr_nl sa;
  memset(&sa, 0, sizeof(sa));
  sa.nl_family = AF_NETLINK;
  // The same process id goes into nlmsg_pid in putHeader, so the header names the port this socket
  // is bound to.
  sa.nl_pid = (uint32_t)getpid();
  sa.nl_groups = 0;
  if (bind(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
    orvLog_debug("bind failed \n");
    close(fd);
    return 1;
  }
  router.netlink_sock = fd;
  return 0;
}

// Sends a message of the full buffer size although its payload length field says 4; the rest is
// zero from calloc.
void vaskd_netlink_send_registration(void)
{
  uint8_t *m = (uint8_t *)calloc(1, VASKD_NL_BUF_LEN);
  if (m == nullptr)
    return;
  putHeader(m, VASKD_NL_BUF_LEN, VASKD_MSG_REGISTER, 4);
  // payload: u32 0, already zero
  if (sendToKernel(m, VASKD_NL_BUF_LEN) < 0)
    perror("VASKD can't send message \n");
  free(m);
}

int vaskd_netlink_send_mesg(uint16_t type, const void *payload, uint16_t len)
{
  // Rounded up to a multiple of 4: a sum of 25 becomes 28, and 28 stays 28. The payload length
  // field keeps the unpadded length, and calloc zeroes the padding.
  uint32_t total = (VASKD_NL_HDR_LEN + (uint32_t)len + 3) & ~3u;
  uint8_t *m = (uint8_t *)calloc(1, total);
  if (m == nullptr)
    return -ENOMEM;
  putHeader(m, total, type, len);
  if (len > 0 && payload != nullptr)
    memcpy(m + VASKD_NL_HDR_LEN, payload, len);
  ssize_t n = sendToKernel(m, total);
  free(m);
  if (n < 0) {
    // Kept because printing may change errno; it is put back for perror and also gives the
    // negative return value.
    int e = errno;
    printf("vaskd_netlink_send_mesg: socket = %d error %d: %s\n", router.netlink_sock, e, strerror(e));
    fflush(stdout);
    errno = e;
    perror("can't send message \n");
    return -(e ? e : 1);
  }
  return 0;
}

// Works in place and may lower pkt_len inside msg. Returns 1 for a packet message with bad
// lengths; an unknown type is logged and returns 0.
int vaskd_netlink_dispatch(uint8_t *msg, size_t len)
{
  uint16_t type = 0;
  if (len >= VASKD_NL_HDR_LEN)
    memcpy(&type, msg + 16, 2);
  switch (type) {
  case VASKD_MSG_REGISTER: return 0;
  case VASKD_MSG_IGMP_PKT:
  case VASKD_MSG_MLD_PKT: {
    uint16_t infoLen;
    memcpy(&infoLen, msg + 18, 2);
    // The packet information must be whole and the packet must start inside what arrived.
    if (infoLen < sizeof(vaskd_pkt_info) || VASKD_NL_HDR_LEN + (size_t)infoLen > len) {
      orvLog_debug("Got invalid message\n");
      return 1;
    }
    vaskd_pkt_info *info = (vaskd_pkt_info *)(msg + VASKD_NL_HDR_LEN);
    // With 100 bytes left behind the packet information, a pkt_len of 140 is cut to 100 and one of
    // 60 stays.
    size_t avail = len - VASKD_NL_HDR_LEN - infoLen;
    // The engines trust the length of the packet information: never more than was received.
    if (info->pkt_len > avail)
      info->pkt_len = (uint32_t)avail;
    // The packet is found by the length the sender gave, not by sizeof, so packet information
    // longer than this structure is skipped whole.
    const uint8_t *pkt = msg + VASKD_NL_HDR_LEN + infoLen;
    if (type == VASKD_MSG_IGMP_PKT)
      vaskd_igmp_process_input(info, pkt);
    else
      vaskd_mld_process_input(info, pkt);
    return 0;
  }
  case VASKD_MSG_ADMISSION: vaskd_igmp_admission_control(nullptr, 0, nullptr, nullptr, nullptr); return 0;
  default: orvLog_error("vaskd_nl msg %d not supported\n", type); return 0;
  }
}

// Takes one message without blocking and returns 1 when none is usable. Each call overwrites the
// shared buffer, so pointers into it are good only until the next receive.
int vaskd_netlink_recv_mesg(void)
{
  orvLog_debug("Got a new message\n");
  memset(router.netlink_buf, 0, VASKD_NL_BUF_LEN);
  iovec iov = {router.netlink_buf, VASKD_NL_BUF_LEN};
  sockaddr_storage from;
  msghdr mh;
  memset(&mh, 0, sizeof(mh));
  mh.msg_name = &from;
  mh.msg_namelen = sizeof(from);
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  ssize_t n = recvmsg(router.netlink_sock, &mh, MSG_DONTWAIT);
  if (n < 0) {
    orvLog_debug("Got invalid message\n");
    return 1;
  }
  // A message larger than the buffer arrives cut short; it is dropped here rather than parsed in
  // part.
  if (mh.msg_flags & MSG_TRUNC) {
    orvLog_debug("Message too long.  Ignored.\n");
    return 1;
  }
  // recvmsg has replaced msg_namelen with the real length of the sender's address, which the check
  // depends on.
  if (!fromKernel(from, mh.msg_namelen)) {
    orvLog_error("vaskd_nl message from another sender than the kernel dropped\n");
    return 1;
  }
  vaskd_netlink_dispatch(router.netlink_buf, (size_t)n);
  return 0;
}
