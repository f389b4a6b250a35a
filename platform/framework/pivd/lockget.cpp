// The lock and a get in one request: refused or timed out as a lock request is; once the lock
// is granted, one answer carries the grant and the get's result. The get is read only then,
// so it never runs for a connection that does not hold the lock.
#include "mdmservice.h"

using namespace orvwire;

namespace pivd {

void MdmService::opLockGet(MdmClient &c, MdmRequest &q)
{
  int fd = c.fd.get();
  unsigned long long now = monoMs();
  bool again = false;
  unsigned long long deadline = q.timeoutMs == kLockForever ? Lock::kForever : now + q.timeoutMs;
  switch (lock_.acquire(fd, q.caller, deadline, now, q.timeoutMs == 0, &again)) {
  case Lock::Ask::Granted: {
    Writer w;
    OrvRet r = getRecord(q, w);
    reply(c, MDM_LOCKGET, r, w.data());
    return;
  }
  case Lock::Ask::Queued: lockGets_[fd] = std::move(q); return;
  default: opLock(c, q);  // refused or busy: answered as a lock request
  }
}

// Called on a grant: true when it answered a lock request that came with a get.
bool MdmService::lockGetGranted(MdmClient &c)
{
  auto it = lockGets_.find(c.fd.get());
  if (it == lockGets_.end())
    return false;
  MdmRequest q = std::move(it->second);
  lockGets_.erase(it);
  Writer w;
  OrvRet r = getRecord(q, w);
  reply(c, MDM_LOCKGET, r, w.data());
  return true;
}

}  // namespace pivd
