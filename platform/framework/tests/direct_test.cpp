// Direct pairs between two entities: requests and replies on the pair with the right source,
// the bus again when the peer goes or refuses, and no message lost, repeated or reordered
// against what went through pivd.
#include "orv_direct.h"
#include "orv_wire.h"
#include "testbed.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace orvtest;

namespace {

constexpr UINT32 A = EID_TOOL_FIRST + 40, B = EID_TOOL_FIRST + 41, P = EID_TOOL_FIRST + 42;
constexpr OrvMsgType kReq = 0x20005101, kNote = 0x20005102;

class DirectTest : public BedTest {};

// pivd stopped (SIGSTOP) for the scope: what still works went on a pair.
struct PivdStopped {
  pid_t pid;
  explicit PivdStopped(pid_t p) : pid(p) { kill(pid, SIGSTOP); }
  ~PivdStopped() { kill(pid, SIGCONT); }
};

// Refusals are looked for in the log: the process's rate limit, whose window outlives a
// repeat of a test, must not hold them back.
struct NoRateLimit {
  NoRateLimit() { orvLog_setRateLimit(0, 0); }
  ~NoRateLimit() { orvLog_setRateLimit(ORV_LOG_DEFAULT_BURST, ORV_LOG_DEFAULT_INTERVAL_MS); }
};

// A request with a text payload; the reply's result, and its payload in *echo.
OrvRet ask(void *h, UINT32 dst, const std::string &text, std::string *echo = nullptr, UINT32 timeoutMs = 10000,
           UINT32 src = A)
{
  std::vector<char> buf(sizeof(OrvMsgHeader) + text.size());
  OrvMsgHeader *m = (OrvMsgHeader *)buf.data();
  *m = EMPTY_MSG_HEADER;
  m->type = kReq;
  m->src = (OrvEntityId)src;
  m->dst = (OrvEntityId)dst;
  m->wordData = 1;
  m->dataLength = (UINT32)text.size();
  memcpy(m + 1, text.data(), text.size());
  OrvMsgHeader *reply = nullptr;
  OrvRet r;
  // The reply's payload only comes with a wait without time-out.
  if (echo)
    r = orvMsg_sendAndGetReplyBuf(h, m, &reply);
  else
    r = orvMsg_sendAndGetReplyWithTimeout(h, m, timeoutMs);
  if (reply && echo)
    echo->assign((const char *)(reply + 1), reply->dataLength);
  orvMem_free(reply);
  return r;
}

TEST_F(DirectTest, RequestsAndRepliesGoOnThePairWithTheRightSource)
{
  auto a = bed.entity(A);
  auto peer = bed.run("orv_testpeer", {"echo", std::to_string(P)});
  ASSERT_TRUE(peer && peer->waitForOutput("echo " + std::to_string(P) + " up"));
  // Opening needs pivd; afterwards the pair works while pivd cannot run at all.
  ASSERT_EQ(orvMsg_openDirect(a->handle(), (OrvEntityId)P), ORVRET_SUCCESS);
  EXPECT_EQ(orvMsg_openDirect(a->handle(), (OrvEntityId)P), ORVRET_SUCCESS);  // open already
  std::string echo;
  EXPECT_EQ(ask(a->handle(), P, "through pivd once", &echo), 2);
  {
    PivdStopped stopped(bed.pivdPid());
    // The header names another source: the peer still answers the pair's own end.
    for (const char *text : {"one", "two", "three"})
      EXPECT_EQ(ask(a->handle(), P, text, nullptr, 5000, EID_TOOL_FIRST + 77), 2) << text;
  }
  EXPECT_EQ(ask(a->handle(), P, "again", &echo), 2);
}

// The peer dies with a request of ours unanswered: that request is not sent again (it was
// delivered, as through pivd); the next one goes through pivd, to the peer's successor.
TEST_F(DirectTest, ThePeerDiesMidRequestAndTheBusTakesOver)
{
  auto a = bed.entity(A);
  auto first = bed.run("orv_testpeer", {"echo", std::to_string(P)});
  ASSERT_TRUE(first && first->waitForOutput("up"));
  ASSERT_EQ(orvMsg_openDirect(a->handle(), (OrvEntityId)P), ORVRET_SUCCESS);
  ASSERT_EQ(ask(a->handle(), P, "sync"), 2);  // through pivd: from here on, direct
  kill(first->pid(), SIGSTOP);
  EXPECT_EQ(ask(a->handle(), P, "lost with it", nullptr, 300), ORVRET_TIMED_OUT);
  first->kill(SIGKILL);
  ASSERT_TRUE(bed.waitForPivdLog("(entity " + std::to_string(P) + ", pid " + std::to_string(first->pid()) +
                                 ") left the bus"))
      << bed.pivdLog();
  // No peer at all: pivd answers as for any entity that is not there.
  EXPECT_NE(ask(a->handle(), P, "nobody"), 2);
  auto second = bed.run("orv_testpeer", {"echo", std::to_string(P)});
  ASSERT_TRUE(second && second->waitForOutput("up"));
  std::string echo;
  EXPECT_EQ(ask(a->handle(), P, "after", &echo), 2);
  EXPECT_EQ(echo, "after");
  // Nothing else came back: no repeated request, no stray reply.
  OrvMsgHeader *m = nullptr;
  EXPECT_EQ(orvMsg_receiveWithTimeout(a->handle(), &m, 0), ORVRET_TIMED_OUT);
  orvMem_free(m);
  // A new pair to the new peer works like the first.
  ASSERT_EQ(orvMsg_openDirect(a->handle(), (OrvEntityId)P), ORVRET_SUCCESS);
  EXPECT_EQ(ask(a->handle(), P, "new pair", &echo), 2);
}

TEST_F(DirectTest, PivdHandsPairsOnlyToRunningPeersAndNobodyElseCanOfferOne)
{
  auto a = bed.entity(A), b = bed.entity(B);
  const std::pair<UINT32, OrvRet> refused[] = {
      {EID_TOOL_FIRST + 99, ORVRET_OBJECT_NOT_FOUND},  // not on the bus
      {A, ORVRET_INVALID_ARGUMENTS},                   // itself
      {EID_PIVD, ORVRET_INVALID_ARGUMENTS},
  };
  for (const auto &c : refused)
    EXPECT_EQ(orvMsg_openDirect(a->handle(), (OrvEntityId)c.first), c.second) << c.first;
  // The peer's library takes its end of a pair without handing anything on; a receive that
  // the offer woke does not then wait on (a select loop would be held up).
  ASSERT_EQ(orvMsg_openDirect(a->handle(), (OrvEntityId)B), ORVRET_SUCCESS);
  auto waited = std::async(std::launch::async, [&] {
    OrvMsgHeader *m = nullptr;
    OrvRet r = orvMsg_receive(b->handle(), &m);
    orvMem_free(m);
    return r;
  });
  bool ended = waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended)
    a->sendEvent(kNote, 0, nullptr, 0, B);  // lets it go
  EXPECT_TRUE(ended);
  EXPECT_EQ(waited.get(), ORVRET_TIMED_OUT);
  // An offer sent by a client comes without a descriptor: dropped, never handed on.
  OrvMsgHeader offer = EMPTY_MSG_HEADER;
  offer.type = orvwire::kMsgDirectOffer;
  offer.src = (OrvEntityId)A;
  offer.dst = (OrvEntityId)B;
  offer.wordData = A;
  ASSERT_EQ(orvMsg_send(a->handle(), &offer), ORVRET_SUCCESS);
  ASSERT_EQ(a->sendEvent(kNote, 5, nullptr, 0, B), ORVRET_SUCCESS);
  OrvMsgHeader *m = b->receive();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, kNote);
  orvMem_free(m);
}

// More openers than a handle takes pairs: the ones beyond are refused by the peer and their
// requests go through pivd; every request of several threads is answered once.
TEST_F(DirectTest, BoundedPairsAndConcurrentRequestsLoseNothing)
{
  auto b = bed.entity(B);
  std::mutex mu;
  std::map<std::string, int> seen;
  std::atomic<bool> serving{true};
  std::thread server([&] {
    while (serving) {
      OrvMsgHeader *m = nullptr;
      if (orvMsg_receiveWithTimeout(b->handle(), &m, 100) != ORVRET_SUCCESS)
        continue;
      if (m->flags.request) {
        std::lock_guard<std::mutex> lk(mu);
        seen[std::string((const char *)(m + 1), m->dataLength) + "@" + std::to_string((UINT32)m->src)]++;
        orvMsg_sendReplyWithData(b->handle(), m, (OrvRet)(m->wordData + 1), m + 1, m->dataLength);
      }
      orvMem_free(m);
    }
  });
  const int openers = (int)orvwire::kMaxDirectPairs + 2, threads = 3, rounds = 40;
  std::vector<std::unique_ptr<Entity>> es;
  NoRateLimit noRateLimit;
  testing::internal::CaptureStderr();
  for (int i = 0; i < openers; i++) {
    es.push_back(bed.entity(EID_TOOL_FIRST + 200 + i));
    EXPECT_EQ(orvMsg_openDirect(es.back()->handle(), (OrvEntityId)B), ORVRET_SUCCESS);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < openers; i++) {
    for (int t = 0; t < threads; t++) {
      ts.emplace_back([&, i, t] {
        for (int k = 0; k < rounds; k++) {
          std::string text = std::to_string(t) + "." + std::to_string(k), echo;
          if (ask(es[i]->handle(), B, text, &echo, 0, es[i]->eid()) != 2 || echo != text)
            wrong++;
        }
      });
    }
  }
  for (auto &t : ts)
    t.join();
  std::string err = testing::internal::GetCapturedStderr();
  // Once the openers have gone, their pairs make room for new ones, which work without pivd.
  es.clear();
  testing::internal::CaptureStderr();
  for (int i = 0; i < (int)orvwire::kMaxDirectPairs; i++) {
    es.push_back(bed.entity(EID_TOOL_FIRST + 300 + i));
    EXPECT_EQ(orvMsg_openDirect(es.back()->handle(), (OrvEntityId)B), ORVRET_SUCCESS);
  }
  {
    PivdStopped stopped(bed.pivdPid());
    for (auto &e : es)
      EXPECT_EQ(ask(e->handle(), B, "no pivd", nullptr, 5000, e->eid()), 2) << e->eid();
  }
  std::string err2 = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err2.find("refused"), std::string::npos) << err2;
  serving = false;
  server.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(seen.size(), (size_t)(openers * threads * rounds) + orvwire::kMaxDirectPairs);
  for (const auto &kv : seen)
    EXPECT_EQ(kv.second, 1) << kv.first;
  EXPECT_NE(err.find("direct pair from entity"), std::string::npos) << err;
  EXPECT_NE(err.find("refused: 16 pairs open already"), std::string::npos) << err;
}

// A requester may send on its pair before the peer has even read pivd's offer of it; a peer
// that then refuses the pair still gets the request, and answers it through pivd.
TEST_F(DirectTest, ARequestOnAPairThePeerRefusesIsStillDelivered)
{
  auto b = bed.entity(B);
  std::vector<std::unique_ptr<Entity>> es;
  for (int i = 0; i < (int)orvwire::kMaxDirectPairs; i++) {
    es.push_back(bed.entity(EID_TOOL_FIRST + 200 + i));
    ASSERT_EQ(orvMsg_openDirect(es.back()->handle(), (OrvEntityId)B), ORVRET_SUCCESS);
  }
  auto late = bed.entity(A);
  ASSERT_EQ(orvMsg_openDirect(late->handle(), (OrvEntityId)B), ORVRET_SUCCESS);
  // B has read none of the offers yet: this goes on the pair it will refuse. The wait is not
  // the point (the reply comes through pivd later).
  EXPECT_EQ(ask(late->handle(), B, "early", nullptr, 0), ORVRET_TIMED_OUT);
  NoRateLimit noRateLimit;
  testing::internal::CaptureStderr();
  OrvMsgHeader *m = b->receive(10000);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("refused"), std::string::npos) << err;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, kReq);
  EXPECT_EQ((UINT32)m->src, A);
  EXPECT_EQ(std::string((const char *)(m + 1), m->dataLength), "early");
  orvMem_free(m);
  // The next request finds the pair gone and goes through pivd.
  std::thread server([&] {
    OrvMsgHeader *r = b->receive(10000);
    if (r)
      orvMsg_sendReplyWithData(b->handle(), r, (OrvRet)(r->wordData + 1), r + 1, r->dataLength);
    orvMem_free(r);
  });
  std::string echo;
  EXPECT_EQ(ask(late->handle(), B, "after", &echo), 2);
  EXPECT_EQ(echo, "after");
  server.join();
}

// What went through pivd before a request reaches the peer before it, and what the peer put
// on the bus while answering reaches the requester before the reply.
TEST_F(DirectTest, OrderWithWhatGoesThroughPivdIsKept)
{
  auto a = bed.entity(A), b = bed.entity(B);
  ASSERT_EQ(a->registerInterest(kNote), ORVRET_SUCCESS);
  std::vector<std::string> order;
  std::thread server([&] {
    for (int got = 0; got < 300;) {
      OrvMsgHeader *m = nullptr;
      if (orvMsg_receiveWithTimeout(b->handle(), &m, 10000) != ORVRET_SUCCESS)
        break;
      got++;
      order.push_back((m->flags.request ? "request " : "note ") + std::to_string(m->wordData));
      if (m->flags.request) {
        // Every other request: an event to the requester first, then the reply.
        if (m->wordData % 2 == 0)
          b->sendEvent(kNote, m->wordData, nullptr, 0, A);
        orvMsg_sendReply(b->handle(), m, ORVRET_SUCCESS);
      }
      orvMem_free(m);
    }
  });
  ASSERT_EQ(orvMsg_openDirect(a->handle(), (OrvEntityId)B), ORVRET_SUCCESS);
  int missing = 0;
  for (UINT32 i = 0; i < 200; i++) {
    // Every other round a note through pivd first.
    if (i % 2 == 1) {
      ASSERT_EQ(a->sendEvent(kNote, i, nullptr, 0, B), ORVRET_SUCCESS);
    }
    OrvMsgHeader req = EMPTY_MSG_HEADER;
    req.type = kReq;
    req.src = (OrvEntityId)A;
    req.dst = (OrvEntityId)B;
    req.wordData = i;
    ASSERT_EQ(orvMsg_sendAndGetReply(a->handle(), &req), ORVRET_SUCCESS);
    if (i % 2 == 0) {
      OrvMsgHeader *m = nullptr;
      if (orvMsg_receiveWithTimeout(a->handle(), &m, 0) != ORVRET_SUCCESS || m->wordData != i)
        missing++;
      orvMem_free(m);
    }
  }
  server.join();
  EXPECT_EQ(missing, 0);
  ASSERT_EQ(order.size(), 300u);
  std::vector<std::string> want;
  for (UINT32 i = 0; i < 200; i++) {
    if (i % 2 == 1)
      want.push_back("note " + std::to_string(i));
    want.push_back("request " + std::to_string(i));
  }
  EXPECT_EQ(order, want);
}

}  // namespace
