// The timer registry's heap.
#include "timers.h"

#include <algorithm>

namespace pivd {

namespace {
// Later first for std::*_heap, which keep the largest on top; ties: the one set first runs first.
bool later(const auto &a, const auto &b) { return a.due != b.due ? a.due > b.due : a.id > b.id; }
}  // namespace

Timers::Id Timers::add(unsigned long long dueMs, Fn fn)
{
  Id id = next_++;
  fns_.emplace(id, std::move(fn));
  heap_.push_back(Entry{dueMs, id});
  std::push_heap(heap_.begin(), heap_.end(), later<Entry, Entry>);
  return id;
}

void Timers::cancel(Id id)
{
  if (fns_.erase(id))
    compact();
}

void Timers::dropCancelledTop()
{
  while (!heap_.empty() && !fns_.count(heap_.front().id)) {
    std::pop_heap(heap_.begin(), heap_.end(), later<Entry, Entry>);
    heap_.pop_back();
  }
}

// Many cancelled entries (a client that registers and drops again and again): the heap is rebuilt.
void Timers::compact()
{
  if (heap_.size() < 64 || heap_.size() < 2 * fns_.size())
    return;
  heap_.erase(std::remove_if(heap_.begin(), heap_.end(), [&](const Entry &e) { return !fns_.count(e.id); }),
              heap_.end());
  std::make_heap(heap_.begin(), heap_.end(), later<Entry, Entry>);
}

long long Timers::timeout(unsigned long long nowMs)
{
  dropCancelledTop();
  if (heap_.empty())
    return -1;
  return heap_.front().due > nowMs ? (long long)(heap_.front().due - nowMs) : 0;
}

void Timers::run(unsigned long long nowMs)
{
  for (;;) {
    dropCancelledTop();
    if (heap_.empty() || heap_.front().due > nowMs)
      return;
    Id id = heap_.front().id;
    std::pop_heap(heap_.begin(), heap_.end(), later<Entry, Entry>);
    heap_.pop_back();
    auto it = fns_.find(id);
    Fn fn = std::move(it->second);
    fns_.erase(it);
    fn(nowMs);
  }
}

void Timer::at(unsigned long long dueMs)
{
  if (dueMs == due_)
    return;
  if (id_)
    timers_.cancel(id_);
  id_ = 0;
  due_ = dueMs;
  if (dueMs)
    id_ = timers_.add(dueMs, [this](unsigned long long now) {
      id_ = 0;
      due_ = 0;
      Timers::Fn fn = fn_;  // the call may end the owner, and this timer with it
      fn(now);
    });
}

}  // namespace pivd
