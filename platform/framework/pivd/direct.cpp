// Direct pairs: an entity asks for a socket pair of its own to a running peer; pivd hands one
// end to each and keeps neither, so a pair costs pivd nothing once open. pivd is the only one
// that can put descriptors on the bus, so each end is known to come from here.
#include "server.h"

#include "orv_fd.h"
#include "orv_log.h"
#include "orv_wire.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

using namespace orvwire;

namespace pivd {

namespace {

// A datagram with one descriptor, sent at once or not at all.
bool sendWithFd(int to, const OrvMsgHeader &h, const void *data, UINT32 len, int fd)
{
  std::string d = makeDatagram(h, data, len);
  struct iovec iov = {&d[0], d.size()};
  alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr mh = {};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof(ctl);
  struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof(int));
  return sendmsg(to, &mh, MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)d.size();
}

}  // namespace

Server::RequestResult Server::reqOpenDirect(BusClient &from, const OrvMsgHeader &h, const char *data, UINT32 len)
{
  UINT32 peer = 0;
  if (len != sizeof(peer))
    return ORVRET_INVALID_ARGUMENTS;
  memcpy(&peer, data, sizeof(peer));
  // The sender may have a pair only to an entity its requests would be delivered to now.
  OrvMsgHeader probe = h;
  probe.dst = (OrvEntityId)peer;
  BusClient *to = hub_.byEid(peer);
  if (to == nullptr || to == &from || decideRoute(probe, destState(peer)) != Action::Deliver)
    return ORVRET_OBJECT_NOT_FOUND;
  // Either end behind messages still queued here would overtake them.
  if (!from.outq.empty() || !to->outq.empty())
    return ORVRET_RESOURCE_EXCEEDED;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
    orvLog_error("no direct pair for %s and %s: %s", from.name.c_str(), to->name.c_str(), strerror(errno));
    return ORVRET_RESOURCE_EXCEEDED;
  }
  OrvFd mine(sv[0]), theirs(sv[1]);
  OrvMsgHeader offer = EMPTY_MSG_HEADER;
  offer.type = kMsgDirectOffer;
  offer.src = (OrvEntityId)from.eid;
  offer.dst = (OrvEntityId)peer;
  offer.wordData = from.eid;
  if (!sendWithFd(to->fd.get(), offer, nullptr, 0, theirs.get()))
    return ORVRET_RESOURCE_EXCEEDED;
  OrvMsgHeader r = EMPTY_MSG_HEADER;
  r.type = h.type;
  r.src = EID_PIVD;
  r.dst = (OrvEntityId)from.eid;
  r.flags.response = 1;
  r.sequenceNumber = h.sequenceNumber;
  r.wordData = ORVRET_SUCCESS;
  // If this fails, the peer's end has no other end left, and the sender hears so through
  // its queue.
  if (!sendWithFd(from.fd.get(), r, &peer, sizeof(peer), mine.get()))
    return ORVRET_RESOURCE_EXCEEDED;
  orvLog_debug("direct pair between %s (entity %u) and %s (entity %u)", from.name.c_str(), from.eid, to->name.c_str(),
               peer);
  return RequestResult::sent();
}

}  // namespace pivd
