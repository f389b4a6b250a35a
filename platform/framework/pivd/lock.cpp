// The global data-model lock.
#include "lock.h"

#include <algorithm>

namespace pivd {

// Keeps the state of a lock with one holder and a queue. acquire grants, queues or turns down a
// request, while release and drop pass the lock on through grantNext, whose grants the caller must
// collect with takeGranted and announce. A holder_ of -1 means free, so ids must not be negative.
// Since the lock is passed on at once, waiters exist only while somebody holds it.
bool Lock::isWaiting(int id) const
{
  for (const Waiter &w : waiters_)
    if (w.id == id)
      return true;
  return false;
}

Lock::Ask Lock::acquire(int id, const std::string &caller, unsigned long long deadline, unsigned long long nowMs,
                        bool zeroWait, bool *alreadyWaiting)
{
  if (alreadyWaiting)
    *alreadyWaiting = false;
  if (holder_ == id)
    return Ask::Refused;
  if (isWaiting(id)) {
    if (alreadyWaiting)
      *alreadyWaiting = true;
    return Ask::Refused;
  }
  // Granted by the return value alone; adding it to granted_ would have it answered twice.
  if (holder_ < 0 && waiters_.empty()) {
    holder_ = id;
    caller_ = caller;
    since_ = nowMs;
    return Ask::Granted;
  }
  if (zeroWait)
    return Ask::Busy;
  waiters_.push_back(Waiter{id, deadline, caller});
  return Ask::Queued;
}

void Lock::grantNext(unsigned long long nowMs)
{
  if (holder_ >= 0 || waiters_.empty())
    return;
  Waiter w = waiters_.front();
  waiters_.pop_front();
  holder_ = w.id;
  caller_ = w.caller;
  since_ = nowMs;
  granted_.push_back(w.id);
}

bool Lock::release(int id, unsigned long long nowMs)
{
  // The test for a negative id matters when the lock is free, where -1 would match holder_.
  if (holder_ != id || id < 0)
    return false;
  holder_ = -1;
  caller_.clear();
  grantNext(nowMs);
  return true;
}

bool Lock::drop(int id, unsigned long long nowMs)
{
  // Leaves the queue and the uncollected grants before the release, so no later grant is announced
  // to this id.
  waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(), [&](const Waiter &w) { return w.id == id; }),
                 waiters_.end());
  granted_.erase(std::remove(granted_.begin(), granted_.end(), id), granted_.end());
  return release(id, nowMs);
}

std::vector<int> Lock::expire(unsigned long long nowMs)
{
  std::vector<int> out;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    // A deadline equal to nowMs has passed. The holder is untouched, so nothing is granted here.
    if (it->deadline != kForever && it->deadline <= nowMs) {
      out.push_back(it->id);
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

unsigned long long Lock::nextDeadline() const
{
  unsigned long long t = 0;
  for (const Waiter &w : waiters_)
    if (w.deadline != kForever && (t == 0 || w.deadline < t))
      t = w.deadline;
  return t;
}

std::vector<int> Lock::takeGranted()
{
  std::vector<int> g;
  g.swap(granted_);
  return g;
}

}  // namespace pivd
