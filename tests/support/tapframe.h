// For the benches that time reports on the wire: one frame off a packet tap (AF_PACKET) with what
// the kernel says of it, the clock of its time stamps, and a call made inside a named network
// namespace. Needs nothing but the C library.
#pragma once

#include <fcntl.h>
#include <linux/if_packet.h>
#include <sched.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace orvtest {

struct TapFrame {
  ssize_t n = -1;      // what recvmsg gave
  int pktType = -1;    // sll_pkttype: PACKET_OUTGOING for a frame this host sent
  double stampUs = 0;  // the kernel's time stamp (SO_TIMESTAMPNS on the socket), 0 without one
};

inline TapFrame readTapFrame(int fd, void *buf, size_t len, int flags)
{
  alignas(cmsghdr) uint8_t ctl[256];
  sockaddr_ll from{};
  iovec iov = {buf, len};
  msghdr mh{};
  mh.msg_name = &from;
  mh.msg_namelen = sizeof(from);
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof(ctl);
  TapFrame f;
  f.n = recvmsg(fd, &mh, flags);
  if (f.n < 0)
    return f;
  f.pktType = from.sll_pkttype;
  for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      memcpy(&ts, CMSG_DATA(c), sizeof(ts));
      f.stampUs = ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
    }
  return f;
}

// Now on the clock of the kernel's packet time stamps, in microseconds.
inline double tapClockUs()
{
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// fn() run inside the named namespace (/run/netns/NAME), then back home; fallback where the
// namespace cannot be entered. Sockets keep the namespace they were made in.
template <class R, class F> R inNetns(const char *ns, R fallback, F fn)
{
  int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = open((std::string("/run/netns/") + ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool in = home >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  R r = in ? fn() : fallback;
  if (in)
    setns(home, CLONE_NEWNET);
  if (fd >= 0)
    close(fd);
  if (home >= 0)
    close(home);
  return r;
}

}  // namespace orvtest
