// The lock and a get in one request: refused or timed out as a lock request is; once the lock
// is granted, one answer carries the grant and the get's result. The get is read only then,
// so it never runs for a connection that does not hold the lock.
#include "mdmservice.h"

using namespace orvwire;

namespace pivd {

void MdmService::opLockGet(MdmClient &c, MdmRequest &q)
{
  switch (takeLock(c, q)) {
  case Lock::Ask::Granted: answerLockGet(c, q); return;
  case Lock::Ask::Queued: lockGets_[c.fd.get()] = std::move(q); return;
  default: return;  // refused or busy: answered as a lock request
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
  answerLockGet(c, q);
  return true;
}

void MdmService::answerLockGet(MdmClient &c, MdmRequest &q)
{
  Writer w;
  OrvRet r = getRecord(q, w);
  reply(c, MDM_LOCKGET, r, w.data());
}

}  // namespace pivd
