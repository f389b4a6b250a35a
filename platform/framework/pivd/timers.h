// One timer registry for the loop: a min-heap of due time and callback. The router, the lock, the
// applications, the connections and the delayed messages register here; the loop waits for the
// first due one and runs what is due, in due order (ties in the order they were set).
#pragma once

#include <stddef.h>

#include <functional>
#include <unordered_map>
#include <vector>

namespace pivd {

// The loop's clock: monotonic milliseconds (replaceable in tests through orv_clock).
unsigned long long monoMs();

class Timers {
public:
  typedef unsigned long long Id;  // never 0, never reused
  typedef std::function<void(unsigned long long nowMs)> Fn;

  // Calls fn once at dueMs (the monotonic clock).
  Id add(unsigned long long dueMs, Fn fn);
  // A timer that has not run yet does not; cancelling one that ran or never was is harmless.
  void cancel(Id id);
  // Milliseconds until the first due timer (0 when one is due already), -1 when none is set.
  long long timeout(unsigned long long nowMs);
  // Runs every timer due by nowMs, including those the callbacks set due by then.
  void run(unsigned long long nowMs);
  size_t size() const { return fns_.size(); }

private:
  struct Entry {
    unsigned long long due;
    Id id;
  };
  std::vector<Entry> heap_;  // cancelled entries stay until they come to the top
  std::unordered_map<Id, Fn> fns_;
  Id next_ = 1;

  void dropCancelledTop();
  void compact();
};

// One timer an owner moves about (a connection's introduction, the lock's next wait): set again
// it replaces its previous time; its end cancels it.
class Timer {
public:
  Timer(Timers &timers, Timers::Fn fn) : timers_(timers), fn_(std::move(fn)) {}
  ~Timer() { cancel(); }
  Timer(const Timer &) = delete;
  Timer &operator=(const Timer &) = delete;
  // Due at dueMs; 0 cancels it.
  void at(unsigned long long dueMs);
  void cancel() { at(0); }
  unsigned long long due() const { return due_; }

private:
  Timers &timers_;
  Timers::Fn fn_;
  Timers::Id id_ = 0;
  unsigned long long due_ = 0;
};

}  // namespace pivd
