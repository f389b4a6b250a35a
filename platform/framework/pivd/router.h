// The bus router: where a message goes (deliver, bounce, hold for a launch, drop), the event
// interest table and the messages held for applications being launched. No sockets here: the
// loop gives it a port to reach the connections and the launcher through.
#pragma once

#include "orv_msg.h"
#include "timers.h"

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pivd {

// What the router knows of a destination entity.
enum class DestState {
  Connected,   // on the bus now
  Starting,    // launched by pivd, not connected yet
  Launchable,  // in the launch table, started on demand, not running
  Unknown,     // neither: nobody will ever read it
};

enum class Action { Deliver, Bounce, Hold, Launch, Drop };

// The routing table of one message: its kind against the destination's state.
Action decideRoute(const OrvMsgHeader &h, DestState dst);
const char *actionName(Action a);

// What the router needs from the rest of pivd.
class RouterPort {
public:
  virtual ~RouterPort() = default;
  virtual DestState destState(UINT32 eid) = 0;
  // Hands a datagram to a connected entity's queue; false when it was refused (queue full).
  virtual bool enqueue(UINT32 eid, std::string &&dgram) = 0;
  // Starts the application of eid; false when it could not be started.
  virtual bool launch(UINT32 eid) = 0;
  // A request addressed to pivd itself.
  virtual void ownRequest(UINT32 from, const OrvMsgHeader &h, const std::string &dgram) = 0;
};

struct RouterLimits {
  size_t heldPerEntity = 64;    // messages held for one application being launched
  size_t heldBytes = 1u << 20;  // all held messages together
  unsigned holdMs = 10000;      // how long they are held
  size_t interestsPerType = 256;
  size_t interestTypes = 4096;  // distinct event types with registrations
};

class Router {
public:
  explicit Router(RouterPort &port, const RouterLimits &limits = RouterLimits()) : port_(port), lim_(limits) {}
  // Held messages run out through the loop's timers from now on (without, through expire alone).
  void useTimers(Timers &timers);

  // A message from a client (from = its entity id) or from pivd (from = EID_PIVD).
  void route(UINT32 from, const OrvMsgHeader &h, std::string &&dgram, unsigned long long nowMs);
  // To one destination, whatever dst the header names (events fan out through this).
  void deliver(UINT32 from, UINT32 dst, const OrvMsgHeader &h, std::string &&dgram, unsigned long long nowMs);
  // An answer from pivd to a request.
  void reply(UINT32 to, const OrvMsgHeader &req, UINT32 result, const void *data = nullptr, UINT32 len = 0);

  // Event interest.
  OrvRet addInterest(UINT32 eid, OrvMsgType type);
  OrvRet removeInterest(UINT32 eid, OrvMsgType type);
  const std::vector<UINT32> *interested(OrvMsgType type) const;

  // An entity joined: what was held for it goes to it, in order.
  void joined(UINT32 eid);
  // An entity left: its registrations end.
  void left(UINT32 eid);
  // Held messages whose application never came up are dropped (requests answered).
  void expire(unsigned long long nowMs);
  // When the next held message runs out, or 0 when nothing is held.
  unsigned long long nextDeadline() const { return held_.empty() ? 0 : held_.front().deadline; }
  void clearHeld();

  size_t heldCount() const { return held_.size(); }
  size_t heldBytes() const { return heldBytes_; }

private:
  struct Held {
    UINT32 dst;
    std::string dgram;
    unsigned long long deadline;
  };
  RouterPort &port_;
  RouterLimits lim_;
  std::map<OrvMsgType, std::vector<UINT32>> interest_;  // in registration order
  std::deque<Held> held_;
  size_t heldBytes_ = 0;
  std::unique_ptr<Timer> timer_;  // at the first held message's deadline

  void rearm()
  {
    if (timer_)
      timer_->at(nextDeadline());
  }

  void forwardEvent(UINT32 from, const OrvMsgHeader &h, const std::string &dgram, unsigned long long nowMs);
  void hold(UINT32 from, UINT32 dst, const OrvMsgHeader &h, std::string &&dgram, unsigned long long nowMs);
};

// Datagrams: the header on the wire, then the payload.
std::string makeDatagram(const OrvMsgHeader &h, const void *data, UINT32 len);
void rewriteHeader(std::string &dgram, const OrvMsgHeader &h);

}  // namespace pivd
