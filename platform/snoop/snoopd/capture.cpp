// Packet capture on the bridge ports. The socket filter lets through only IPv4 protocol 2 and
// IPv6 with one 8-byte hop-by-hop header then an MLD type, so the daemon wakes for nothing
// else; what passes is checked again in full by the classifier.
#include "capture.h"

#include "linklocal.h"

#include "orv.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace snoopd {
namespace {

// Offsets from the start of the Ethernet header (the kernel has taken a VLAN tag off already).
sock_filter kFilter[] = {
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),              // 0: EtherType
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x0800, 0, 2),   // 1: IPv4?
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 23),              // 2: protocol
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 2, 10, 11),      // 3: IGMP
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x86DD, 0, 10),  // 4: IPv6?
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 20),              // 5: next header
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 8),        // 6: hop-by-hop
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 54),              // 7: its next header and length
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x3A00, 0, 6),   // 8: ICMPv6, 8 bytes
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 62),              // 9: ICMPv6 type
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 130, 3, 0),      // 10: query
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 131, 2, 0),      // 11: v1 report
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 132, 1, 0),      // 12: done
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 143, 0, 1),      // 13: v2 report
    BPF_STMT(BPF_RET | BPF_K, 0xFFFF),                   // 14: take it
    BPF_STMT(BPF_RET | BPF_K, 0),                        // 15: leave it
};

constexpr size_t kFrameBuf = 2048;
constexpr int kTapBuffer = 1 << 20;

}  // namespace

OrvFd openTap(uint32_t ifindex)
{
  // Protocol 0 until the filter is on: nothing queues before it.
  OrvFd fd(socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    orvLog_error("packet socket: %s", strerror(errno));
    return fd;
  }
  sock_fprog prog = {(unsigned short)(sizeof(kFilter) / sizeof(kFilter[0])), kFilter};
  if (setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog)) != 0) {
    orvLog_error("socket filter: %s", strerror(errno));
    return OrvFd();
  }
  // Room for a burst of reports (kernel memory, taken only while frames wait).
  int room = kTapBuffer;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)) != 0)
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
  int on = 1;
  // Older kernels lack it; the direction check in readTap covers them.
  (void)setsockopt(fd.get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof(on));
  if (setsockopt(fd.get(), SOL_PACKET, PACKET_AUXDATA, &on, sizeof(on)) != 0)
    orvLog_debug("no packet auxdata: %s", strerror(errno));
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = (int)ifindex;
  if (bind(fd.get(), (sockaddr *)&sll, sizeof(sll)) != 0) {
    orvLog_error("packet socket on ifindex %u: %s", ifindex, strerror(errno));
    return OrvFd();
  }
  return fd;
}

void readTap(int fd, const PortIdentity &port, Channel &channel, Counters &counters, int budget, bool linkLocal)
{
  alignas(8) uint8_t frame[kFrameBuf];
  alignas(8) uint8_t message[kMaxMessage];
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(tpacket_auxdata))];
  for (int i = 0; i < budget; i++) {
    sockaddr_ll from{};
    iovec iov = {frame, sizeof(frame)};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof(from);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR)
        orvLog_debug("tap on %s: %s", port.port, strerror(errno));
      return;
    }
    counters.frames++;
    // Frames the bridge sends out of this port are another port's business.
    if (from.sll_pkttype == PACKET_OUTGOING || (mh.msg_flags & MSG_TRUNC)) {
      counters.ignored++;
      continue;
    }
    uint16_t vid = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA ||
          c->cmsg_len < CMSG_LEN(sizeof(tpacket_auxdata)))
        continue;
      tpacket_auxdata aux;
      memcpy(&aux, CMSG_DATA(c), sizeof(aux));
      if (aux.tp_status & TP_STATUS_VLAN_VALID)
        vid = aux.tp_vlan_tci & 0x0FFF;
    }
    Frame f;
    size_t len = 0;
    if (classifyFrame(frame, (size_t)n, vid, &f))
      len = buildMessage(port, f, channel.pid(), message, sizeof(message));
    if (len == 0) {
      counters.ignored++;
      continue;
    }
    if (channel.sendUp(message, len))
      counters.sent++;
    else
      counters.lost++;
    if (linkLocal)
      keepLinkLocal(port, f);
  }
}

}  // namespace snoopd
