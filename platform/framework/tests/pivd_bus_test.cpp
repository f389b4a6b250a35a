// pivd under clients that stop reading, flood, or die while others still send to them.
#include "orv_wire.h"
#include "testbed.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace orvtest;

namespace {

constexpr UINT32 A = EID_TOOL_FIRST + 40, B = EID_TOOL_FIRST + 41, C = EID_TOOL_FIRST + 42;
constexpr OrvMsgType kEvt = 0x20005101;

// A bus connection that never blocks, so that a test can tell a stalled pivd from a slow one.
class RawClient {
public:
  RawClient(const TestBed &bed, UINT32 eid) : eid_(eid)
  {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", bed.path(ORV_BUS_SOCKET).c_str());
    orvwire::BusHello hello = {orvwire::kBusMagic, eid, getpid(), 0, "raw"};
    orvwire::HelloReply reply = {};
    if (connect(fd_, (struct sockaddr *)&sa, sizeof(sa)) != 0 ||
        ::send(fd_, &hello, sizeof(hello), 0) != (ssize_t)sizeof(hello) ||
        recv(fd_, &reply, sizeof(reply), 0) != sizeof(reply) || reply.result != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() { closeNow(); }
  bool ok() const { return fd_ >= 0; }
  void closeNow()
  {
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
  }
  // False when pivd did not take the message within waitMs.
  bool send(UINT32 dst, UINT16 flags, OrvMsgType type, size_t len = 0, UINT32 word = 0, int waitMs = 5000)
  {
    OrvMsgHeader h = EMPTY_MSG_HEADER;
    h.type = type;
    h.src = (OrvEntityId)eid_;
    h.dst = (OrvEntityId)dst;
    h.flags.all = flags;
    h.wordData = word;
    h.dataLength = (UINT32)len;
    std::string d(orvwire::kMsgHeaderSize, '\0');
    orvwire::encodeMsgHeader(&h, (UINT8 *)&d[0]);
    d.append(len, 'x');
    struct pollfd p = {fd_, POLLOUT, 0};
    if (poll(&p, 1, waitMs) != 1)
      return false;
    return ::send(fd_, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == (ssize_t)d.size();
  }
  // The next message within waitMs; false when none.
  bool receive(OrvMsgHeader &h, int waitMs)
  {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1)
      return false;
    static char buf[orvwire::kMaxDatagram];
    ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < (ssize_t)orvwire::kMsgHeaderSize)
      return false;
    orvwire::decodeMsgHeader((const UINT8 *)buf, &h);
    return true;
  }

private:
  int fd_ = -1;
  UINT32 eid_;
};

constexpr UINT16 EV = 0x8000, REQ = 0x4000, RESP = 0x2000;

class PivdBusTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(bed.start(1)) << bed.pivdLog(); }
  TestBed bed;
};

TEST_F(PivdBusTest, ASenderThatDiesWhileItsReceiverIsFullFreesItsEntityAtOnce)
{
  RawClient sink(bed, B);
  ASSERT_TRUE(sink.ok());
  {
    RawClient sender(bed, A);
    ASSERT_TRUE(sender.ok());
    for (int i = 0; i < 20000; i++)  // more than any receiver's queue holds
      ASSERT_TRUE(sender.send(B, EV, kEvt, 100)) << "pivd stopped taking messages after " << i;
  }  // the sender is gone; the sink still reads nothing
  // Its entity is free again while the sink is still there.
  std::unique_ptr<Entity> again;
  EXPECT_TRUE(eventually([&] { return (again = bed.entity(A)) != nullptr; }, 3000)) << bed.pivdLog();
  EXPECT_TRUE(bed.waitForPivdLog("does not read its messages"));
}

TEST_F(PivdBusTest, OneSubscriberThatStopsReadingStallsNobody)
{
  RawClient deaf(bed, B);
  auto healthy = bed.entity(C);
  auto source = bed.entity(A);
  ASSERT_TRUE(deaf.ok() && healthy && source);
  ASSERT_TRUE(deaf.send(EID_PIVD, REQ, ORV_MSG_REGISTER_EVENT_INTEREST, 0, kEvt));
  OrvMsgHeader r;
  ASSERT_TRUE(deaf.receive(r, 5000));
  ASSERT_EQ(healthy->registerInterest(kEvt), ORVRET_SUCCESS);
  // The deaf one's queue is full before the events begin.
  RawClient filler(bed, A + 101);
  ASSERT_TRUE(filler.ok());
  for (int i = 0; i < 20000; i++)
    ASSERT_TRUE(filler.send(B, EV, kEvt + 1, 100)) << i;
  ASSERT_TRUE(bed.waitForPivdLog("does not read its messages"));
  // A burst a healthy subscriber's queue takes whole, however slowly it reads.
  constexpr int kEvents = 8000;
  std::atomic<int> got{0};
  std::thread reader([&] {
    while (got < kEvents) {
      OrvMsgHeader *m = healthy->receive(5000);
      if (m == nullptr)
        return;
      got++;
      orvMem_free(m);
    }
  });
  RawClient src(bed, A + 100);
  ASSERT_TRUE(src.ok());
  for (int i = 0; i < kEvents; i++)
    ASSERT_TRUE(src.send(EID_PIVD, EV, kEvt, 200, (UINT32)i)) << "the source was held up after " << i << " events";
  // Its requests to pivd are answered while the deaf one's queue stays full.
  ASSERT_TRUE(src.send(EID_PIVD, REQ, ORV_MSG_IS_APP_RUNNING, 0, B));
  ASSERT_TRUE(src.receive(r, 5000));
  EXPECT_TRUE(r.flags.response);
  reader.join();
  EXPECT_EQ(got.load(), kEvents);  // the healthy subscriber lost nothing
}

TEST_F(PivdBusTest, WhatAClientSendsItselfAndNeverReadsIsBounded)
{
  RawClient self(bed, A);
  ASSERT_TRUE(self.ok());
  constexpr int kSent = 400;  // 26 MB of 65000-byte messages
  for (int i = 0; i < kSent; i++)
    ASSERT_TRUE(self.send(A, EV, kEvt, ORV_MSG_MAX_DATA)) << i;
  // pivd still answers it...
  auto probe = bed.entity(B);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, A), ORVRET_SUCCESS);
  // ...and kept only what its queue holds.
  int kept = 0;
  OrvMsgHeader h;
  while (self.receive(h, 500))
    kept++;
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kSent / 2);
  EXPECT_TRUE(bed.waitForPivdLog("does not read its messages")) << bed.pivdLog();
  // Once read, the queue takes messages again.
  ASSERT_TRUE(self.send(A, EV, kEvt, 10));
  EXPECT_TRUE(self.receive(h, 5000));
}

}  // namespace

namespace {

TEST(PivdLogTest, RepeatedRefusalsDoNotFloodTheLog)
{
  TestBed bed;
  ASSERT_TRUE(bed.start(1)) << bed.pivdLog();
  // Object calls without the lock, as fast as a broken client (no library checks) makes them.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", bed.path(ORV_MDM_SOCKET).c_str());
  ASSERT_EQ(connect(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
  orvwire::Writer hello;
  hello.u32(orvwire::MDM_HELLO);
  hello.u32(orvwire::kMdmMagic);
  hello.u32(EID_TOOL_FIRST + 71);
  hello.s32(getpid());
  hello.s32(getpid());
  hello.str("flooder");
  char reply[256];
  ASSERT_EQ(send(fd, hello.data().data(), hello.data().size(), 0), (ssize_t)hello.data().size());
  ASSERT_EQ(recv(fd, reply, sizeof(reply), 0), 8);
  orvwire::Writer get;
  get.u32(orvwire::MDM_GET);
  get.u16(MDMOID_FACTORY);
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  get.stack(&s);
  get.u32(0);
  for (int i = 0; i < 3000; i++) {
    ASSERT_EQ(send(fd, get.data().data(), get.data().size(), 0), (ssize_t)get.data().size());
    ASSERT_EQ(recv(fd, reply, sizeof(reply), 0), 8);
    UINT32 ret;
    memcpy(&ret, reply + 4, 4);
    ASSERT_EQ(ret, (UINT32)ORVRET_LOCK_REQUIRED);
  }
  close(fd);
  auto probe = bed.entity(EID_TOOL_FIRST + 70);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, EID_TOOL_FIRST + 70), ORVRET_SUCCESS);
  std::string log = bed.pivdLog();
  size_t lines = 0;
  for (size_t p = log.find("without the data-model lock"); p != std::string::npos;
       p = log.find("without the data-model lock", p + 1))
    lines++;
  EXPECT_GT(lines, 0u);
  EXPECT_LE(lines, 100u) << "one line per refused call";
}

// A request of pivd's own whose header also says event or reply is refused unread and named in
// the log; flagged as a request alone, the same one is served.
TEST_F(PivdBusTest, OwnRequestsWithFlagsOfAnotherKindAreRefusedUnread)
{
  RawClient a(bed, A);
  ASSERT_TRUE(a.ok());
  struct Case {
    UINT16 flags;
    OrvMsgType type;
    UINT32 word;
    UINT32 want;
    const char *log;
  } cases[] = {
      {REQ | EV, ORV_MSG_REGISTER_EVENT_INTEREST, kEvt, ORVRET_INVALID_ARGUMENTS,
       "sent ORV_MSG_REGISTER_EVENT_INTEREST with flags 0xc000, not those of a request: refused"},
      {REQ | RESP, ORV_MSG_IS_APP_RUNNING, A, ORVRET_INVALID_ARGUMENTS,
       "sent ORV_MSG_IS_APP_RUNNING with flags 0x6000, not those of a request: refused"},
      {REQ, ORV_MSG_IS_APP_RUNNING, A, ORVRET_SUCCESS, nullptr},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(a.send(EID_PIVD, c.flags, c.type, 0, c.word));
    OrvMsgHeader r;
    ASSERT_TRUE(a.receive(r, 5000)) << std::hex << c.flags;
    EXPECT_EQ(r.type, c.type);
    EXPECT_TRUE(r.flags.response);
    EXPECT_EQ(r.wordData, c.want) << std::hex << c.flags;
    if (c.log) {
      EXPECT_TRUE(bed.waitForPivdLog(c.log)) << c.log;
    }
  }
}

}  // namespace
