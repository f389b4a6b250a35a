// Delayed messages: an entity asks to be sent ORV_MSG_DELAYED_MSG with its id after a delay.
// One timer each in the loop's registry; an entity's end takes its own with it.
#pragma once

#include "orv_ret.h"
#include "orv_types.h"
#include "timers.h"

#include <functional>
#include <map>
#include <utility>

namespace pivd {

class DelayedMessages {
public:
  static constexpr size_t kMax = 1024;
  typedef std::function<void(UINT32 eid, UINT32 id)> Send;
  DelayedMessages(Timers &timers, Send send) : timers_(timers), send_(std::move(send)) {}
  // Registered again, the new delay replaces the old one.
  OrvRet add(UINT32 eid, UINT32 id, UINT32 delayMs, unsigned long long nowMs);
  bool remove(UINT32 eid, UINT32 id);
  void dropFor(UINT32 eid);

private:
  Timers &timers_;
  Send send_;
  std::map<std::pair<UINT32, UINT32>, Timers::Id> pending_;  // (entity, id): its timer
};

}  // namespace pivd
