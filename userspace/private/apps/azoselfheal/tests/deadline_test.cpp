// The two deadlines, with short time-outs in the record: silence becomes an event.
#include "selfheal_bed.h"

#include "orv_clock.h"

#include <gtest/gtest.h>
#include <time.h>

using namespace orvtest;
using namespace selfheal;

namespace {

// The number logged after text, or -1.
long numberAfter(const std::string &log, const std::string &text, size_t from = 0)
{
  // atol stops at the first character that is no digit, so the rest of the log does no harm.
  // Missing text gives -1, which fails the callers' checks for a positive number.
  size_t at = log.find(text, from);
  return at == std::string::npos ? -1 : atol(log.c_str() + at + text.size());
}

double monotonicNow() { return orvClock_monoNs() / 1e9; }

// Boot arms the link-up deadline and no other event follows, so the loop itself must produce the
// link-down. The time-out goes into the record before the daemon starts.
TEST(SelfHealDeadline, NoWanLinkInTimeCountsAsALinkLoss)
{
  SelfHealBed s;
  ASSERT_TRUE(s.startPivd());
  s.setRecord("wanLinkUpTimeout", 1);
  ASSERT_TRUE(s.startDaemon()) << s.log();
  ASSERT_TRUE(s.event(ORV_MSG_SYSTEM_BOOT));
  long limit = numberAfter(s.log(), "setting wan link up timeout to: ");
  ASSERT_GT(limit, 0) << s.log();
  ASSERT_TRUE(s.waitForLog("disconnected, new state 3", 8000)) << s.log();
  std::string log = s.log();
  std::string expired = "WAN Link up timeout. limit: " + std::to_string(limit) + ", currentTime: ";
  // Strictly greater, because a deadline fires only once it is below the current time: a limit of
  // 100 fires at 101 at the earliest.
  EXPECT_GT(numberAfter(log, expired), limit) << log;
  size_t at = log.find(expired);
  // Searched from the expiry line on, so that only a link-down processed after it counts.
  EXPECT_NE(log.find("msg type: ORV_MSG_WAN_LINK_DOWN (0x10000253)", at), std::string::npos) << log;
  ASSERT_TRUE(s.settle());
  EXPECT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_DISCONNECTED);
  EXPECT_EQ(s.hijack("kind1"), 1u);
  EXPECT_EQ(countOf(s.log(), "WAN Link up timeout."), 1u) << "disarmed once it fired";
}

// Link-up has no row in the dispatch table, so the move from nothing to connecting runs the
// connecting transition, which arms the session deadline. The status stays at Connecting, so the
// later authentication failure meets its not-connected condition and fails the session.
TEST(SelfHealDeadline, ConnectionStuckConnectingCountsAsAnAuthenticationFailure)
{
  SelfHealBed s;
  ASSERT_TRUE(s.startPivd());
  s.setRecord("sessionUpTimeout", 1);
  s.setStatus(MDMOID_WAN_PPP_CONN, pppConn(), "Connecting");
  ASSERT_TRUE(s.startDaemon()) << s.log();
  ASSERT_TRUE(s.event(ORV_MSG_WAN_LINK_UP));
  EXPECT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_STARTING);
  long limit = numberAfter(s.log(), "setting session timeout to: ");
  ASSERT_GT(limit, 0) << s.log();
  ASSERT_TRUE(s.waitForLog("session fail, new state 4", 8000)) << s.log();
  std::string log = s.log();
  std::string expired = "Session up timeout. limit: " + std::to_string(limit) + ", currentTime: ";
  EXPECT_GT(numberAfter(log, expired), limit) << log;
  EXPECT_NE(log.find("msg type: ORV_MSG_WAN_CONNECTION_AUTH_FAIL (0x20002909)", log.find(expired)), std::string::npos)
      << log;
  ASSERT_TRUE(s.settle());
  EXPECT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_SESSION_FAILED);
  EXPECT_EQ(s.hijack("kind1"), 1u);
  EXPECT_EQ(s.hijack("kind8"), 1u);
}

TEST(SelfHealDeadline, BothExpiringInOnePassProcessOnlyTheAuthenticationFailure)
{
  SelfHealBed s;
  ASSERT_TRUE(s.startPivd());
  s.setRecord("sessionUpTimeout", 2);
  s.setRecord("wanLinkUpTimeout", 2);
  s.setStatus(MDMOID_WAN_PPP_CONN, pppConn(), "Connecting");
  ASSERT_TRUE(s.startDaemon()) << s.log();
  // Arm both within one second of the daemon's clock (the same monotonic clock): connecting
  // arms the session deadline, training then arms the link-up deadline again.
  double now = monotonicNow();
  double frac = now - (double)(long)now;
  // Waits until 0.05 s into the next second: at 12.30 the sleep is 750 ms and ends at 13.05,
  // leaving most of a second for both events.
  if (frac > 0.05)
    sleepMs((int)((1.05 - frac) * 1000));
  ASSERT_TRUE(s.event(ORV_MSG_WAN_LINK_UP));
  ASSERT_TRUE(s.event(ORV_MSG_AZO_WAN_TRAINING));
  std::string log = s.log();
  long session = numberAfter(log, "setting session timeout to: ");
  // Read from the training transition's line on, so that an earlier arming of the link-up deadline
  // is not taken for this one.
  long link = numberAfter(log, "setting wan link up timeout to: ", log.find("starting, current state"));
  ASSERT_GT(session, 0) << log;
  ASSERT_EQ(link, session) << "both deadlines must fall in the same second\n" << log;

  ASSERT_TRUE(s.waitForLog("session fail, new state 4", 8000)) << s.log();
  // Give a link-down that was not dropped time to show.
  sleepMs(2500);
  ASSERT_TRUE(s.settle());
  log = s.log();
  size_t linkAt = log.find("WAN Link up timeout. limit: " + std::to_string(link));
  size_t sessionAt = log.find("Session up timeout. limit: " + std::to_string(session));
  ASSERT_NE(linkAt, std::string::npos) << log;
  ASSERT_NE(sessionAt, std::string::npos) << log;
  // The link deadline is checked and logged first, though its event is then dropped in favour of
  // the session's.
  EXPECT_LT(linkAt, sessionAt) << log;
  EXPECT_EQ(log.find("msg type: ORV_MSG_WAN_LINK_DOWN"), std::string::npos) << log;
  EXPECT_EQ(countOf(log, "msg type: ORV_MSG_WAN_CONNECTION_AUTH_FAIL"), 1u) << log;
  EXPECT_EQ(countOf(log, "disconnected, "), 0u) << log;
  EXPECT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_SESSION_FAILED);
}

}  // namespace
