// The bus through a real pivd: routing, events, delayed messages, waiting for replies,
// applications, and clients that misbehave.
#include "orv_wire.h"
#include "testbed.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace orvtest;

namespace {

// Runs the message bus against a pivd started anew for the test: entities connect through TestBed,
// exchange events and requests, and the checks look at what arrives, at return codes and at lines
// in pivd's log. A request blocks until its reply, so where the test itself must answer, a second
// thread plays the other side. Silence is tested with a short receive that must give null. The
// later tests give pivd a launch table or settings of its own, and use orv_testpeer, whose echo
// replies with the request's wordData plus one.
constexpr UINT32 A = EID_TOOL_FIRST + 10, B = EID_TOOL_FIRST + 11, C = EID_TOOL_FIRST + 12, D = EID_TOOL_FIRST + 13;
constexpr OrvMsgType kEvt = 0x20005001, kEvt2 = 0x20005002, kReq = 0x20005003;

class BusTest : public BedTest {};

TEST_F(BusTest, RequestsAreRoutedAndAnswered)
{
  auto a = bed.entity(A), b = bed.entity(B);
  ASSERT_TRUE(a && b);
  // The answer has to come from another thread, because request() below holds this one until the
  // reply is in.
  std::thread server([&] {
    OrvMsgHeader *m = b->receive();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type, kReq);
    EXPECT_EQ((UINT32)m->src, A);
    EXPECT_EQ((UINT32)m->dst, B);
    EXPECT_EQ(m->wordData, 7u);
    ASSERT_EQ(m->dataLength, 5u);
    // The payload starts right behind the header, at m + 1, and is 5 bytes without a terminating
    // null, hence memcmp over the stated length and no string compare.
    EXPECT_EQ(memcmp(m + 1, "hello", 5), 0);
    orvMsg_sendReply(b->handle(), m, (OrvRet)42);
    orvMem_free(m);
  });
  EXPECT_EQ(a->request(B, kReq, 7, "hello", 5), 42);
  server.join();
}

TEST_F(BusTest, EventsReachExactlyTheRegisteredEntities)
{
  auto a = bed.entity(A), b = bed.entity(B), c = bed.entity(C), d = bed.entity(D);
  ASSERT_EQ(a->registerInterest(kEvt), ORVRET_SUCCESS);
  ASSERT_EQ(b->registerInterest(kEvt), ORVRET_SUCCESS);
  ASSERT_EQ(a->registerInterest(kEvt), ORVRET_SUCCESS);  // twice: still one copy
  ASSERT_EQ(c->registerInterest(kEvt2), ORVRET_SUCCESS);
  ASSERT_EQ(d->sendEvent(kEvt, 99, "x", 1), ORVRET_SUCCESS);
  for (Entity *e : {a.get(), b.get()}) {
    OrvMsgHeader *m = e->receive();
    ASSERT_NE(m, nullptr) << e->eid();
    EXPECT_EQ(m->type, kEvt);
    EXPECT_EQ(m->wordData, 99u);
    EXPECT_EQ((UINT32)m->src, D);
    EXPECT_EQ((UINT32)m->dst, e->eid());
    EXPECT_TRUE(m->flags.event);
    orvMem_free(m);
  }
  // These checks come after both deliveries, when pivd has already taken up the event. Before
  // that, silence would prove little.
  EXPECT_EQ(a->receive(200), nullptr);  // one copy only
  EXPECT_EQ(c->receive(200), nullptr);  // other type
  EXPECT_EQ(d->receive(200), nullptr);  // the sender did not register
  ASSERT_EQ(a->unregisterInterest(kEvt), ORVRET_SUCCESS);
  EXPECT_EQ(a->unregisterInterest(kEvt), ORVRET_OBJECT_NOT_FOUND);
  ASSERT_EQ(d->sendEvent(kEvt, 100), ORVRET_SUCCESS);
  // b getting event 100 shows that pivd has passed the second event on, so a's silence further
  // down is due to its unregistering and not to a lost event.
  OrvMsgHeader *m = b->receive();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->wordData, 100u);
  orvMem_free(m);
  EXPECT_EQ(a->receive(300), nullptr);
}

TEST_F(BusTest, InterestEndsWhenTheEntityLeaves)
{
  auto b = bed.entity(B), d = bed.entity(D);
  {
    auto a = bed.entity(A);
    ASSERT_EQ(a->registerInterest(kEvt), ORVRET_SUCCESS);
  }
  // pivd notices the closed connection in its own time. Without this wait the new connection could
  // be turned away because entity A still counts as connected, or the event could meet the old
  // registration.
  ASSERT_TRUE(bed.waitForPivdLog("left the bus"));
  auto a = bed.entity(A);
  ASSERT_EQ(d->sendEvent(kEvt), ORVRET_SUCCESS);
  EXPECT_EQ(a->receive(300), nullptr);
}

TEST_F(BusTest, DelayedMessageArrivesAfterItsDelay)
{
  auto a = bed.entity(A);
  RegisterDelayedMsgBody body = {400};
  // Taken before the request, so the measured span includes the whole delay, whenever pivd starts
  // counting. The empty 200 ms receive catches a delivery well before the 400 ms are over.
  uint64_t t0 = nowMs();
  ASSERT_EQ(a->request(EID_PIVD, ORV_MSG_REGISTER_DELAYED_MSG, 0x2fffff9b, &body, sizeof(body)), ORVRET_SUCCESS);
  EXPECT_EQ(a->receive(200), nullptr);
  OrvMsgHeader *m = a->receive(3000);
  uint64_t t1 = nowMs();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, (UINT32)ORV_MSG_DELAYED_MSG);
  EXPECT_EQ(m->wordData, 0x2fffff9bu);
  EXPECT_EQ((UINT32)m->src, (UINT32)EID_PIVD);
  EXPECT_GE(t1 - t0, 400u);
  orvMem_free(m);
  // A registration without its body is refused.
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_REGISTER_DELAYED_MSG, 5), ORVRET_INVALID_ARGUMENTS);
}

// pivd's own requests whose payload does not fit their type are refused unread, and named in the log.
TEST_F(BusTest, OwnRequestsOfTheWrongSizeAreRefusedUnread)
{
  auto a = bed.entity(A), b = bed.entity(B);
  char big[sizeof(OrvStartAppMsgBody) + 1] = {};
  UINT32 word = 1;
  struct Case {
    OrvMsgType type;
    UINT32 word;
    const void *data;
    UINT32 len;
    const char *name;
  } cases[] = {
      {ORV_MSG_REGISTER_EVENT_INTEREST, kEvt, &word, sizeof(word), "ORV_MSG_REGISTER_EVENT_INTEREST"},
      {ORV_MSG_REGISTER_DELAYED_MSG, 6, big, sizeof(RegisterDelayedMsgBody) + 1, "ORV_MSG_REGISTER_DELAYED_MSG"},
      {ORV_MSG_START_APP, 6050, big, sizeof(big), "ORV_MSG_START_APP"},
      {ORV_MSG_IS_APP_RUNNING, B, &word, 1, "ORV_MSG_IS_APP_RUNNING"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(a->request(EID_PIVD, c.type, c.word, c.data, c.len), ORVRET_INVALID_ARGUMENTS) << c.name;
    std::string line = std::string(" sent ") + c.name + " with " + std::to_string(c.len) +
                       " bytes of payload: refused";
    EXPECT_TRUE(eventually([&] { return bed.pivdLog().find(line) != std::string::npos; })) << line;
  }
  // The refused registration did not register: the event reaches nobody.
  ASSERT_EQ(b->sendEvent(kEvt, 1), ORVRET_SUCCESS);
  b->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, B);  // a round trip: the event is routed by now
  OrvMsgHeader *m = nullptr;
  EXPECT_EQ(orvMsg_receiveWithTimeout(a->handle(), &m, 0), ORVRET_TIMED_OUT);
  orvMem_free(m);
  // And at the right sizes the same requests are served.
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, B), ORVRET_SUCCESS);
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_START_APP, 6077, big, 3), 0);  // not in the table: pid 0
}

TEST_F(BusTest, MessagesArrivingDuringAWaitAreKeptInOrder)
{
  auto a = bed.entity(A), b = bed.entity(B);
  std::thread server([&] {
    OrvMsgHeader *m = b->receive();
    ASSERT_NE(m, nullptr);
    // These three go out before the reply, so they reach a while it is still waiting in request().
    // On the way to a the order is 1, 2, 3, reply, 4. The wait must pick out the reply and hand
    // the rest to later receives as 1, 2, 3, 4.
    for (UINT32 i = 1; i <= 3; i++)
      b->sendEvent(kEvt, i, nullptr, 0, A);
    orvMsg_sendReply(b->handle(), m, ORVRET_SUCCESS);
    b->sendEvent(kEvt, 4, nullptr, 0, A);
    orvMem_free(m);
  });
  EXPECT_EQ(a->request(B, kReq), ORVRET_SUCCESS);
  server.join();
  for (UINT32 i = 1; i <= 4; i++) {
    OrvMsgHeader *m = a->receive();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->wordData, i);
    orvMem_free(m);
  }
  // The queued messages also make the event handle readable.
  b->sendEvent(kEvt, 5, nullptr, 0, A);
  int fd = -1;
  ASSERT_EQ(orvMsg_getEventHandle(a->handle(), &fd), ORVRET_SUCCESS);
  fd_set rs;
  FD_ZERO(&rs);
  FD_SET(fd, &rs);
  struct timeval tv = {2, 0};
  EXPECT_EQ(select(fd + 1, &rs, nullptr, nullptr, &tv), 1);
  OrvMsgHeader *m = nullptr;
  // A timeout of 0 only polls. Since select() has reported the handle readable, the message must
  // be there at once, and the second poll shows that it was the only one.
  EXPECT_EQ(orvMsg_receiveWithTimeout(a->handle(), &m, 0), ORVRET_SUCCESS);
  orvMem_free(m);
  EXPECT_EQ(orvMsg_receiveWithTimeout(a->handle(), &m, 0), ORVRET_TIMED_OUT);
}

TEST_F(BusTest, RequestToAMissingEntityIsAnswered)
{
  auto a = bed.entity(A);
  // No entity has connected under this id, so there is nobody to reply. The 3000 ms limit would
  // show up as a different result if pivd stayed silent.
  EXPECT_EQ(a->request(EID_TOOL_FIRST + 99, kReq, 0, nullptr, 0, 3000, ORV_MSG_FLAG_BOUNCE_IF_NOT_RUNNING),
            ORVRET_MSG_BOUNCED);
  // Without the flag, and nothing to launch: an error too, never a wait for ever.
  EXPECT_EQ(a->request(EID_TOOL_FIRST + 99, kReq, 0, nullptr, 0, 3000), ORVRET_MSG_BOUNCED);
  EXPECT_EQ(a->request(EID_PIVD, 0x20005999), ORVRET_METHOD_NOT_SUPPORTED);
}

TEST_F(BusTest, ClientSeesDisconnectedWhenPivdGoesAway)
{
  auto a = bed.entity(A);
  bed.crash();
  OrvMsgHeader *m = nullptr;
  // The result must be the lost connection and not a timeout after 3 seconds. The request that
  // follows checks that the handle keeps reporting it on a send as well.
  EXPECT_EQ(orvMsg_receiveWithTimeout(a->handle(), &m, 3000), ORVRET_DISCONNECTED);
  EXPECT_EQ(a->request(B, kReq), ORVRET_DISCONNECTED);
}

// A slow reader learns of the loss under its backlog; the backlog is still handed over first.
TEST_F(BusTest, ALostBusShowsAtOnceUnderMessagesStillWaiting)
{
  auto a = bed.entity(A), b = bed.entity(B);
  ASSERT_TRUE(a && b);
  for (UINT32 i = 0; i < 3; i++)
    ASSERT_EQ(b->sendEvent(kEvt, i, nullptr, 0, A), ORVRET_SUCCESS);
  b->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, B);  // a round trip: the events are routed by now
  EXPECT_FALSE(orvMsg_isBusLost(a->handle()));
  bed.crash();
  EXPECT_TRUE(eventually([&] { return orvMsg_isBusLost(a->handle()) != 0; }, 10000));
  for (UINT32 i = 0; i < 3; i++) {
    OrvMsgHeader *m = a->receive(1000);
    ASSERT_NE(m, nullptr) << i;
    EXPECT_EQ(m->wordData, i);
    orvMem_free(m);
  }
  OrvMsgHeader *m = nullptr;
  EXPECT_EQ(orvMsg_receiveWithTimeout(a->handle(), &m, 3000), ORVRET_DISCONNECTED);
}

TEST_F(BusTest, SendsFromManyThreadsArriveWhole)
{
  // All threads send through the one handle of a, so their messages compete for a single
  // connection.
  auto a = bed.entity(A), b = bed.entity(B);
  constexpr int kThreads = 4, kEach = 300, kLen = 3000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      std::vector<char> buf(sizeof(OrvMsgHeader) + kLen);
      OrvMsgHeader *m = (OrvMsgHeader *)buf.data();
      for (int i = 0; i < kEach; i++) {
        *m = OrvMsgHeader EMPTY_MSG_HEADER;
        m->type = kEvt;
        m->dst = (OrvEntityId)B;
        m->flags.event = 1;
        // Packs thread and sequence number into one word: thread 2, message 5 gives 0x20005. The
        // number stays below 300, so it cannot spill into the thread's half. The payload is one
        // letter per thread, which makes a mix of two messages visible.
        m->wordData = (UINT32)(t << 16 | i);
        m->dataLength = kLen;
        memset(m + 1, 'a' + t, kLen);
        ASSERT_EQ(orvMsg_send(a->handle(), m), ORVRET_SUCCESS);
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  // b is drained while the threads are still sending. Joining them first would leave up to 1200
  // messages of 3000 bytes waiting unread, and the senders could block on full buffers.
  for (int n = 0; n < kThreads * kEach; n++) {
    OrvMsgHeader *m = b->receive();
    ASSERT_NE(m, nullptr) << n;
    int t = (int)(m->wordData >> 16);
    // Checked before t is used as an index into next.
    ASSERT_LT(t, kThreads);
    EXPECT_EQ((int)(m->wordData & 0xFFFF), next[t]++);  // each thread's messages keep their order
    ASSERT_EQ(m->dataLength, (UINT32)kLen);
    const char *p = (const char *)(m + 1);
    EXPECT_TRUE(std::all_of(p, p + kLen, [&](char c) { return c == 'a' + t; }));
    orvMem_free(m);
  }
  for (auto &t : ts)
    t.join();
}

// A raw connection to the bus socket, to send what no library would.
int rawBusClient(const TestBed &bed, UINT32 eid)
{
  // SOCK_SEQPACKET keeps message bounds: one send() is one message for pivd, so a test can choose
  // the exact size pivd sees.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", bed.path(ORV_BUS_SOCKET).c_str());
  if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0)
    return -1;
  // The hello has to be accepted, with result 0, before the connection counts as the entity eid.
  // The caller gets the open descriptor and closes it, or -1 when any step fails.
  orvwire::BusHello hello = {orvwire::kBusMagic, eid, getpid(), 0, "raw"};
  orvwire::HelloReply reply;
  send(fd, &hello, sizeof(hello), 0);
  if (recv(fd, &reply, sizeof(reply), 0) != sizeof(reply) || reply.result != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits at most 3 seconds for the other side to close. A timeout gives -1 with another errno, and
// a received byte gives 1, so both count as not closed.
bool closedByPeer(int fd)
{
  struct timeval tv = {3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char c;
  // Closed with our message still unread on its side: a reset rather than an end.
  ssize_t n = recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST_F(BusTest, MisbehavingClientsAreDisconnectedAndOthersKeepBeingServed)
{
  auto a = bed.entity(A), b = bed.entity(B);
  ASSERT_EQ(b->registerInterest(kEvt), ORVRET_SUCCESS);

  // The raw clients use id C one after the other. Each is seen to be cut off before the next one
  // says hello under the same id.
  int shortMsg = rawBusClient(bed, C);
  ASSERT_GE(shortMsg, 0);
  send(shortMsg, "0123456789", 10, 0);
  EXPECT_TRUE(closedByPeer(shortMsg));
  close(shortMsg);

  int badLen = rawBusClient(bed, C);
  ASSERT_GE(badLen, 0);
  OrvMsgHeader h = EMPTY_MSG_HEADER;
  h.type = kEvt;
  h.dst = EID_PIVD;
  h.flags.event = 1;
  h.dataLength = 500;  // but only 4 bytes follow
  UINT8 raw[orvwire::kMsgHeaderSize + 4] = {};
  // The header is encoded into its wire form of kMsgHeaderSize bytes, not copied from the struct.
  // The 4 zero bytes behind it are all the payload there is.
  orvwire::encodeMsgHeader(&h, raw);
  send(badLen, raw, sizeof(raw), 0);
  EXPECT_TRUE(closedByPeer(badLen));
  close(badLen);

  int big = rawBusClient(bed, C);
  ASSERT_GE(big, 0);
  // A seqpacket message must fit the send buffer in one piece. The larger buffer is asked for so
  // that the 100000 bytes are turned down by pivd and not already by the local send().
  int sz = 1 << 20;
  setsockopt(big, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
  std::string huge(100000, 'x');
  ASSERT_EQ(send(big, huge.data(), huge.size(), 0), (ssize_t)huge.size()) << strerror(errno);
  EXPECT_TRUE(closedByPeer(big));
  close(big);

  // Entity A is connected, so a second connection under its id must fail and leave the handle
  // null. The id of pivd itself cannot be taken either.
  void *dup = nullptr;
  EXPECT_NE(orvMsg_init((OrvEntityId)A, &dup), ORVRET_SUCCESS);
  EXPECT_EQ(dup, nullptr);
  void *bad = nullptr;
  EXPECT_NE(orvMsg_init(EID_PIVD, &bad), ORVRET_SUCCESS);

  // A closed connection alone does not tell why. The log lines show that each client was dropped
  // for the defect it was sent with.
  EXPECT_TRUE(bed.waitForPivdLog("malformed message (10 bytes)"));
  EXPECT_TRUE(bed.waitForPivdLog("malformed message (length 500"));
  EXPECT_TRUE(bed.waitForPivdLog("oversized message (100000 bytes)"));
  EXPECT_TRUE(bed.waitForPivdLog("entity " + std::to_string(A) + " is already connected"));

  // Those who behave are still served.
  ASSERT_EQ(a->sendEvent(kEvt, 5), ORVRET_SUCCESS);
  OrvMsgHeader *m = b->receive();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->wordData, 5u);
  orvMem_free(m);
}

TEST_F(BusTest, SenderCannotSpeakForAnotherEntity)
{
  auto a = bed.entity(A), b = bed.entity(B);
  OrvMsgHeader m = EMPTY_MSG_HEADER;
  m.type = kEvt;
  m.src = (OrvEntityId)EID_OVK;  // a lie
  m.dst = (OrvEntityId)B;
  m.flags.event = 1;
  ASSERT_EQ(orvMsg_send(a->handle(), &m), ORVRET_SUCCESS);
  OrvMsgHeader *r = b->receive();
  ASSERT_NE(r, nullptr);
  // The receiver sees the id the connection was made with, whatever the sender wrote into src.
  EXPECT_EQ((UINT32)r->src, A);
  orvMem_free(r);
}

// Starts pivd with a launch table of five lines: an application started on request, one started by
// its first message, one started at boot, the DHCPv6 client, and a line that cannot be parsed and
// must not spoil the others.
class AppsTest : public ::testing::Test {
protected:
  AppsTest()
      : bed("", "6050 sleeper multi /bin/sleep 30\n" + std::to_string(D) + " echo demand orv_testpeer echo " +
                    std::to_string(D) + "\n" + std::to_string(C) + " bootecho boot orv_testpeer echo " +
                    std::to_string(C) + "\n41 dhcp6c multi dhcp6c\nbad line\n")
  {
  }
  void SetUp() override { ASSERT_TRUE(bed.start()) << bed.pivdLog(); }
  TestBed bed;
};

TEST_F(AppsTest, StartIsRunningAndStop)
{
  auto a = bed.entity(A);
  EXPECT_TRUE(bed.waitForPivdLog("launch table line 5 is not valid"));
  OrvStartAppMsgBody body = {};
  snprintf(body.args, sizeof(body.args), "%s", "");
  OrvRet pid = a->request(EID_PIVD, ORV_MSG_START_APP, 6050, &body, sizeof(body));
  ASSERT_GT((int)pid, 0);
  UINT32 key = ((UINT32)pid << 16) | 6050;
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, key), ORVRET_SUCCESS);
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, ((UINT32)(pid + 1) << 16) | 6050), ORVRET_OBJECT_NOT_FOUND);
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_STOP_APP, key), ORVRET_SUCCESS);
  EXPECT_TRUE(eventually([&] {
    return a->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, key) == ORVRET_OBJECT_NOT_FOUND;
  }));
  EXPECT_TRUE(bed.waitForPivdLog("sleeper (pid " + std::to_string((int)pid) + ") was killed by signal 15"));
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_STOP_APP, key), ORVRET_OBJECT_NOT_FOUND);
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_START_APP, 6077), 0);  // not in the table
}

TEST_F(AppsTest, DhcpV6ClientStartsThroughTheRuntimeCall)
{
  auto a = bed.entity(A);
  orvMdm_init((OrvEntityId)(EID_TOOL_FIRST + 1), a->handle(), nullptr);
  UINT32 pid = rutWan_restartDhcp6c("ppp0__atm0", TRUE, FALSE, FALSE);
  ASSERT_GT(pid, 0u);
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, (pid << 16) | EID_DHCP6C), ORVRET_SUCCESS);
  EXPECT_TRUE(eventually([&] {
    return readFile(bed.path("/var/dhcp6c.log"))
               .find("started pid=" + std::to_string(pid) + " if=ppp0__atm0 address=1 prefix=0 tunnel=0") !=
           std::string::npos;
  }));
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_STOP_APP, (pid << 16) | EID_DHCP6C), ORVRET_SUCCESS);
  EXPECT_TRUE(eventually([&] {
    return readFile(bed.path("/var/dhcp6c.log")).find("stopped pid=") != std::string::npos;
  }));
  // Names that would smuggle further arguments are not passed on.
  EXPECT_EQ(rutWan_restartDhcp6c("eth0 -T", FALSE, FALSE, FALSE), 0u);
}

TEST_F(AppsTest, DhcpV6ClientStartThatGetsNoReplyGivesNoPid)
{
  // A child whose wait for the reply fails on its own side (its bus connection reads no
  // more, so the reply never comes): the call must say 0, never hand the error code on as a pid.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string busPath = bed.path(ORV_BUS_SOCKET);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    void *h = nullptr;
    UINT32 got = 0xffffffff;
    if (orvMsg_init((OrvEntityId)(EID_TOOL_FIRST + 7), &h) == ORVRET_SUCCESS) {
      orvMdm_init((OrvEntityId)(EID_TOOL_FIRST + 7), h, nullptr);
      for (int fd = 3; fd < 1024; fd++) {
        struct sockaddr_un peer = {};
        socklen_t len = sizeof(peer);
        if (getpeername(fd, (struct sockaddr *)&peer, &len) == 0 && peer.sun_family == AF_UNIX &&
            busPath == peer.sun_path)
          shutdown(fd, SHUT_RD);
      }
      got = rutWan_restartDhcp6c("eth9", FALSE, TRUE, FALSE);
    }
    ssize_t w = write(fds[1], &got, sizeof(got));
    _exit(w == sizeof(got) ? 0 : 1);
  }
  close(fds[1]);
  UINT32 got = 0;
  EXPECT_EQ(read(fds[0], &got, sizeof(got)), (ssize_t)sizeof(got));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(got, 0u);
  // pivd did start the client it was asked for.
  auto a = bed.entity(A);
  EXPECT_TRUE(eventually([&] { return readFile(bed.path("/var/dhcp6c.log")).find("if=eth9") != std::string::npos; }));
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_STOP_APP, EID_DHCP6C), ORVRET_SUCCESS);
}

TEST_F(AppsTest, MessagesForAnOnDemandEntityWaitForItsLaunch)
{
  auto a = bed.entity(A);
  // D is not running yet. The message is held while pivd launches it, then answered with 10 + 1;
  // the 8000 ms leave time for the launch.
  EXPECT_EQ(a->request(D, kReq, 10, nullptr, 0, 8000), 11);
  EXPECT_TRUE(bed.waitForPivdLog("started echo"));
}

TEST_F(AppsTest, RebootRestartsEveryApplicationOnTheSavedConfiguration)
{
  auto a = bed.entity(A);
  // C starts at boot but may not be on the bus yet, so short requests are repeated until the echo
  // 1 + 1 comes back.
  ASSERT_TRUE(eventually([&] { return a->request(C, kReq, 1, nullptr, 0, 500) == 2; }));
  pid_t before = 0, after = 0;
  ASSERT_TRUE(bed.waitForPivdLog("started bootecho"));
  // Saved: survives the reboot; unsaved: does not.
  ASSERT_EQ(bed.setField(MDMOID_FACTORY, iid(), "model", "saved-model"), ORVRET_SUCCESS);
  ASSERT_EQ(bed.save(), ORVRET_SUCCESS);
  ASSERT_EQ(bed.setField(MDMOID_FACTORY, iid(), "model", "unsaved-model"), ORVRET_SUCCESS);
  std::string log = bed.pivdLog();
  size_t p = log.find("started bootecho (entity " + std::to_string(C) + "), pid ");
  ASSERT_NE(p, std::string::npos);
  before = atoi(log.c_str() + log.find("pid ", p) + 4);
  EXPECT_EQ(orvUtil_sendRequestRebootMsg(a->handle()), ORVRET_SUCCESS);
  // The reboot request is answered before the restart is through. Without this wait the next
  // request could still be answered by the old process of C.
  ASSERT_TRUE(bed.waitForPivdLog("reboot: starting the applications on the saved configuration", 10000));
  ASSERT_TRUE(eventually([&] { return a->request(C, kReq, 1, nullptr, 0, 500) == 2; }, 8000));
  log = bed.pivdLog();
  // rfind takes the last start in the log, where find above took the first. The + 4 skips "pid "
  // to reach the number.
  p = log.rfind("started bootecho");
  after = atoi(log.c_str() + log.find("pid ", p) + 4);
  EXPECT_NE(before, after);
  EXPECT_EQ(bed.getField(MDMOID_FACTORY, iid(), "model"), "saved-model");
}

}  // namespace

namespace {

TEST_F(BusTest, ProgramInItsOwnNetworkNamespaceReachesPivd)
{
  if (!canUseNetns())
    GTEST_SKIP() << netnsSkipReason();
  NetNs ns("orvbus");
  ASSERT_TRUE(ns.ok());
  auto peer = bed.run("orv_testpeer", {"echo", std::to_string(D)}, &ns);
  // The peer is started by the test, so its own line must say it is up before a message is sent to
  // it.
  ASSERT_TRUE(peer && peer->waitForOutput("echo " + std::to_string(D) + " up")) << (peer ? peer->err() : "");
  auto a = bed.entity(A);
  // The bus socket is a UNIX socket with a path, found through the file system, so a separate
  // network namespace does not cut it off.
  EXPECT_EQ(a->request(D, kReq, 41), 42);
  // It really is elsewhere: its namespace has no interface but loopback.
  std::string links;
  ns.run("ip -o link show", &links);
  EXPECT_EQ(links.find("eth"), std::string::npos) << links;
}

}  // namespace

namespace {

TEST(BusRefusalTest, RegistrationsOfARefusedTypeAreRefused)
{
  // Made here and not by the fixture, because the environment must be set before pivd starts. The
  // type between the two listed ones is still accepted, so the match is on exact values.
  TestBed bed;
  bed.setPivdEnv({"PIVD_REFUSE_INTEREST=0x20005001,0x20005003"});
  ASSERT_TRUE(bed.start()) << bed.pivdLog();
  auto a = bed.entity(A);
  EXPECT_EQ(a->registerInterest(kEvt), ORVRET_REQUEST_DENIED);
  EXPECT_EQ(a->registerInterest(kEvt2), ORVRET_SUCCESS);
  EXPECT_EQ(a->registerInterest(kReq), ORVRET_REQUEST_DENIED);
  EXPECT_TRUE(bed.waitForPivdLog("registration of entity " + std::to_string(A) + " for event 0x20005001 refused"));
}

}  // namespace

namespace {

TEST(AppsDetachTest, DaemonsThatGoIntoTheBackgroundAreStoppedToo)
{
  TempDir tmp("orvdetach");
  std::string pidFile = tmp.file("pid");
  TestBed bed("", "6060 detacher boot orv_testpeer detach " + pidFile + "\n");
  ASSERT_TRUE(bed.start()) << bed.pivdLog();
  // A missing or empty file reads as 0, so this waits until the daemon's pid has been written.
  ASSERT_TRUE(eventually([&] { return atoi(readFile(pidFile).c_str()) > 0; })) << bed.pivdLog();
  pid_t daemon = atoi(readFile(pidFile).c_str());
  ASSERT_TRUE(bed.waitForPivdLog("detacher (pid"));  // the launcher ended
  // Signal 0 delivers nothing and only tells whether the process exists. The daemon must have
  // outlived its launcher here, or the check after the stop would prove nothing.
  EXPECT_EQ(kill(daemon, 0), 0);
  EXPECT_EQ(bed.stop(), 0);
  EXPECT_NE(kill(daemon, 0), 0) << "still running after pivd stopped";
}

}  // namespace
