// What the daemon does when the framework says no: a lock held elsewhere, an object missing,
// a registration refused, an entity refused.
#include "selfheal_bed.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace orvtest;
using namespace selfheal;

namespace {

// The holder thread takes the lock before the event goes out and keeps it until the daemon has
// reported its failed wait. The test then checks that the dropped event changed neither the record
// nor the redirection, that the deadline armed earlier still fires, and that the next event is
// handled normally.
TEST(SelfHealFailure, LockHeldLongerThanTheWaitSkipsTheEventAndLeavesTheDeadlines)
{
  SelfHealBed s;
  ASSERT_TRUE(s.startPivd());
  // Set before the daemon arms the deadline, because the limit is read at that moment. Seven
  // seconds outlasts the 5000 ms lock wait, so about two seconds are still left when the event is
  // given up.
  s.setRecord("wanLinkUpTimeout", 7);
  ASSERT_TRUE(s.startDaemon()) << s.log();
  // Starting: the link-up deadline runs.
  ASSERT_TRUE(s.event(ORV_MSG_AZO_WAN_TRAINING));
  ASSERT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_STARTING);

  // Both flags cross between the test thread and the holder thread, so they must be atomic.
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    if (orvLck_acquireLockTraced("holdLock") == ORVRET_SUCCESS) {
      held = true;
      while (!release)
        sleepMs(10);
      orvLck_releaseLockTraced("holdLock");
    }
    orvMdm_cleanup();
  });
  // The event must not be sent before the lock is really held, or the daemon could handle it at
  // once.
  ASSERT_TRUE(eventually([&] { return held.load(); }, 5000));
  size_t m = s.mark();
  // Handled, it would disconnect and disarm the deadline.
  ASSERT_EQ(s.wan->sendEvent(ORV_MSG_WAN_LINK_DOWN), ORVRET_SUCCESS);
  // The result is kept and asserted only after the join: an assertion returning here would destroy
  // a joinable std::thread, which terminates the whole test program. The 9000 ms leave room beyond
  // the daemon's own 5000 ms wait.
  bool skipped = s.waitForLog("orvLck_acquireLockWithTimeout failed: 9809", 9000);
  release = true;
  holder.join();
  ASSERT_TRUE(skipped) << s.since(m);
  std::string out = s.since(m);
  EXPECT_NE(out.find("lock not granted to processMessage within 5000 ms: held by"), std::string::npos) << out;
  EXPECT_NE(out.find("holdLock"), std::string::npos) << out;
  EXPECT_NE(out.find("azoselfheal:error:processMessage:"), std::string::npos) << out;
  EXPECT_NE(out.find("processMessage failed: 9809"), std::string::npos) << out;
  // A handled event logs this text at debug level, so its absence shows that the event was given
  // up before that point.
  EXPECT_EQ(out.find("msg type:"), std::string::npos) << out;
  EXPECT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_STARTING);
  EXPECT_EQ(s.hijack("kind1"), 0u);

  // The deadline was left armed, and fires.
  ASSERT_TRUE(s.waitForLog("WAN Link up timeout. limit: ", 8000)) << s.since(m);
  ASSERT_TRUE(s.waitForLog("disconnected, new state 3", 3000)) << s.since(m);
  // The transition logs its new state before processMessage stores the record, so the log line
  // alone is too early to read the field. Settling waits until the daemon's loop answers again.
  ASSERT_TRUE(s.settle());
  EXPECT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_DISCONNECTED);
  EXPECT_EQ(s.hijack("kind1"), 1u);
  // And it goes on with the next event.
  ASSERT_TRUE(s.event(ORV_MSG_WAN_CONNECTION_AUTH_FAIL));
  EXPECT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_SESSION_FAILED);
}

// Without the status object, both events must end in error 9840 before any transition starts, and
// the daemon must survive to take the next one.
TEST(SelfHealFailure, WanStatusObjectMissingAbortsTheEvent)
{
  SelfHealBed s(defaultsWithout("\"AzoWanStatusObject\""));
  ASSERT_TRUE(s.startPivd()) << s.bed.pivdLog();
  // Confirms the premise: if the line filter had matched nothing, the object would still exist.
  ASSERT_TRUE(s.bed.instances(MDMOID_AZO_WAN_STATUS).empty());
  ASSERT_TRUE(s.startDaemon()) << s.log();
  // Handled normally, either event would switch the redirection on, which is what gives the zero
  // checks after the loop their meaning.
  for (OrvMsgType t : {ORV_MSG_SYSTEM_BOOT, ORV_MSG_WAN_LINK_DOWN}) {
    size_t m = s.mark();
    ASSERT_TRUE(s.event(t));
    std::string out = s.since(m);
    EXPECT_NE(out.find("orvObj_get failed: 9840"), std::string::npos) << out;
    EXPECT_NE(out.find("processMessage failed: 9840"), std::string::npos) << out;
    EXPECT_EQ(out.find("detecting connection type"), std::string::npos) << out;
    // Each transition function begins by logging its name followed by this text, so finding none
    // means that none was entered.
    EXPECT_EQ(out.find(", current state"), std::string::npos) << out;
  }
  EXPECT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_NONE);
  EXPECT_EQ(s.hijack("kind1"), 0u);
  EXPECT_EQ(s.hijack("kind8"), 0u);
  EXPECT_TRUE(s.daemon->running());
}

class SelfHealRefusedRegistration : public ::testing::TestWithParam<int> {};

TEST_P(SelfHealRefusedRegistration, UnregistersWhatItRegisteredAndIdles)
{
  const int refused = GetParam();  // index in the registration order
  const NamedEvent &r = kEvents[refused];
  SelfHealBed s;
  char setting[64];
  snprintf(setting, sizeof(setting), "PIVD_REFUSE_INTEREST=0x%08x", (unsigned)r.type);
  s.bed.setPivdEnv({setting});
  ASSERT_TRUE(s.startPivd()) << s.bed.pivdLog();
  s.daemon = s.bed.run("azoselfheal", {"-m", "0", "-v", "2"});
  ASSERT_TRUE(s.daemon);

  char text[160];
  snprintf(text, sizeof(text), "orvMsg_sendAndGetReply for message %s (0x%08x) failed: 9001", r.name,
           (unsigned)r.type);
  ASSERT_TRUE(s.waitForLog(text)) << s.log();
  EXPECT_TRUE(s.waitForLog("registerForEvents failed: 9001")) << s.log();
  EXPECT_NE(s.log().find("azoselfheal:error:main:"), std::string::npos) << s.log();
  // It leaves the bus once its clean-up is done.
  ASSERT_TRUE(s.bed.waitForPivdLog("(entity 14, pid " + std::to_string(s.daemon->pid()) + ") left the bus"))
      << s.bed.pivdLog();

  // As pivd saw it: the registrations up to the refused one, then the withdrawal of those accepted.
  std::vector<std::string> seen;
  std::string plog = s.bed.pivdLog();
  for (size_t p = 0; (p = plog.find("entity 14 ", p)) != std::string::npos; p++) {
    size_t e = plog.find('\n', p);
    seen.push_back(plog.substr(p, e - p));
  }
  std::vector<std::string> want;
  char line[128];
  for (int i = 0; i < refused; i++) {
    snprintf(line, sizeof(line), "entity 14 registered for event 0x%x", (unsigned)kEvents[i].type);
    want.push_back(line);
  }
  for (int i = 0; i < refused; i++) {
    snprintf(line, sizeof(line), "entity 14 unregistered for event 0x%x", (unsigned)kEvents[i].type);
    want.push_back(line);
  }
  std::vector<std::string> seenWithoutRefusal;
  for (auto &l : seen)
    if (l.find("refused") == std::string::npos)
      seenWithoutRefusal.push_back(l);
  EXPECT_EQ(seenWithoutRefusal, want) << plog;
  snprintf(line, sizeof(line), "registration of entity 14 for event 0x%x refused", (unsigned)r.type);
  EXPECT_NE(plog.find(line), std::string::npos) << plog;
  std::string log = s.log();
  EXPECT_EQ(countOf(log, "azoselfheal:debug:unregisterEvents:"), (size_t)refused) << log;

  // Idle: no second start-up, no spinning, still there, saying nothing.
  long before = cpuTicks(s.daemon->pid());
  sleepMs(2500);
  long after = cpuTicks(s.daemon->pid());
  EXPECT_TRUE(s.daemon->running());
  ASSERT_GE(before, 0);
  EXPECT_LT(after - before, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in 2.5 s of idling";
  EXPECT_EQ(s.log(), log) << "the idle loop says nothing";
  EXPECT_EQ(countOf(s.bed.pivdLog(), "joined the bus"), 1u) << "start-up is not retried";
}

// The indexes cover the first event (nothing to undo), one in the middle, and the last (six to
// undo). Adding 8 skips the "ORV_MSG_" prefix, so index 0 gives the test name WAN_LINK_UP.
INSTANTIATE_TEST_SUITE_P(Order, SelfHealRefusedRegistration, ::testing::Values(0, 2, 6),
                         [](const ::testing::TestParamInfo<int> &i) { return kEvents[i.param].name + 8; });

TEST(SelfHealFailure, EntityRefusedByPivdLeavesItIdle)
{
  SelfHealBed s;
  ASSERT_TRUE(s.startPivd());
  // Someone else is on the bus as entity 14 already.
  auto other = s.bed.entity(EID_AZOSELFHEAL);
  ASSERT_TRUE(other);
  s.daemon = s.bed.run("azoselfheal", {"-v", "2"});
  ASSERT_TRUE(s.daemon);
  ASSERT_TRUE(s.waitForLog("orvMsg_init failed: ")) << s.log();
  EXPECT_NE(s.log().find("azoselfheal:error:main:"), std::string::npos) << s.log();
  // Joining the bus comes before registering, so a refused entity must not have tried a single
  // registration.
  EXPECT_EQ(s.log().find("registering for event"), std::string::npos) << s.log();
  long before = cpuTicks(s.daemon->pid());
  sleepMs(2500);
  long after = cpuTicks(s.daemon->pid());
  EXPECT_TRUE(s.daemon->running());
  ASSERT_GE(before, 0);
  EXPECT_LT(after - before, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in 2.5 s of idling";
  // The data model was never touched.
  EXPECT_EQ(s.record("firstConnection"), 0u);
}

// pivd gone: the daemon ends instead of failing every receive for ever, so that a restarted
// pivd's own copy is the only one.
TEST(SelfHealFailure, BusGoneEndsTheDaemon)
{
  SelfHealBed s;
  ASSERT_TRUE(s.startPivd());
  ASSERT_TRUE(s.startDaemon()) << s.log();
  s.bed.crash();
  EXPECT_EQ(s.daemon->wait(5000), 1) << s.log();
  // Exactly one failure shows that the loop stops at the first one instead of receiving again.
  EXPECT_EQ(countOf(s.log(), "orvMsg_receive failed: 9810"), 1u) << s.log();
}

}  // namespace
