// The bus client under several threads: the event handle's promise, replies matched exactly,
// replies that come too late.
#include "orv_owners.h"
#include "testbed.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

using namespace orvtest;

namespace {

constexpr UINT32 kMain = EID_TOOL_FIRST + 20, kPeer = EID_TOOL_FIRST + 21, kServer = EID_TOOL_FIRST + 22;
constexpr OrvMsgType kEvt = 0x20006001, kReq = 0x20006002;

class MsgTest : public BedTest {};

bool handleSignals(void *handle, int waitMs)
{
  int fd = -1;
  if (orvMsg_getEventHandle(handle, &fd) != ORVRET_SUCCESS)
    return false;
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, waitMs) > 0;
}

// A daemon's main loop selects on the handle while a worker thread of the same process asks
// pivd for things: every wake-up must have a message behind it.
TEST_F(MsgTest, ReplyForAWorkerNeverWakesTheMainLoopsReceive)
{
  auto main = bed.entity(kMain), peer = bed.entity(kPeer), server = bed.entity(kServer);
  ASSERT_TRUE(main && peer && server);
  constexpr int kEvents = 20, kRequests = 200;
  // Answers after a moment, so that the worker sleeps in its wait when the reply comes.
  std::thread answering([&] {
    for (int i = 0; i < kRequests; i++) {
      OrvMsgOwner m(server->receive());
      if (!m)
        return;
      usleep(300);
      orvMsg_sendReply(server->handle(), m.get(), ORVRET_SUCCESS);
    }
  });
  std::atomic<bool> workerDone{false};
  std::atomic<int> workerFailures{0};
  std::thread worker([&] {
    OrvMsgHeader req = EMPTY_MSG_HEADER;
    req.type = kReq;
    req.src = (OrvEntityId)kMain;
    req.dst = (OrvEntityId)kServer;
    for (int i = 0; i < kRequests; i++)
      if (orvMsg_sendAndGetReplyWithTimeout(main->handle(), &req, 5000) != ORVRET_SUCCESS)
        workerFailures++;
    workerDone = true;
  });
  std::thread sender([&] {
    for (int i = 0; i < kEvents; i++) {
      peer->sendEvent(kEvt, (UINT32)i, nullptr, 0, kMain);
      usleep(5000);
    }
  });
  int received = 0, emptyWakeUps = 0;
  std::vector<UINT32> order;
  while (received < kEvents || !workerDone) {
    if (!handleSignals(main->handle(), 50))
      continue;
    OrvMsgOwner m;
    OrvRet r = orvMsg_receiveWithTimeout(main->handle(), m.out(), 300);
    if (r != ORVRET_SUCCESS) {
      emptyWakeUps++;
      if (emptyWakeUps > 5)
        break;
      continue;
    }
    EXPECT_FALSE(m->flags.response) << "a reply of the worker was handed to the main loop";
    if (m->type == kEvt) {
      order.push_back(m->wordData);
      received++;
    }
  }
  sender.join();
  worker.join();
  answering.join();
  EXPECT_EQ(emptyWakeUps, 0);
  EXPECT_EQ(workerFailures, 0);
  ASSERT_EQ(received, kEvents);
  for (int i = 0; i < kEvents; i++)
    EXPECT_EQ(order[i], (UINT32)i);
}

// The multiplicative inverse of an odd number modulo 2^32.
UINT32 inverse(UINT32 a)
{
  UINT32 x = a;
  for (int i = 0; i < 5; i++)
    x *= 2 - a * x;
  return x;
}

// Replies are known by their exact type and sequence number. A response of another type that
// a mixing of the two would confuse with an awaited one still reaches the receive.
TEST_F(MsgTest, ARepliesKeyIsExact)
{
  auto main = bed.entity(kMain), peer = bed.entity(kPeer);
  ASSERT_TRUE(main && peer);
  // The worker's request is the handle's first: sequence number 1. Find another type and
  // sequence number that a (type * 2654435761) ^ seq key would take for it.
  const UINT32 k = 2654435761u;
  UINT32 collidingType = 0;
  UINT16 collidingSeq = 0;
  for (UINT32 d = 2; d < 65536 && collidingType == 0; d++) {
    UINT32 t = ((kReq * k) ^ d) * inverse(k);
    UINT32 seq = (t * k) ^ (kReq * k) ^ 1u;
    if (t != kReq && seq < 65536) {
      collidingType = t;
      collidingSeq = (UINT16)seq;
    }
  }
  ASSERT_NE(collidingType, 0u);

  std::thread worker([&] {
    OrvMsgHeader req = EMPTY_MSG_HEADER;
    req.type = kReq;
    req.src = (OrvEntityId)kMain;
    req.dst = (OrvEntityId)kPeer;
    EXPECT_EQ(orvMsg_sendAndGetReplyWithTimeout(main->handle(), &req, 5000), (OrvRet)5);
  });
  OrvMsgOwner req(peer->receive());
  ASSERT_TRUE(req);
  ASSERT_EQ(req->type, kReq);
  ASSERT_EQ(req->sequenceNumber, 1);
  // While the worker waits: a response that is not the awaited one, as a peer answering an
  // earlier plain send would make it.
  OrvMsgHeader other = EMPTY_MSG_HEADER;
  other.type = collidingType;
  other.sequenceNumber = collidingSeq;
  other.src = (OrvEntityId)kMain;  // the asker, as the answer sees it
  other.dst = (OrvEntityId)kPeer;
  EXPECT_EQ(orvMsg_sendReply(peer->handle(), &other, (OrvRet)9), ORVRET_SUCCESS);
  OrvMsgOwner got;
  EXPECT_EQ(orvMsg_receiveWithTimeout(main->handle(), got.out(), 3000), ORVRET_SUCCESS);
  if (got) {
    EXPECT_EQ(got->type, collidingType);
    EXPECT_EQ(got->wordData, 9u);
  }
  EXPECT_EQ(orvMsg_sendReply(peer->handle(), req.get(), (OrvRet)5), ORVRET_SUCCESS);
  worker.join();
}

// A reply after its waiter timed out is dropped (with a debug line); a response to a plain
// send is still an ordinary message.
TEST_F(MsgTest, LateReplyIsDroppedAndNeverReceived)
{
  auto main = bed.entity(kMain), peer = bed.entity(kPeer);
  ASSERT_TRUE(main && peer);
  OrvMsgHeader req = EMPTY_MSG_HEADER;
  req.type = kReq;
  req.src = (OrvEntityId)kMain;
  req.dst = (OrvEntityId)kPeer;
  EXPECT_EQ(orvMsg_sendAndGetReplyWithTimeout(main->handle(), &req, 100), ORVRET_TIMED_OUT);
  OrvMsgOwner asked(peer->receive());
  ASSERT_TRUE(asked);

  OrvLogLevel saved = orvLog_getLevel();
  orvLog_setLevel(LOG_LEVEL_DEBUG);
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvMsg_sendReply(peer->handle(), asked.get(), (OrvRet)5), ORVRET_SUCCESS);
  // The late reply wakes the handle; the receive that follows ends at once, empty.
  EXPECT_TRUE(handleSignals(main->handle(), 3000));
  OrvMsgOwner m;
  EXPECT_EQ(orvMsg_receiveWithTimeout(main->handle(), m.out(), 3000), ORVRET_TIMED_OUT);
  EXPECT_FALSE(m);
  std::string err = testing::internal::GetCapturedStderr();
  orvLog_setLevel(saved);
  EXPECT_NE(err.find("came after its waiter gave up: dropped"), std::string::npos) << err;

  // A plain send's answer is the sender's to receive.
  req.flags.request = 1;
  ASSERT_EQ(orvMsg_send(main->handle(), &req), ORVRET_SUCCESS);
  asked.reset(peer->receive());
  ASSERT_TRUE(asked);
  EXPECT_EQ(orvMsg_sendReply(peer->handle(), asked.get(), (OrvRet)6), ORVRET_SUCCESS);
  ASSERT_EQ(orvMsg_receiveWithTimeout(main->handle(), m.out(), 3000), ORVRET_SUCCESS);
  EXPECT_TRUE(m->flags.response);
  EXPECT_EQ(m->wordData, 6u);
}

}  // namespace
