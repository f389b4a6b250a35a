// The router without sockets: where each kind of message goes for each state of its destination,
// the messages held for a launch, and event interest.
#include "orv_wire.h"
#include "router.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using pivd::Action;
using pivd::DestState;

// kFrom is the sender in each test, kTo the usual destination, and kOther a second one to compare
// with.
constexpr UINT32 kFrom = 6001, kTo = 6002, kOther = 6003;

// Stands in for the sockets and processes around the router. A test steers it through states, full
// and launchWorks, and reads from sent, launched and own what the router asked for.
struct FakePort : pivd::RouterPort {
  // An entity without an entry counts as Unknown.
  std::map<UINT32, DestState> states;
  std::set<UINT32> full;  // connected entities whose queue refuses more
  // The receiver that the router named, next to the header decoded from the datagram, so that a
  // test can hold one against the other.
  std::vector<std::pair<UINT32, OrvMsgHeader>> sent;
  std::vector<UINT32> launched;
  std::vector<UINT32> own;
  bool launchWorks = true;

  DestState destState(UINT32 eid) override
  {
    auto it = states.find(eid);
    return it == states.end() ? DestState::Unknown : it->second;
  }
  bool enqueue(UINT32 eid, std::string &&dgram) override
  {
    // A refused datagram leaves no trace in sent; what the router does about it shows only in the
    // answer it queues for the sender.
    if (full.count(eid))
      return false;
    OrvMsgHeader h;
    orvwire::decodeMsgHeader((const UINT8 *)dgram.data(), &h);
    sent.push_back({eid, h});
    return true;
  }
  bool launch(UINT32 eid) override
  {
    launched.push_back(eid);
    // The change of state is what makes the messages that follow wait instead of launching again.
    // After a failure the state stays as it was.
    if (launchWorks)
      states[eid] = DestState::Starting;
    return launchWorks;
  }
  void ownRequest(UINT32 from, const OrvMsgHeader &, const std::string &) override { own.push_back(from); }
};

// The sequence number is fixed so that an answer can be matched to its request. Callers set
// wordData and dataLength themselves where they matter.
OrvMsgHeader msg(UINT16 flags, UINT32 dst = kTo, OrvMsgType type = 0x20007001)
{
  OrvMsgHeader h = EMPTY_MSG_HEADER;
  h.type = type;
  h.src = (OrvEntityId)kFrom;
  h.dst = (OrvEntityId)dst;
  h.flags.all = flags;
  h.sequenceNumber = 77;
  return h;
}

// Single bits of flags.all, joined with OR: a request that wants no waiting is REQ | BOUNCE,
// 0x4800.
constexpr UINT16 EV = 0x8000, REQ = 0x4000, RSP = 0x2000, BOUNCE = 0x0800;

// Each row is checked twice, first as the bare decision and then as what a new router does to its
// port, so that the two cannot drift apart.
TEST(RouterTest, EachKindOfMessageForEachStateOfItsDestination)
{
  struct Row {
    UINT16 flags;
    DestState state;
    Action want;
  };
  const Row rows[] = {
      {REQ, DestState::Connected, Action::Deliver},
      {REQ | BOUNCE, DestState::Connected, Action::Deliver},
      {EV, DestState::Connected, Action::Deliver},
      {RSP, DestState::Connected, Action::Deliver},
      {0, DestState::Connected, Action::Deliver},
      {REQ, DestState::Starting, Action::Hold},
      {REQ | BOUNCE, DestState::Starting, Action::Bounce},
      {EV, DestState::Starting, Action::Hold},
      {RSP, DestState::Starting, Action::Drop},
      {0, DestState::Starting, Action::Hold},
      {REQ, DestState::Launchable, Action::Launch},
      {REQ | BOUNCE, DestState::Launchable, Action::Bounce},
      {EV, DestState::Launchable, Action::Launch},
      {RSP, DestState::Launchable, Action::Drop},
      {REQ, DestState::Unknown, Action::Bounce},
      {REQ | BOUNCE, DestState::Unknown, Action::Bounce},
      {EV, DestState::Unknown, Action::Drop},
      {RSP, DestState::Unknown, Action::Drop},
      {0, DestState::Unknown, Action::Drop},
  };
  for (const Row &r : rows) {
    OrvMsgHeader h = msg(r.flags);
    // Comparing names makes a failure readable, and the std::string on one side makes it a
    // comparison of text, not of pointers.
    EXPECT_EQ(pivd::actionName(pivd::decideRoute(h, r.state)), std::string(pivd::actionName(r.want)))
        << "flags 0x" << std::hex << r.flags << " state " << (int)r.state;

    // And what the router then does with it.
    FakePort port;
    port.states[kFrom] = DestState::Connected;
    port.states[kTo] = r.state;
    pivd::Router router(port);
    router.route(kFrom, h, pivd::makeDatagram(h, "x", 1), 1000);
    bool toDest = false, bounced = false;
    for (auto &s : port.sent) {
      toDest |= s.first == kTo;
      // A bounce is a response to the sender that keeps the sequence number and has the
      // unreachable destination as its source, as if that one had answered.
      bounced |= s.first == kFrom && s.second.flags.response && s.second.wordData == ORVRET_MSG_BOUNCED &&
                 s.second.sequenceNumber == 77 && (UINT32)s.second.src == kTo;
    }
    EXPECT_EQ(toDest, r.want == Action::Deliver) << std::hex << r.flags << " " << (int)r.state;
    EXPECT_EQ(bounced, r.want == Action::Bounce) << std::hex << r.flags << " " << (int)r.state;
    // The message that sets off a launch is held as well, so Launch leaves one waiting just as
    // Hold does.
    EXPECT_EQ(router.heldCount(), r.want == Action::Hold || r.want == Action::Launch ? 1u : 0u);
    EXPECT_EQ(port.launched.size(), r.want == Action::Launch ? 1u : 0u);
  }
}

TEST(RouterTest, HeldMessagesGoInOrderOnJoinAndRequestsAreAnsweredWhenTheyRunOut)
{
  FakePort port;
  port.states[kFrom] = DestState::Connected;
  port.states[kTo] = DestState::Launchable;
  pivd::RouterLimits lim;
  lim.holdMs = 100;
  // Fewer than the five messages sent below, so that the bound is reached.
  lim.heldPerEntity = 3;
  pivd::Router router(port, lim);
  for (UINT32 i = 0; i < 5; i++) {
    // Even numbers are requests and odd ones events: 0, 1 and 2 fill the three places, 3 is an
    // event and vanishes, 4 is a request and gets the one answer.
    OrvMsgHeader h = msg(i % 2 ? EV : REQ);
    h.wordData = i;
    router.route(kFrom, h, pivd::makeDatagram(h, nullptr, 0), 1000 + i);
  }
  EXPECT_EQ(port.launched, std::vector<UINT32>{kTo});  // one launch, however many wait
  EXPECT_EQ(router.heldCount(), 3u);
  // The fourth was a request beyond the bound: answered at once; the fifth an event: dropped.
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].second.wordData, (UINT32)ORVRET_RESOURCE_EXCEEDED);
  port.sent.clear();
  // The port has to report the new state by itself; joined() only tells the router to send what it
  // holds.
  port.states[kTo] = DestState::Connected;
  router.joined(kTo);
  ASSERT_EQ(port.sent.size(), 3u);
  for (UINT32 i = 0; i < 3; i++) {
    EXPECT_EQ(port.sent[i].first, kTo);
    // wordData carries the number given on sending, so this proves the order of arrival across
    // requests and events.
    EXPECT_EQ(port.sent[i].second.wordData, i);
  }
  EXPECT_EQ(router.heldBytes(), 0u);

  // Another one that never comes up.
  port.sent.clear();
  port.states[kOther] = DestState::Starting;
  OrvMsgHeader r = msg(REQ, kOther), e = msg(EV, kOther);
  router.route(kFrom, r, pivd::makeDatagram(r, nullptr, 0), 2000);
  router.route(kFrom, e, pivd::makeDatagram(e, nullptr, 0), 2000);
  // Routed at 2000 with holdMs of 100 gives 2100. One millisecond earlier nothing may happen; at
  // the deadline itself the wait is over.
  EXPECT_EQ(router.nextDeadline(), 2100u);
  router.expire(2099);
  EXPECT_TRUE(port.sent.empty());
  router.expire(2100);
  // Two messages ran out, but only the request is answered. The event is dropped in silence, as
  // nobody waits for it.
  ASSERT_EQ(port.sent.size(), 1u);
  EXPECT_EQ(port.sent[0].first, kFrom);
  EXPECT_EQ(port.sent[0].second.wordData, (UINT32)ORVRET_MSG_BOUNCED);
  EXPECT_EQ(router.heldCount(), 0u);
}

TEST(RouterTest, AFullReceiverCostsItsSenderNothingButAnAnswer)
{
  FakePort port;
  port.states[kFrom] = DestState::Connected;
  port.states[kTo] = DestState::Connected;
  port.states[kOther] = DestState::Connected;
  // Connected, yet its queue takes nothing: the decision is still to deliver, and the failure
  // shows only on enqueue.
  port.full.insert(kTo);
  pivd::Router router(port);
  OrvMsgHeader r = msg(REQ), e = msg(EV), ok = msg(EV, kOther);
  router.route(kFrom, r, pivd::makeDatagram(r, nullptr, 0), 1);
  router.route(kFrom, e, pivd::makeDatagram(e, nullptr, 0), 1);
  router.route(kFrom, ok, pivd::makeDatagram(ok, nullptr, 0), 1);
  // The answer to the request and the event for kOther; the event for the full receiver leaves
  // nothing behind.
  ASSERT_EQ(port.sent.size(), 2u);
  EXPECT_EQ(port.sent[0].first, kFrom);  // the request is answered so that nobody waits for it
  EXPECT_EQ(port.sent[0].second.wordData, (UINT32)ORVRET_RESOURCE_EXCEEDED);
  EXPECT_EQ(port.sent[1].first, kOther);  // and the sender goes on to the others
  // A launch that fails answers the request too.
  FakePort p2;
  p2.states[kFrom] = DestState::Connected;
  p2.states[kTo] = DestState::Launchable;
  // The state stays Launchable, and the request must not be held for a start that will not come.
  p2.launchWorks = false;
  pivd::Router r2(p2);
  r2.route(kFrom, r, pivd::makeDatagram(r, nullptr, 0), 1);
  ASSERT_EQ(p2.sent.size(), 1u);
  EXPECT_EQ(p2.sent[0].second.wordData, (UINT32)ORVRET_MSG_BOUNCED);
  EXPECT_EQ(r2.heldCount(), 0u);
}

// kOther registers before kTo although its id is higher, so an order by id would show up as a
// failure.
TEST(RouterTest, EventsFanOutToTheRegisteredInRegistrationOrder)
{
  FakePort port;
  for (UINT32 e : {kFrom, kTo, kOther})
    port.states[e] = DestState::Connected;
  pivd::RouterLimits lim;
  // Both bounds are 2: t is full with kOther and kTo, the repeated call takes no place, and t + 1
  // uses up the second type, so t + 2 is refused.
  lim.interestsPerType = 2;
  lim.interestTypes = 2;
  pivd::Router router(port, lim);
  const OrvMsgType t = 0x20007002;
  EXPECT_EQ(router.addInterest(kOther, t), ORVRET_SUCCESS);
  EXPECT_EQ(router.addInterest(kTo, t), ORVRET_SUCCESS);
  EXPECT_EQ(router.addInterest(kTo, t), ORVRET_SUCCESS);  // twice: still once
  EXPECT_EQ(router.addInterest(kFrom, t), ORVRET_RESOURCE_EXCEEDED);
  EXPECT_EQ(router.addInterest(kFrom, t + 1), ORVRET_SUCCESS);
  EXPECT_EQ(router.addInterest(kFrom, t + 2), ORVRET_RESOURCE_EXCEEDED);  // types are bounded too
  // An event addressed to pivd goes out by its type. The sender is not registered for t and gets
  // no copy.
  OrvMsgHeader e = msg(EV, EID_PIVD, t);
  e.dataLength = 3;
  router.route(kFrom, e, pivd::makeDatagram(e, "abc", 3), 1);
  ASSERT_EQ(port.sent.size(), 2u);
  EXPECT_EQ(port.sent[0].first, kOther);
  EXPECT_EQ((UINT32)port.sent[0].second.dst, kOther);  // each copy names its receiver
  EXPECT_EQ(port.sent[1].first, kTo);
  EXPECT_EQ(port.sent[1].second.dataLength, 3u);
  // Leaving ends the registrations, and an emptied type gives its room back.
  router.left(kOther);
  router.left(kTo);
  // A type without receivers is gone altogether, which is why t + 2 now fits beside t + 1.
  EXPECT_EQ(router.interested(t), nullptr);
  EXPECT_EQ(router.addInterest(kFrom, t + 2), ORVRET_SUCCESS);
  EXPECT_EQ(router.removeInterest(kFrom, t + 2), ORVRET_SUCCESS);
  EXPECT_EQ(router.removeInterest(kFrom, t + 2), ORVRET_OBJECT_NOT_FOUND);
  // Requests to pivd go to its own handlers; a message to pivd of no kind goes nowhere.
  port.sent.clear();
  OrvMsgHeader q = msg(REQ, EID_PIVD), none = msg(0, EID_PIVD);
  router.route(kFrom, q, pivd::makeDatagram(q, nullptr, 0), 1);
  router.route(kFrom, none, pivd::makeDatagram(none, nullptr, 0), 1);
  // Only the request arrives here; the message without a kind is neither handled nor answered.
  EXPECT_EQ(port.own, std::vector<UINT32>{kFrom});
  EXPECT_TRUE(port.sent.empty());
}

}  // namespace
