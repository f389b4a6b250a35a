// The lock and a get in one request: exclusion as with the plain lock, a waiter that times
// out, a dead holder's lock given on (the get read only once the lock is granted: lock_test).
#include "orv_lockget.h"
#include "orv_wire.h"
#include "testbed.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace orvtest;

namespace {

class LockGetTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(bed.start()) << bed.pivdLog(); }
  TestBed bed;
};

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
