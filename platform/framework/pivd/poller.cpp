// The loop's epoll set.
#include "poller.h"

#include "orv_log.h"

#include <errno.h>
#include <string.h>

namespace pivd {

bool Poller::open()
{
  ep_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!ep_)
    orvLog_error("epoll_create1: %s", strerror(errno));
  return ep_.ok();
}

bool Poller::control(int op, int fd, UINT32 kind, UINT32 events)
{
  struct epoll_event ev = {};
  ev.events = events;
  // The kind goes in the upper 32 bits and the descriptor in the lower; kindOf and fdOf take them
  // apart again. K_MDM (5) on descriptor 7 gives 0x0000000500000007.
  ev.data.u64 = ((UINT64)kind << 32) | (UINT32)fd;
  if (epoll_ctl(ep_.get(), op, fd, op == EPOLL_CTL_DEL ? nullptr : &ev) == 0)
    return true;
  // Indexed by the epoll_ctl operation: add is 1, delete 2, modify 3.
  static const char *const kOps[] = {"", "add", "delete", "modify"};
  orvLog_error("epoll_ctl %s of descriptor %d: %s", op >= 1 && op <= 3 ? kOps[op] : "?", fd, strerror(errno));
  return false;
}

bool Poller::watch(int fd, UINT32 kind, UINT32 events) { return control(EPOLL_CTL_ADD, fd, kind, events); }

// A modify replaces both the mask and the kind, so pass the full new set, not just the change.
bool Poller::rewatch(int fd, UINT32 kind, UINT32 events) { return control(EPOLL_CTL_MOD, fd, kind, events); }

bool Poller::unwatch(int fd) { return control(EPOLL_CTL_DEL, fd, 0, 0); }

int Poller::wait(struct epoll_event *evs, int max, int timeoutMs)
{
  return epoll_wait(ep_.get(), evs, max, timeoutMs);
}

}  // namespace pivd
