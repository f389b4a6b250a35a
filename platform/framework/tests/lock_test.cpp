// The global lock: one thread at a time, across processes and threads, taken alone or with a get.
#include "testbed.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "orv_lockget.h"
#include "orv_wire.h"

using namespace orvtest;

namespace {

class LockTest : public BedTest {};

TEST_F(LockTest, ExclusiveAcrossThreadsAndTheTimeOutNamesTheHolder)
{
  // The main thread holds the lock while a second thread of the same process asks for it:
  // ownership goes by thread, not by process.
  ASSERT_EQ(orvLck_acquireLockTraced("holderFunc"), ORVRET_SUCCESS);
  OrvRet other = ORVRET_SUCCESS;
  std::string err;
  std::thread t([&] {
    testing::internal::CaptureStderr();
    other = orvLck_acquireLockWithTimeoutTraced("waiterFunc", 300);
    err = testing::internal::GetCapturedStderr();
    // Each thread that used the library drops its own connection before it ends.
    orvMdm_cleanup();
  });
  // The results are plain variables written by the thread, so they may be read only after the
  // join.
  t.join();
  EXPECT_EQ(other, ORVRET_TIMED_OUT);
  EXPECT_NE(err.find("lock not granted to waiterFunc within 300 ms: held by"), std::string::npos) << err;
  EXPECT_NE(err.find("holderFunc"), std::string::npos) << err;
  char holder[96];
  SINT32 pid = 0;
  UINT32 held = 0;
  EXPECT_EQ(orvLck_getHolderInfo(holder, sizeof(holder), &pid, &held), ORVRET_SUCCESS);
  EXPECT_EQ(pid, getpid());
  // The waiter sat out its full 300 ms while the lock was held, so the holding time cannot be
  // shorter.
  EXPECT_GE(held, 300u);
  // Released: the next thread gets it at once, and a waiter is served when it is freed.
  std::thread waiter([&] {
    other = orvLck_acquireLockWithTimeoutTraced("waiterFunc", 5000);
    if (other == ORVRET_SUCCESS)
      orvLck_releaseLockTraced("waiterFunc");
    orvMdm_cleanup();
  });
  // Gives the waiter time to queue up before the release. If it starts late it finds the lock
  // free, so the outcome does not depend on the timing.
  sleepMs(100);
  EXPECT_EQ(orvLck_releaseLockTraced("holderFunc"), ORVRET_SUCCESS);
  waiter.join();
  EXPECT_EQ(other, ORVRET_SUCCESS);
  // A free lock has no holder to report; the pid and time outputs may be null when not wanted.
  EXPECT_EQ(orvLck_getHolderInfo(holder, sizeof(holder), nullptr, nullptr), ORVRET_OBJECT_NOT_FOUND);
}

TEST_F(LockTest, ExclusiveAcrossProcessesAndLostWhenTheHolderDies)
{
  auto peer = bed.run("orv_testpeer", {"holdlock", "60000"});
  // Waiting for the peer's message makes sure it owns the lock before this process tries,
  // otherwise the time-out below could turn into a grant.
  ASSERT_TRUE(peer && peer->waitForOutput("holding")) << (peer ? peer->err() : "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvLck_acquireLockWithTimeoutTraced("mine", 200), ORVRET_TIMED_OUT);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("held by orv_testpeer:holdLock (pid " + std::to_string(peer->pid()) + ")"), std::string::npos)
      << err;
  // SIGKILL gives the peer no chance to release, so pivd itself has to take the lock back. The
  // 3000 ms leave it time to do so.
  peer->kill(SIGKILL);
  EXPECT_EQ(orvLck_acquireLockWithTimeoutTraced("mine", 3000), ORVRET_SUCCESS);
  EXPECT_TRUE(bed.waitForPivdLog("lock holder orv_testpeer:holdLock"));
  EXPECT_EQ(orvLck_releaseLockTraced("mine"), ORVRET_SUCCESS);
}

TEST_F(LockTest, SecondAcquireByTheHolderIsRefused)
{
  ASSERT_EQ(orvLck_acquireLockTraced("first"), ORVRET_SUCCESS);
  // The lock does not nest. Even with a time-out the holder is told REQUEST_DENIED, not TIMED_OUT,
  // as it would be waiting for itself. Refused calls are not counted, so one release frees the
  // lock and a second is denied.
  EXPECT_EQ(orvLck_acquireLockTraced("second"), ORVRET_REQUEST_DENIED);
  EXPECT_EQ(orvLck_acquireLockWithTimeoutTraced("third", 100), ORVRET_REQUEST_DENIED);
  EXPECT_TRUE(orvLck_isHeldByMe());
  EXPECT_EQ(orvLck_releaseLockTraced("first"), ORVRET_SUCCESS);
  EXPECT_EQ(orvLck_releaseLockTraced("first"), ORVRET_REQUEST_DENIED);
}

// A forked child is another process: it holds no lock of its parent's and gets a connection
// of its own, so that its object calls never pass for the holder's.
TEST_F(LockTest, AForkedChildDoesNotHoldItsParentsLock)
{
  ASSERT_EQ(orvLck_acquireLockTraced("parent"), ORVRET_SUCCESS);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
    void *o = nullptr;
    UINT32 got[2] = {orvLck_isHeldByMe(), (UINT32)orvObj_get(MDMOID_FACTORY, &s, 0, &o)};
    orvObj_free(&o);
    ssize_t w = write(fds[1], got, sizeof(got));
    _exit(w == sizeof(got) ? 0 : 1);
  }
  close(fds[1]);
  UINT32 got[2] = {1, 0};
  EXPECT_EQ(read(fds[0], got, sizeof(got)), (ssize_t)sizeof(got));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(got[0], 0u);
  EXPECT_EQ(got[1], (UINT32)ORVRET_LOCK_REQUIRED);
  EXPECT_TRUE(orvLck_isHeldByMe());
  EXPECT_EQ(orvLck_releaseLockTraced("parent"), ORVRET_SUCCESS);
}

// A raw data-model connection that has introduced itself.
int rawMdmClient(const TestBed &bed, const char *name)
{
  // A SEQPACKET socket keeps message boundaries, so each request is built whole in a Writer and
  // sent with one call.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", bed.path(ORV_MDM_SOCKET).c_str());
  if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0)
    return -1;
  orvwire::Writer w;
  // The fields have no names on the wire, so their order is the format. The name given last is the
  // one pivd prints when it logs about this client.
  w.u32(orvwire::MDM_HELLO);
  w.u32(orvwire::kMdmMagic);
  w.u32(EID_TOOL_FIRST + 5);
  w.s32(getpid());
  w.s32(0);
  w.str(name);
  send(fd, w.data().data(), w.data().size(), 0);
  UINT32 reply[2];
  if (recv(fd, reply, sizeof(reply), 0) != 8) {
    close(fd);
    return -1;
  }
  return fd;
}

OrvRet setModel(const char *text)
{
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  void *o = nullptr;
  OrvRet r = orvObj_get(MDMOID_FACTORY, &s, 0, &o);
  if (r == ORVRET_SUCCESS)
    r = orvObj_setFieldText(o, "model", text);
  if (r == ORVRET_SUCCESS)
    r = orvObj_set(o, &s);
  orvObj_free(&o);
  return r;
}

// A raw connection asks for the lock and a get while the lock is held: pivd reads the get
// only once the lock is granted, so it sees what the holder wrote in the meantime.
TEST_F(LockTest, TheGetIsReadOnlyOnceTheLockIsGranted)
{
  ASSERT_EQ(orvLck_acquireLockTraced("holder"), ORVRET_SUCCESS);
  int fd = rawMdmClient(bed, "rawlockget");
  ASSERT_GE(fd, 0);
  orvwire::Writer w;
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  w.u32(orvwire::MDM_LOCKGET);
  w.u32(10000);
  w.str("rawWaiter");
  w.u16(MDMOID_FACTORY);
  w.stack(&s);
  w.u32(0);
  ASSERT_EQ(send(fd, w.data().data(), w.data().size(), 0), (ssize_t)w.data().size());
  // Read by pivd: nothing of it left in flight.
  ASSERT_TRUE(eventually(
      [&] {
        int outq = -1;
        return ioctl(fd, SIOCOUTQ, &outq) == 0 && outq == 0;
      },
      10000));
  ASSERT_EQ(setModel("written by the holder"), ORVRET_SUCCESS);
  ASSERT_EQ(orvLck_releaseLockTraced("holder"), ORVRET_SUCCESS);
  struct timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::vector<char> buf(70000);
  // One answer: the grant with the get's result.
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  ASSERT_GT(n, 8);
  UINT32 op, ret;
  memcpy(&op, buf.data(), 4);
  memcpy(&ret, buf.data() + 4, 4);
  EXPECT_EQ(op, (UINT32)orvwire::MDM_LOCKGET);
  ASSERT_EQ(ret, (UINT32)ORVRET_SUCCESS);
  orvwire::Reader rd(buf.data() + 8, (size_t)n - 8);
  orvwire::Record rec(orvwire::decodeRecord(rd));
  ASSERT_TRUE(rec);
  char model[64] = "";
  orvObj_getFieldText(rec.get(), "model", model, sizeof(model));
  EXPECT_STREQ(model, "written by the holder");
  close(fd);
}

TEST_F(LockTest, MalformedDataModelRequestsEndTheConnectionOnly)
{
  ASSERT_EQ(orvLck_acquireLockTraced("other"), ORVRET_SUCCESS);
  const std::string bad[] = {
      std::string("\x02\0\0\0\x68\x10", 6),  // a lock request cut short
      std::string("\x63\0\0\0", 4),          // no such request
      std::string(70000, 'x'),               // oversized
  };
  for (const std::string &b : bad) {
    int fd = rawMdmClient(bed, "rawbad");
    ASSERT_GE(fd, 0);
    int sz = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
    ASSERT_EQ(send(fd, b.data(), b.size(), 0), (ssize_t)b.size());
    char c;
    struct timeval tv = {3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ssize_t n = recv(fd, &c, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << b.size();
    close(fd);
  }
  EXPECT_TRUE(bed.waitForPivdLog("rawbad (pid " + std::to_string(getpid()) + ") sent a malformed data-model request"))
      << bed.pivdLog();
  // The lock holder, and everybody else, carry on.
  void *o = nullptr;
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  EXPECT_EQ(orvObj_get(MDMOID_FACTORY, &s, 0, &o), ORVRET_SUCCESS);
  orvObj_free(&o);
  EXPECT_EQ(orvLck_releaseLockTraced("other"), ORVRET_SUCCESS);
}

TEST_F(LockTest, ObjectCallsWithoutTheLockAreRefused)
{
  void *o = nullptr;
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  EXPECT_EQ(orvObj_get(MDMOID_FACTORY, &s, 0, &o), ORVRET_LOCK_REQUIRED);
  EXPECT_EQ(orvObj_getNext(MDMOID_LAN_DEV, &s, &o), ORVRET_LOCK_REQUIRED);
  EXPECT_EQ(orvObj_addInstance(MDMOID_LAN_DEV, &s), ORVRET_LOCK_REQUIRED);
  EXPECT_EQ(o, nullptr);
  // pivd refuses it too, whatever a client library believes.
  int fd = rawMdmClient(bed, "rawclient");
  ASSERT_GE(fd, 0);
  UINT32 reply[3];
  orvwire::Writer w;
  w.clear();
  w.u32(orvwire::MDM_GET);
  w.u16(MDMOID_FACTORY);
  w.stack(&s);
  w.u32(0);
  send(fd, w.data().data(), w.data().size(), 0);
  ASSERT_EQ(recv(fd, reply, sizeof(reply), 0), 8);
  EXPECT_EQ(reply[1], (UINT32)ORVRET_LOCK_REQUIRED);
  EXPECT_TRUE(bed.waitForPivdLog("rawclient (pid " + std::to_string(getpid()) +
                                 ") called get without the data-model lock"));
  close(fd);
}

// The lock and a get in one request: exclusion as with the plain lock, a waiter that times
// out, a dead holder's lock given on.
class LockGetTest : public BedTest {};

std::string modelOf(const void *o)
{
  char buf[64] = "";
  orvObj_getFieldText(o, "model", buf, sizeof(buf));
  return buf;
}

// Threads taking the lock, half of them with a get: never two inside at once, and each sees
// the value the one before it left.
TEST_F(LockGetTest, ExclusiveWithThePlainLock)
{
  ASSERT_EQ(orvLck_acquireLockTraced("setup"), ORVRET_SUCCESS);
  ASSERT_EQ(setModel("0"), ORVRET_SUCCESS);
  orvLck_releaseLockTraced("setup");
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0}, failures{0};
  std::vector<std::thread> ts;
  const int threads = 4, rounds = 150;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < rounds; i++) {
        InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
        void *o = nullptr;
        OrvRet got = ORVRET_SUCCESS;
        OrvRet r = (t & 1) ? orvLck_acquireLockAndGetTraced("withGet", 0xFFFFFFFF, MDMOID_FACTORY, &s, 0, &o, &got)
                           : orvLck_acquireLockTraced("plain");
        if (r != ORVRET_SUCCESS || got != ORVRET_SUCCESS) {
          failures++;
          continue;
        }
        if (inside.fetch_add(1) != 0)
          overlaps++;
        if (o == nullptr && orvObj_get(MDMOID_FACTORY, &s, 0, &o) != ORVRET_SUCCESS)
          failures++;
        int seen = o ? atoi(modelOf(o).c_str()) : -1;
        orvObj_free(&o);
        if (setModel(std::to_string(seen + 1).c_str()) != ORVRET_SUCCESS)
          failures++;
        inside--;
        orvLck_releaseLockTraced((t & 1) ? "withGet" : "plain");
      }
      orvMdm_cleanup();
    });
  }
  for (auto &t : ts)
    t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  // No increment lost: each holder read what the last one wrote.
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  void *o = nullptr;
  OrvRet got;
  ASSERT_EQ(orvLck_acquireLockAndGetTraced("check", 5000, MDMOID_FACTORY, &s, 0, &o, &got), ORVRET_SUCCESS);
  EXPECT_EQ(got, ORVRET_SUCCESS);
  EXPECT_EQ(modelOf(o), std::to_string(threads * rounds));
  orvObj_free(&o);
  EXPECT_TRUE(orvLck_isHeldByMe());
  orvLck_releaseLockTraced("check");
}

// A waiter that times out gets no object and holds nothing; its get is forgotten, so its
// connection goes on as before. A dead holder's lock goes to the waiter with its object.
TEST_F(LockGetTest, TimeOutAndDeadHolder)
{
  auto peer = bed.run("orv_testpeer", {"holdlock", "60000"});
  ASSERT_TRUE(peer && peer->waitForOutput("holding")) << (peer ? peer->err() : "");
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  void *o = nullptr;
  OrvRet got = ORVRET_SUCCESS;
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvLck_acquireLockAndGetTraced("mine", 200, MDMOID_FACTORY, &s, 0, &o, &got), ORVRET_TIMED_OUT);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("lock not granted to mine within 200 ms: held by orv_testpeer:holdLock"), std::string::npos)
      << err;
  EXPECT_EQ(o, nullptr);
  EXPECT_FALSE(orvLck_isHeldByMe());
  peer->kill(SIGKILL);
  EXPECT_EQ(orvLck_acquireLockAndGetTraced("mine", 10000, MDMOID_FACTORY, &s, 0, &o, &got), ORVRET_SUCCESS);
  EXPECT_EQ(got, ORVRET_SUCCESS);
  EXPECT_NE(o, nullptr);
  orvObj_free(&o);
  // The connection answers in step: the next call gets its own answer.
  void *again = nullptr;
  EXPECT_EQ(orvObj_get(MDMOID_FACTORY, &s, 0, &again), ORVRET_SUCCESS);
  orvObj_free(&again);
  // A get that fails leaves the lock held, to be released as usual.
  InstanceIdStack bad = EMPTY_INSTANCE_ID_STACK;
  bad.currentDepth = 1;
  bad.instance[0] = 99;
  EXPECT_EQ(orvLck_releaseLockTraced("mine"), ORVRET_SUCCESS);
  EXPECT_EQ(orvLck_acquireLockAndGetTraced("mine", 1000, MDMOID_LAN_DEV, &bad, 0, &o, &got), ORVRET_SUCCESS);
  EXPECT_EQ(got, ORVRET_OBJECT_NOT_FOUND);
  EXPECT_EQ(o, nullptr);
  EXPECT_TRUE(orvLck_isHeldByMe());
  EXPECT_EQ(orvLck_releaseLockTraced("mine"), ORVRET_SUCCESS);
  EXPECT_EQ(bed.pivdLog().find("without the data-model lock"), std::string::npos) << bed.pivdLog();
}

}  // namespace
