// The loop's epoll set: what each descriptor's wake-up is about, and every change checked.
#pragma once

#include "orv_fd.h"
#include "orv_log.h"
#include "orv_types.h"

#include <sys/epoll.h>
#include <sys/socket.h>

namespace pivd {

// What an epoll wake-up is about.
enum Kind : UINT32 { K_BUS_LISTEN = 1, K_MDM_LISTEN, K_SIGNAL, K_BUS, K_MDM, K_FLASH };

class Poller {
public:
  bool open();
  // Each logs what failed; false then.
  bool watch(int fd, UINT32 kind, UINT32 events);
  bool rewatch(int fd, UINT32 kind, UINT32 events);
  bool unwatch(int fd);
  int wait(struct epoll_event *evs, int max, int timeoutMs);
  // Takes every connection waiting on listenFd, watched as kind, and hands each to take; with
  // full() one is refused instead ("too many <what> clients: connection refused").
  template <class Full, class Take> void acceptAll(int listenFd, UINT32 kind, const char *what, Full full, Take take)
  {
    for (;;) {
      OrvFd sock(accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!sock)
        return;
      if (full()) {
        orvLog_error("too many %s clients: connection refused", what);
        continue;
      }
      if (watch(sock.get(), kind, EPOLLIN))
        take(std::move(sock));
    }
  }
  static UINT32 kindOf(const struct epoll_event &ev) { return (UINT32)(ev.data.u64 >> 32); }
  static int fdOf(const struct epoll_event &ev) { return (int)(UINT32)ev.data.u64; }

private:
  OrvFd ep_;
  bool control(int op, int fd, UINT32 kind, UINT32 events);
};

}  // namespace pivd
