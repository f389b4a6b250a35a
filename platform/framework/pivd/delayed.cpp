// Delayed messages.
#include "delayed.h"

namespace pivd {

OrvRet DelayedMessages::add(UINT32 eid, UINT32 id, UINT32 delayMs, unsigned long long nowMs)
{
  auto key = std::make_pair(eid, id);
  // Runs before the size check so that replacing a timer frees its own slot: with 1024 pending, a
  // repeat drops to 1023 and still fits.
  remove(eid, id);
  if (pending_.size() >= kMax)
    return ORVRET_RESOURCE_EXCEEDED;
  pending_[key] = timers_.add(nowMs + delayMs, [this, key](unsigned long long) {
    // Erased before sending, so a send_ that adds the same pair again keeps its new entry.
    pending_.erase(key);
    send_(key.first, key.second);
  });
  return ORVRET_SUCCESS;
}

bool DelayedMessages::remove(UINT32 eid, UINT32 id)
{
  auto it = pending_.find(std::make_pair(eid, id));
  if (it == pending_.end())
    return false;
  timers_.cancel(it->second);
  pending_.erase(it);
  return true;
}

void DelayedMessages::dropFor(UINT32 eid)
{
  // Keys sort by entity first, so id 0 finds the entity's lowest entry.
  auto it = pending_.lower_bound(std::make_pair(eid, 0u));
  while (it != pending_.end() && it->first.first == eid) {
    timers_.cancel(it->second);
    it = pending_.erase(it);
  }
}

}  // namespace pivd
