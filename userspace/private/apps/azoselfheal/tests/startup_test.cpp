// Start-up: the events registered, the first connection decided and saved, the launch
// table entry, and the log level changed over the bus.
#include "selfheal_bed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

using namespace orvtest;
using namespace selfheal;

namespace {

TEST(SelfHealStartUp, JoinsTheFrameworkAndRegistersTheSevenEventsInOrder)
{
  SelfHealBed s;
  ASSERT_TRUE(s.startPivd());
  ASSERT_TRUE(s.startDaemon()) << s.log();
  std::string log = s.log();
  const char *lines[] = {
      "azoselfheal:debug:main:",
      "orvMsg_init: 0",
      "orvMdm_init: 0",
      "registering for event: ORV_MSG_WAN_LINK_UP (0x10000252)",
      "registering for event: ORV_MSG_WAN_LINK_DOWN (0x10000253)",
      "registering for event: ORV_MSG_AZO_WAN_TRAINING (0x20002802)",
      "registering for event: ORV_MSG_WAN_CONNECTION_UP (0x10000254)",
      "registering for event: ORV_MSG_WAN_CONNECTION_DOWN (0x10000255)",
      "registering for event: ORV_MSG_SYSTEM_BOOT (0x10000250)",
      "registering for event: ORV_MSG_WAN_CONNECTION_AUTH_FAIL (0x20002909)",
      "registerForEvents: 0",
      "azoselfheal:notice:setFirstConnection:",
      "firstConnection: 0, upgradePerformed: 0",
  };
  size_t at = 0;
  for (const char *l : lines) {
    size_t next = log.find(l, at);
    ASSERT_NE(next, std::string::npos) << "missing or out of order: " << l << "\n" << log;
    at = next;
  }
  EXPECT_EQ(countOf(log, "azoselfheal:notice:registerForEvents:"), 7u) << log;
  EXPECT_EQ(countOf(log, ":error:"), 0u) << log;
  // Every one of them reaches it through pivd.
  for (const NamedEvent &e : kEvents) {
    size_t m = s.mark();
    ASSERT_TRUE(s.event(e.type));
    EXPECT_NE(s.since(m).find(std::string("msg type: ") + e.name), std::string::npos) << e.name;
  }
}

struct FirstBootCase {
  const char *name;
  UINT32 firstConnection;  // in the record before start
  bool upgradePerformed;
  UINT32 want;
  bool saved;  // decided now, so saved to flash
};

void PrintTo(const FirstBootCase &c, std::ostream *os) { *os << c.name; }

class SelfHealFirstBoot : public ::testing::TestWithParam<FirstBootCase> {};

TEST_P(SelfHealFirstBoot, DecidesOnceSavesAndSwitchesTheRedirectionAtBoot)
{
  const FirstBootCase &c = GetParam();
  SelfHealBed s;
  ASSERT_TRUE(s.startPivd());
  s.setRecord("firstConnection", c.firstConnection);
  ASSERT_EQ(s.bed.setField(MDMOID_QUD, iid(), "upgradePerformed", c.upgradePerformed ? "1" : "0"), ORVRET_SUCCESS);
  ASSERT_TRUE(s.startDaemon()) << s.log();
  std::string log = s.log();
  EXPECT_NE(log.find("firstConnection: " + std::to_string(c.firstConnection) +
                     ", upgradePerformed: " + (c.upgradePerformed ? "1" : "0")),
            std::string::npos)
      << log;
  EXPECT_EQ(countOf(log, "setting firstConnection to: " + std::to_string(c.want)), c.saved ? 1u : 0u) << log;
  EXPECT_EQ(countOf(log, "setting firstConnection to"), c.saved ? 1u : 0u) << log;
  EXPECT_EQ(s.record("firstConnection"), c.want);
  struct stat st;
  EXPECT_EQ(stat(s.bed.path(ORV_FLASH_FILE).c_str(), &st) == 0, c.saved) << "flash file after start-up";

  // At boot kind 1 goes on, and kind 8 with it while the first connection is ahead.
  size_t m = s.mark();
  ASSERT_TRUE(s.event(ORV_MSG_SYSTEM_BOOT));
  EXPECT_EQ(s.hijack("kind1"), 1u);
  EXPECT_EQ(s.hijack("kind8"), c.want == SELFHEAL_FIRST_CONNECTION_ENABLED ? 1u : 0u);
  EXPECT_EQ(s.hijack("kind2"), 0u);
  EXPECT_NE(s.since(m).find("booting, current state 0"), std::string::npos) << s.since(m);
  EXPECT_NE(s.since(m).find("booting, new state 0"), std::string::npos) << s.since(m);

  // What was decided is read back from flash by a restarted pivd.
  s.stopDaemon();
  ASSERT_TRUE(s.bed.restart());
  EXPECT_EQ(s.record("firstConnection"), c.saved ? c.want : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfHealFirstBoot,
    ::testing::Values(FirstBootCase{"FactoryReset", 0, false, SELFHEAL_FIRST_CONNECTION_ENABLED, true},
                      FirstBootCase{"AfterUpgrade", 0, true, SELFHEAL_FIRST_CONNECTION_DISABLED, true},
                      FirstBootCase{"AlreadyEnabled", 1, true, SELFHEAL_FIRST_CONNECTION_ENABLED, false},
                      FirstBootCase{"AlreadyDisabled", 2, false, SELFHEAL_FIRST_CONNECTION_DISABLED, false}),
    [](const ::testing::TestParamInfo<FirstBootCase> &i) { return std::string(i.param.name); });

TEST(SelfHealStartUp, LaunchTableStartsItAtBoot)
{
  std::string launch = readFile(sourcePath("etc/launch.conf"));
  std::string ours;  // the daemon's own line: the other daemons are not under test here
  std::istringstream in(launch);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;)
      w.push_back(x);
    if (w == std::vector<std::string>{"14", "azoselfheal", "boot", "azoselfheal", "-m", "0"})
      ours = line + "\n";
  }
  ASSERT_FALSE(ours.empty()) << launch;

  SelfHealBed s("", ours);
  ASSERT_TRUE(s.startPivd()) << s.bed.pivdLog();
  // Started by pivd itself: its start-up settles the first connection.
  EXPECT_TRUE(eventually([&] { return s.record("firstConnection") == SELFHEAL_FIRST_CONNECTION_ENABLED; }, 10000))
      << s.bed.pivdLog();
  s.wan = s.bed.entity(EID_OVK);
  ASSERT_TRUE(s.wan);
  EXPECT_EQ(s.wan->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, EID_AZOSELFHEAL), ORVRET_SUCCESS);
  ASSERT_TRUE(s.settle(LOG_LEVEL_ERR)) << s.bed.pivdLog();
  ASSERT_TRUE(s.event(ORV_MSG_SYSTEM_BOOT));
  EXPECT_EQ(s.hijack("kind1"), 1u);
  EXPECT_EQ(s.hijack("kind8"), 1u);
}

TEST(SelfHealStartUp, LogLevelRequestIsAppliedAndAnswered)
{
  SelfHealBed s;
  ASSERT_TRUE(s.startPivd());
  // Without -v it starts at error level: the start-up says nothing.
  ASSERT_TRUE(s.startDaemon({"-m", "0"}, LOG_LEVEL_ERR)) << s.log();
  EXPECT_EQ(s.log(), "");

  struct Step {
    UINT32 level;
    OrvMsgType event;
    const char *shown;   // a line the level shows ("" none)
    const char *hidden;  // a line it hides (nullptr: none)
    UINT32 state;        // the record after the event: it was handled either way
  } steps[] = {
      {LOG_LEVEL_ERR, ORV_MSG_WAN_LINK_DOWN, "", "disconnected, current state", SELFHEAL_STATE_DISCONNECTED},
      {LOG_LEVEL_NOTICE, ORV_MSG_WAN_CONNECTION_AUTH_FAIL, "session fail, current state 3",
       "msg type:", SELFHEAL_STATE_SESSION_FAILED},
      {LOG_LEVEL_DEBUG, ORV_MSG_WAN_LINK_DOWN, "msg type: ORV_MSG_WAN_LINK_DOWN (0x10000253)", nullptr,
       SELFHEAL_STATE_DISCONNECTED},
      {LOG_LEVEL_ERR, ORV_MSG_WAN_CONNECTION_AUTH_FAIL, "", "session fail", SELFHEAL_STATE_SESSION_FAILED},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.level);
    // The request is answered with 0.
    ASSERT_EQ(s.wan->request(EID_AZOSELFHEAL, ORV_MSG_SET_LOG_LEVEL, st.level), ORVRET_SUCCESS);
    size_t m = s.mark();
    ASSERT_EQ(s.wan->sendEvent(st.event), ORVRET_SUCCESS);
    ASSERT_TRUE(s.settle(st.level));
    std::string out = s.since(m);
    if (*st.shown) {
      EXPECT_NE(out.find(st.shown), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
    }
    if (st.hidden) {
      EXPECT_EQ(out.find(st.hidden), std::string::npos) << out;
    }
    EXPECT_EQ(s.record("currentState"), st.state);
  }
}

}  // namespace
