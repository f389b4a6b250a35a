// The lock and a get in one request: answered as a lock request is, and once the lock is
// granted, by the get's answer right behind the grant. The get is read only then, so it never
// runs for a connection that does not hold the lock.
#include "server.h"

namespace pivd {

void Server::opLockGet(MdmClient &c, MdmRequest &q)
{
  int fd = c.fd;
  bool heldBefore = lock_.holder() == fd;
  opLock(c, q);
  if (mdm_.find(fd) == mdm_.end())
    return;
  if (!heldBefore && lock_.holder() == fd)
    opGet(c, q);
  else if (lock_.isWaiting(fd))
    lockGets_[fd] = std::move(q);
}

// Called right after a grant: the get that came with the lock request, if any.
void Server::lockGetGranted(MdmClient &c)
{
  auto it = lockGets_.find(c.fd);
  if (it == lockGets_.end())
    return;
  MdmRequest q = std::move(it->second);
  lockGets_.erase(it);
  opGet(c, q);
}

}  // namespace pivd
