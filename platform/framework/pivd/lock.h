// The global data-model lock: one holder (a data-model connection), waiters in arrival order,
// waits that run out. Pure bookkeeping; the caller sends the answers it returns.
#pragma once

#include <deque>
#include <string>
#include <vector>

namespace pivd {

class Lock {
public:
  static constexpr unsigned long long kForever = 0;

  enum class Ask { Granted, Queued, Refused, Busy };
  // Asks for the lock for connection id: Granted now, Queued (answered later by a grant or a
  // time-out), Refused (the connection holds it already), Busy (timeoutMs 0 and it is taken).
  // A deadline of kForever waits for ever. A connection asking while it already waits is a
  // protocol fault: returns Refused with alreadyWaiting set.
  Ask acquire(int id, const std::string &caller, unsigned long long deadline, unsigned long long nowMs,
              bool zeroWait = false, bool *alreadyWaiting = nullptr);
  // Gives the lock back; false when id did not hold it. granted() then names the next holder.
  bool release(int id, unsigned long long nowMs);
  // A connection went away: it loses the lock and stops waiting. True when it held it.
  bool drop(int id, unsigned long long nowMs);
  // Waiters whose deadline passed, removed, in order.
  std::vector<int> expire(unsigned long long nowMs);
  // The next deadline among the waiters, 0 when none.
  unsigned long long nextDeadline() const;
  // Connections given the lock since the last call (at most one stays holder).
  std::vector<int> takeGranted();

  bool held() const { return holder_ >= 0; }
  int holder() const { return holder_; }
  const std::string &holderCaller() const { return caller_; }
  unsigned long long heldForMs(unsigned long long nowMs) const { return held() ? nowMs - since_ : 0; }
  size_t waiting() const { return waiters_.size(); }
  bool isWaiting(int id) const;

private:
  struct Waiter {
    int id;
    unsigned long long deadline;
    std::string caller;
  };
  int holder_ = -1;
  std::string caller_;
  unsigned long long since_ = 0;
  std::deque<Waiter> waiters_;
  std::vector<int> granted_;

  void grantNext(unsigned long long nowMs);
};

}  // namespace pivd
