// Bus loss under a backlog: a daemon that takes one message at a time (azodhcpc takes one a
// second) would otherwise learn that pivd is gone only after it has received every message
// still queued in its socket.
#include "orv_msg.h"

#include <sys/epoll.h>

// The bus socket of a handle (msg.cpp): the event handle also holds direct pairs.
int orvMsg_busSocket(const void *msgHandle);

extern "C" {

// The event handle is an epoll descriptor over the bus socket (msg.cpp); a peer that closed
// shows there as a hang-up beside any readable data. While some thread waits for a reply the
// socket is out of that set: that thread sees the loss itself.
UBOOL8 orvMsg_isBusLost(const void *msgHandle)
{
  int ep = -1;
  if (orvMsg_getEventHandle(msgHandle, &ep) != ORVRET_SUCCESS)
    return 0;
  struct epoll_event evs[4];
  int n = epoll_wait(ep, evs, 4, 0);
  for (int i = 0; i < n; i++)
    if ((evs[i].events & (EPOLLHUP | EPOLLERR)) && evs[i].data.fd == orvMsg_busSocket(msgHandle))
      return 1;
  return 0;
}

}  // extern "C"
