// The bus router.
#include "router.h"

#include "orv_log.h"
#include "orv_msginfo.h"
#include "orv_wire.h"

#include <string.h>

#include <algorithm>

namespace pivd {

// The dataLength written on the wire comes from len, whatever the caller's header said, and only
// in a copy, so the caller's header stays as it was. The string starts as kMsgHeaderSize zero
// bytes because rewriteHeader overwrites a header in place and cannot grow the string. With len 0,
// data is not touched and may be null.
std::string makeDatagram(const OrvMsgHeader &h, const void *data, UINT32 len)
{
  std::string d(orvwire::kMsgHeaderSize, '\0');
  OrvMsgHeader c = h;
  c.dataLength = len;
  rewriteHeader(d, c);
  if (len)
    d.append((const char *)data, len);
  return d;
}

// Replaces the first kMsgHeaderSize bytes and leaves the payload alone. The string must already be
// at least that long: nothing here checks it.
void rewriteHeader(std::string &dgram, const OrvMsgHeader &h)
{
  UINT8 raw[orvwire::kMsgHeaderSize];
  orvwire::encodeMsgHeader(&h, raw);
  memcpy(&dgram[0], raw, sizeof(raw));
}

// A request that asks to bounce is answered at once unless the entity is on the bus; a reply
// nobody waits for any more is dropped; the rest waits for a launch when one can come.
Action decideRoute(const OrvMsgHeader &h, DestState dst)
{
  // The order of the tests matters. A request with bounceIfNotRunning is bounced even for an
  // entity in Starting, so it never reaches the Hold case below. A response to a Starting entity
  // is dropped, while an event to the same entity is held. For Unknown, a plain request bounces
  // and an event is dropped.
  if (dst == DestState::Connected)
    return Action::Deliver;
  if (h.flags.request && h.flags.bounceIfNotRunning)
    return Action::Bounce;
  if (h.flags.response)
    return Action::Drop;
  switch (dst) {
  case DestState::Starting: return Action::Hold;
  case DestState::Launchable: return Action::Launch;
  default: return h.flags.request ? Action::Bounce : Action::Drop;
  }
}

const char *actionName(Action a)
{
  switch (a) {
  case Action::Deliver: return "deliver";
  case Action::Bounce: return "bounce";
  case Action::Hold: return "hold";
  case Action::Launch: return "launch";
  case Action::Drop: return "drop";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new Action has no name here.
  return "?";
}

// Goes straight to the port instead of through deliver, so an answer is never held, never launches
// anything and never causes another answer. If the requester has left the bus, the answer is
// silently given up.
void Router::reply(UINT32 to, const OrvMsgHeader &req, UINT32 result, const void *data, UINT32 len)
{
  if (to == EID_PIVD || port_.destState(to) != DestState::Connected)
    return;
  OrvMsgHeader r = EMPTY_MSG_HEADER;
  r.type = req.type;
  // Source and destination are swapped: a request from 7 to 9 is answered as from 9 to 7, even
  // when pivd makes the answer for an entity that is not running. The sequence number is copied so
  // that the answer can be paired with its request.
  r.src = req.dst;
  r.dst = (OrvEntityId)to;
  r.flags.response = 1;
  r.sequenceNumber = req.sequenceNumber;
  r.wordData = result;
  port_.enqueue(to, makeDatagram(r, data, len));
}

void Router::route(UINT32 from, const OrvMsgHeader &h, std::string &&dgram, unsigned long long nowMs)
{
  if ((UINT32)h.dst != EID_PIVD) {
    deliver(from, (UINT32)h.dst, h, std::move(dgram), nowMs);
    return;
  }
  // A request pivd addresses to itself does not go to ownRequest. A response addressed to pivd
  // ends here without a trace.
  if (h.flags.request && from != EID_PIVD)
    port_.ownRequest(from, h, dgram);
  else if (h.flags.event)
    forwardEvent(from, h, dgram, nowMs);
  else if (!h.flags.response)
    orvLog_debug("message 0x%x (%s) to pivd with no kind: dropped", h.type, orvMsgInfo_name(h.type));
}

void Router::forwardEvent(UINT32 from, const OrvMsgHeader &h, const std::string &dgram, unsigned long long nowMs)
{
  auto it = interest_.find(h.type);
  if (it == interest_.end())
    return;
  // A copy: delivering may change the table (a launch that fails, an entity that leaves).
  std::vector<UINT32> targets = it->second;
  for (UINT32 eid : targets) {
    // Each target needs its own datagram, since deliver consumes the string. The new dst goes into
    // both the decoded header and the bytes, so a receiver sees its own id there. A sender
    // registered for the type gets its own event too.
    std::string copy = dgram;
    OrvMsgHeader c = h;
    c.dst = (OrvEntityId)eid;
    rewriteHeader(copy, c);
    deliver(from, eid, c, std::move(copy), nowMs);
  }
}

void Router::deliver(UINT32 from, UINT32 dst, const OrvMsgHeader &h, std::string &&dgram, unsigned long long nowMs)
{
  Action a = decideRoute(h, port_.destState(dst));
  switch (a) {
  case Action::Deliver:
    // A full queue is the receiver's problem, never the sender's: the message is dropped
    // there (the port counts it), and a request is answered so that nobody waits for it.
    if (!port_.enqueue(dst, std::move(dgram)) && h.flags.request && from != dst)
      reply(from, h, ORVRET_RESOURCE_EXCEEDED);
    return;
  case Action::Bounce:
    orvLog_debug("entity %u is not running: message 0x%x (%s) bounced", dst, h.type, orvMsgInfo_name(h.type));
    reply(from, h, ORVRET_MSG_BOUNCED);
    return;
  case Action::Drop:
    orvLog_debug("message 0x%x (%s) for entity %u, which is not running: dropped", h.type, orvMsgInfo_name(h.type),
                 dst);
    return;
  case Action::Launch:
    if (!port_.launch(dst)) {
      if (h.flags.request)
        reply(from, h, ORVRET_MSG_BOUNCED);
      return;
    }
    hold(from, dst, h, std::move(dgram), nowMs);
    return;
  case Action::Hold: hold(from, dst, h, std::move(dgram), nowMs); return;
  }
}

void Router::hold(UINT32 from, UINT32 dst, const OrvMsgHeader &h, std::string &&dgram, unsigned long long nowMs)
{
  size_t queued = 0;
  // Messages for all entities share one queue, so those for dst are counted by a scan. With the
  // default limits, the 65th message for one entity is refused, while a total of exactly 1 MiB
  // still fits.
  for (const Held &p : held_)
    queued += p.dst == dst;
  if (queued >= lim_.heldPerEntity || heldBytes_ + dgram.size() > lim_.heldBytes) {
    orvLog_error("too many messages wait for entity %u: message 0x%x (%s) dropped", dst, h.type,
                 orvMsgInfo_name(h.type));
    if (h.flags.request)
      reply(from, h, ORVRET_RESOURCE_EXCEEDED);
    return;
  }
  // The size must be added before the next line moves the string away.
  heldBytes_ += dgram.size();
  held_.push_back(Held{dst, std::move(dgram), nowMs + lim_.holdMs});
  rearm();
}

void Router::joined(UINT32 eid)
{
  for (auto p = held_.begin(); p != held_.end();) {
    if (p->dst == eid) {
      heldBytes_ -= p->dgram.size();
      // The entry is taken out of the queue and its bytes are subtracted before the port is
      // called, so the count and the queue agree during that call. Walking from the front keeps
      // the order of arrival.
      std::string d = std::move(p->dgram);
      p = held_.erase(p);
      port_.enqueue(eid, std::move(d));
    } else {
      ++p;
    }
  }
  // Swapping with an empty deque gives back memory that erasing alone may keep.
  if (held_.empty())
    std::deque<Held>().swap(held_);
  rearm();
}

void Router::left(UINT32 eid)
{
  // A type whose list becomes empty is erased, so it no longer counts against interestTypes.
  // Messages held for the entity are not touched here.
  for (auto it = interest_.begin(); it != interest_.end();) {
    auto &v = it->second;
    v.erase(std::remove(v.begin(), v.end(), eid), v.end());
    it = v.empty() ? interest_.erase(it) : std::next(it);
  }
}

void Router::expire(unsigned long long nowMs)
{
  // Looking at the front is enough: every entry gets the same holdMs and is added at the back, so
  // deadlines follow the order of arrival as long as callers pass a clock that does not go back.
  while (!held_.empty() && held_.front().deadline <= nowMs) {
    Held p = std::move(held_.front());
    held_.pop_front();
    heldBytes_ -= p.dgram.size();
    OrvMsgHeader h;
    // Held keeps no decoded header, so the sender, the type and the flags are read back from the
    // datagram itself.
    orvwire::decodeMsgHeader((const UINT8 *)p.dgram.data(), &h);
    orvLog_error("entity %u did not come up: message 0x%x (%s) from %u dropped", p.dst, h.type,
                 orvMsgInfo_name(h.type), (unsigned)h.src);
    if (h.flags.request)
      reply((UINT32)h.src, h, ORVRET_MSG_BOUNCED);
  }
  rearm();
}

void Router::clearHeld()
{
  std::deque<Held>().swap(held_);
  heldBytes_ = 0;
  rearm();
}

void Router::useTimers(Timers &timers)
{
  // The callback captures this, so the router must stay at the same address while the timer
  // exists. The rearm that follows covers messages held before the timer was set up.
  timer_ = std::make_unique<Timer>(timers, [this](unsigned long long now) { expire(now); });
  rearm();
}

OrvRet Router::addInterest(UINT32 eid, OrvMsgType type)
{
  auto it = interest_.find(type);
  if (it == interest_.end()) {
    // The limit on types applies only to a type not yet in the table; a known type can still gain
    // entities when the table is full.
    if (interest_.size() >= lim_.interestTypes)
      return ORVRET_RESOURCE_EXCEEDED;
    it = interest_.emplace(type, std::vector<UINT32>()).first;
  }
  auto &v = it->second;
  // Looked up before the size limit, so registering twice succeeds without a second entry, even
  // when the list is full.
  if (std::find(v.begin(), v.end(), eid) != v.end())
    return ORVRET_SUCCESS;
  if (v.size() >= lim_.interestsPerType)
    return ORVRET_RESOURCE_EXCEEDED;
  v.push_back(eid);
  return ORVRET_SUCCESS;
}

OrvRet Router::removeInterest(UINT32 eid, OrvMsgType type)
{
  auto it = interest_.find(type);
  if (it == interest_.end())
    return ORVRET_OBJECT_NOT_FOUND;
  auto &v = it->second;
  auto pos = std::find(v.begin(), v.end(), eid);
  if (pos == v.end())
    return ORVRET_OBJECT_NOT_FOUND;
  v.erase(pos);
  if (v.empty())
    interest_.erase(it);
  return ORVRET_SUCCESS;
}

// Null means that nobody is registered. The pointer leads into the table itself and dies when the
// type's last registration goes, so it should not be kept across calls that change the table.
const std::vector<UINT32> *Router::interested(OrvMsgType type) const
{
  auto it = interest_.find(type);
  return it == interest_.end() ? nullptr : &it->second;
}

}  // namespace pivd
