// Events against the detected connection: the dispatch table, the transitions, and the
// detection itself (which kind of WAN, how far it got).
#include "selfheal_bed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace orvtest;
using namespace selfheal;

namespace {

// Not among the events the daemon names, so its log line must say UNKNOWN, and with no dispatch
// row for it only the detection can pick a transition.
constexpr OrvMsgType kOtherType = 0x20005555;

// Mirrors the daemon's own lookup from the test's list, down to the UNKNOWN fallback, so that the
// expected log line can be built for kOtherType too.
const char *nameOf(OrvMsgType t)
{
  for (const NamedEvent &e : kEvents)
    if (e.type == t)
      return e.name;
  return "UNKNOWN";
}

struct DispatchCase {
  const char *name;
  OrvMsgType event;
  const char *eth0;        // status of the IP connection on eth0 (nullptr: as the defaults have it)
  const char *ppp0;        // status of the PPP connection on ppp0
  const char *dsl;         // status of the DSL line
  UINT32 state0;           // the record's currentState before; previousState is 2
  bool reset0;             // userRequestedReset before
  const char *transition;  // whose lines are logged (nullptr: none)
  UINT32 state;            // the record after
  bool reset;
  UINT32 previous;
  UINT32 type;
  UINT32 kind1, kind8;  // redirection after (before: kind 1 on, kind 8 off)
  const char *alsoLogged;
};

// Worked example, LinkDownDisconnects: ppp0 is Connecting, so the detection gives state 1 but
// leaves the type at 0, which is set only by a connected WAN or a trained DSL line. State 1 is not
// connected, the link-down row matches, and the record goes from state 2 to 3 with the reset
// cleared. The two boot cases differ in previousState: it drops from 2 to 0 without a user reset
// and stays 2 with one, while currentState is left as it was.
const DispatchCase kDispatchCases[] = {
    // name, event, eth0, ppp0, dsl, state0, reset0, transition, state, reset, previous, type, kind1, kind8, also
    {"BootAlwaysBoots", ORV_MSG_SYSTEM_BOOT, nullptr, nullptr, nullptr, 3, false, "booting", 3, false, 0, 0, 1, 1,
     "setting wan link up timeout to: "},
    {"BootKeepsPreviousStateOnUserReset", ORV_MSG_SYSTEM_BOOT, "Connected", nullptr, nullptr, 1, true, "booting", 1,
     true, 2, 2, 1, 1, "Changing last known connection type from 0 to 2"},
    {"LinkDownDisconnects", ORV_MSG_WAN_LINK_DOWN, nullptr, "Connecting", nullptr, 2, true, "disconnected", 3, false,
     2, 0, 1, 1, nullptr},
    {"LinkDownWhileConnectedFollowsTheDetection", ORV_MSG_WAN_LINK_DOWN, "Connected", nullptr, nullptr, 3, true,
     "connected", 1, false, 2, 2, 0, 0, "WANoE connection detected on port: eth0"},
    {"TrainingStarts", ORV_MSG_AZO_WAN_TRAINING, nullptr, nullptr, "Up", 3, true, "starting", 2, true, 2, 1, 1, 0,
     "setting wan link up timeout to: "},
    {"TrainingWhileConnectedFollowsTheDetection", ORV_MSG_AZO_WAN_TRAINING, nullptr, "Connected", nullptr, 3, true,
     "connected", 1, false, 2, 1, 0, 0, "ADSL connection detected on port: ppp0"},
    {"ConnectionDownWhileConnectingFailsTheSession", ORV_MSG_WAN_CONNECTION_DOWN, nullptr, "Connecting", nullptr, 2,
     true, "session fail", 4, false, 2, 0, 1, 1, nullptr},
    {"ConnectionDownWithNothingDetectedChangesNothing", ORV_MSG_WAN_CONNECTION_DOWN, nullptr, nullptr, nullptr, 1,
     true, nullptr, 1, true, 2, 0, 1, 0, nullptr},
    {"ConnectionDownWhileConnectedFollowsTheDetection", ORV_MSG_WAN_CONNECTION_DOWN, "Connected", nullptr, nullptr, 3,
     true, "connected", 1, false, 2, 2, 0, 0, nullptr},
    {"AuthFailFailsTheSession", ORV_MSG_WAN_CONNECTION_AUTH_FAIL, nullptr, nullptr, nullptr, 2, true, "session fail",
     4, false, 2, 0, 1, 1, nullptr},
    {"AuthFailWhileConnectedFollowsTheDetection", ORV_MSG_WAN_CONNECTION_AUTH_FAIL, nullptr, "Connected", nullptr, 4,
     true, "connected", 1, false, 2, 1, 0, 0, nullptr},
    {"LinkUpFollowsTheDetectionToConnecting", ORV_MSG_WAN_LINK_UP, nullptr, "Connecting", nullptr, 3, true,
     "connecting", 2, true, 2, 0, 1, 0, "setting session timeout to: "},
    {"LinkUpWithNothingDetectedChangesNothing", ORV_MSG_WAN_LINK_UP, nullptr, nullptr, nullptr, 3, true, nullptr, 3,
     true, 2, 0, 1, 0, nullptr},
    {"ConnectionUpFollowsTheDetectionToConnected", ORV_MSG_WAN_CONNECTION_UP, nullptr, "Connected", nullptr, 2, true,
     "connected", 1, false, 2, 1, 0, 0, nullptr},
    {"OtherMessageFollowsTheDetection", kOtherType, "Connected", nullptr, nullptr, 3, true, "connected", 1, false, 2,
     2, 0, 0, "msg type: UNKNOWN (0x20005555)"},
};

// googletest finds this overload by argument type and prints the case name in its messages instead
// of the raw bytes of the struct.
void PrintTo(const DispatchCase &c, std::ostream *os) { *os << c.name; }

class SelfHealDispatch : public ::testing::TestWithParam<DispatchCase> {};

// Each case runs in its own bed with a new daemon, so the previous detection is always 0/0 and
// whatever the statuses amount to counts as a move.
TEST_P(SelfHealDispatch, EventAndDetectionPickTheTransition)
{
  const DispatchCase &c = GetParam();
  SelfHealBed s;
  ASSERT_TRUE(s.startPivd());
  if (c.eth0)
    s.setStatus(MDMOID_WAN_IP_CONN, ipConn(), c.eth0);
  if (c.ppp0)
    s.setStatus(MDMOID_WAN_PPP_CONN, pppConn(), c.ppp0);
  if (c.dsl)
    s.setStatus(MDMOID_WAN_DSL_INTF_CFG, dslLine(), c.dsl);
  s.setRecord("currentState", c.state0);
  // A value other than 0, so that the boot transition clearing it can be told from one that leaves
  // it alone.
  s.setRecord("previousState", 2);
  s.setRecord("userRequestedReset", c.reset0 ? 1 : 0);
  // Starts switched on, so that a 0 afterwards proves the connected transition switched it off.
  ASSERT_EQ(s.bed.setField(MDMOID_AZO_HIJACK, iid(), "kind1", "1"), ORVRET_SUCCESS);
  ASSERT_TRUE(s.startDaemon()) << s.log();

  // Taken after start-up, so that the checks below see only what this event logged.
  size_t m = s.mark();
  if (c.event == kOtherType) {
    // Nobody registers for it: it comes to the daemon directly.
    ASSERT_EQ(s.wan->sendEvent(c.event, 0, nullptr, 0, EID_AZOSELFHEAL), ORVRET_SUCCESS);
    ASSERT_TRUE(s.settle());
  } else {
    ASSERT_TRUE(s.event(c.event));
  }
  std::string out = s.since(m);

  char line[96];
  // The upper-case hex matches the daemon's format for this line; the registration lines print the
  // same number in lower case.
  snprintf(line, sizeof(line), "msg type: %s (0x%08X)", nameOf(c.event), (unsigned)c.event);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  if (c.transition) {
    EXPECT_NE(out.find(std::string(c.transition) + ", current state " + std::to_string(c.state0)), std::string::npos)
        << out;
    EXPECT_NE(out.find(std::string(c.transition) + ", new state " + std::to_string(c.state)), std::string::npos)
        << out;
    // A transition logs this text once when it runs, so the count shows that exactly one ran, not
    // merely that the expected one did.
    EXPECT_EQ(countOf(out, ", current state "), 1u) << out;
  } else {
    EXPECT_EQ(countOf(out, ", current state "), 0u) << out;
  }
  if (c.alsoLogged) {
    EXPECT_NE(out.find(c.alsoLogged), std::string::npos) << out;
  }
  EXPECT_EQ(countOf(out, ":error:"), 0u) << out;

  EXPECT_EQ(s.record("currentState"), c.state);
  EXPECT_EQ(s.record("userRequestedReset"), c.reset ? 1u : 0u);
  EXPECT_EQ(s.record("previousState"), c.previous);
  EXPECT_EQ(s.record("connectionType"), c.type);
  EXPECT_EQ(s.hijack("kind1"), c.kind1);
  EXPECT_EQ(s.hijack("kind8"), c.kind8);
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits, as googletest requires for parameter names.
INSTANTIATE_TEST_SUITE_P(Table, SelfHealDispatch, ::testing::ValuesIn(kDispatchCases),
                         [](const ::testing::TestParamInfo<DispatchCase> &i) { return std::string(i.param.name); });

// Gives 0 when the file is not there. The caller compares two results: a save is expected to put a
// new file in place, so the same number means none took place.
ino_t inodeOf(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The first link-up moves the detection from 0/0 to 2/2 and runs the connected transition. The
// second finds 2/2 again, so followDetection returns no transition, and the type already equals
// the one in the record, so nothing marks it for flash.
TEST(SelfHealDetection, SecondLinkUpWithTheSameDetectionChangesNothing)
{
  SelfHealBed s;
  ASSERT_TRUE(s.startPivd());
  s.setStatus(MDMOID_WAN_IP_CONN, ipConn(), "Connected");
  // Gives the connected transition a reset to clear.
  s.setRecord("userRequestedReset", 1);
  ASSERT_TRUE(s.startDaemon()) << s.log();
  ASSERT_TRUE(s.event(ORV_MSG_WAN_LINK_UP));
  EXPECT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_CONNECTED);
  EXPECT_EQ(s.record("connectionType"), (UINT32)SELFHEAL_CONNECTION_TYPE_WANOE);
  EXPECT_EQ(s.record("userRequestedReset"), 0u);
  ino_t saved = inodeOf(s.bed.path(ORV_FLASH_FILE));
  ASSERT_NE(saved, 0u) << "the new connection type and the cleared reset are saved";

  // Had the connected transition run again, it would switch kind 1 off again.
  ASSERT_EQ(s.bed.setField(MDMOID_AZO_HIJACK, iid(), "kind1", "1"), ORVRET_SUCCESS);
  size_t m = s.mark();
  ASSERT_TRUE(s.event(ORV_MSG_WAN_LINK_UP));
  std::string out = s.since(m);
  // The detection itself must still run the second time; only its consequences are absent.
  EXPECT_NE(out.find("connection type: 2, connection state: 2"), std::string::npos) << out;
  EXPECT_EQ(countOf(out, ", current state "), 0u) << out;
  EXPECT_EQ(countOf(out, "Changing last known connection type"), 0u) << out;
  EXPECT_EQ(s.hijack("kind1"), 1u);
  EXPECT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_CONNECTED);
  EXPECT_EQ(inodeOf(s.bed.path(ORV_FLASH_FILE)), saved) << "nothing changed, nothing saved";
}

TEST(SelfHealDetection, WanoeBeatsAdslWhenBothAreConnected)
{
  struct Case {
    const char *ipIfName, *pppIfName;
    const char *ipStatus, *pppStatus;
    UINT32 type;
    const char *lines[2];  // in this order
  } cases[] = {
      {"eth0",
       "ppp0",
       "Connected",
       "Connected",
       SELFHEAL_CONNECTION_TYPE_WANOE,
       {"WANoE connection detected on port: eth0", "connection found. ifname: ppp0, status: Connected"}},
      // The Ethernet connection found last still wins.
      {"atm0",
       "eth4",
       "Connected",
       "Connected",
       SELFHEAL_CONNECTION_TYPE_WANOE,
       {"ADSL connection detected on port: atm0", "WANoE connection detected on port: eth4"}},
      {"eth0",
       "ppp0",
       "Connecting",
       "Connected",
       SELFHEAL_CONNECTION_TYPE_ADSL,
       {"connection found. ifname: eth0, status: Connecting", "ADSL connection detected on port: ppp0"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.ipIfName) + "/" + c.pppIfName);
    SelfHealBed s;
    ASSERT_TRUE(s.startPivd());
    ASSERT_EQ(s.bed.setField(MDMOID_WAN_IP_CONN, ipConn(), "X_QUORIN_IfName", c.ipIfName), ORVRET_SUCCESS);
    ASSERT_EQ(s.bed.setField(MDMOID_WAN_PPP_CONN, pppConn(), "X_QUORIN_IfName", c.pppIfName), ORVRET_SUCCESS);
    s.setStatus(MDMOID_WAN_IP_CONN, ipConn(), c.ipStatus);
    s.setStatus(MDMOID_WAN_PPP_CONN, pppConn(), c.pppStatus);
    ASSERT_TRUE(s.startDaemon()) << s.log();
    size_t m = s.mark();
    ASSERT_TRUE(s.event(ORV_MSG_WAN_CONNECTION_UP));
    std::string out = s.since(m);
    size_t first = out.find(c.lines[0]);
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(c.lines[1], first == std::string::npos ? 0 : first), std::string::npos) << out;
    EXPECT_NE(out.find("connection type: " + std::to_string(c.type) + ", connection state: 2"), std::string::npos)
        << out;
    EXPECT_EQ(s.record("connectionType"), c.type);
    EXPECT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_CONNECTED);
    // The DSL line is only looked at while no connection has started.
    EXPECT_EQ(countOf(out, "dsl interface found"), 0u) << out;
  }
}

TEST(SelfHealDetection, DslLineCountsOnlyWhenNoConnectionHasStarted)
{
  struct Case {
    const char *name;
    bool connectionObjects;  // false: the WAN connection objects are deleted
    const char *pppStatus;
    const char *dslEnable, *dslStatus;
    UINT32 type, state;
    bool dslWalked;
  } cases[] = {
      {"TrainedLineNoConnection", false, nullptr, "1", "Up", SELFHEAL_CONNECTION_TYPE_ADSL, 1, true},
      {"DisabledLine", false, nullptr, "0", "Up", 0, 0, true},
      {"UntrainedLine", false, nullptr, "1", "NoSignal", 0, 0, true},
      {"ConnectionStartedFirst", true, "Connecting", "1", "Up", 0, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SelfHealBed s;
    ASSERT_TRUE(s.startPivd());
    if (!c.connectionObjects) {
      ASSERT_EQ(s.bed.deleteInstance(MDMOID_WAN_IP_CONN, ipConn()), ORVRET_SUCCESS);
      ASSERT_EQ(s.bed.deleteInstance(MDMOID_WAN_PPP_CONN, pppConn()), ORVRET_SUCCESS);
    }
    if (c.pppStatus)
      s.setStatus(MDMOID_WAN_PPP_CONN, pppConn(), c.pppStatus);
    ASSERT_EQ(s.bed.setField(MDMOID_WAN_DSL_INTF_CFG, dslLine(), "enable", c.dslEnable), ORVRET_SUCCESS);
    s.setStatus(MDMOID_WAN_DSL_INTF_CFG, dslLine(), c.dslStatus);
    ASSERT_TRUE(s.startDaemon()) << s.log();
    size_t m = s.mark();
    ASSERT_TRUE(s.event(ORV_MSG_WAN_LINK_UP));
    std::string out = s.since(m);
    EXPECT_EQ(countOf(out, "connection found."), c.connectionObjects ? 2u : 0u) << out;
    EXPECT_EQ(countOf(out, std::string("dsl interface found. enable: ") + c.dslEnable + ", status: " + c.dslStatus),
              c.dslWalked ? 1u : 0u)
        << out;
    EXPECT_NE(out.find("connection type: " + std::to_string(c.type) +
                       ", connection state: " + std::to_string(c.state)),
              std::string::npos)
        << out;
    EXPECT_EQ(s.record("connectionType"), c.type);
    if (c.state == 1) {
      // Connecting: the session deadline starts.
      EXPECT_NE(out.find("connecting, new state 2"), std::string::npos) << out;
      EXPECT_NE(out.find("setting session timeout to: "), std::string::npos) << out;
      EXPECT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_STARTING);
    } else {
      EXPECT_EQ(countOf(out, ", current state "), 0u) << out;
      EXPECT_EQ(s.record("currentState"), (UINT32)SELFHEAL_STATE_NONE);
    }
  }
}

// One daemon goes through all the steps, so each depends on the detection the previous one left
// behind. The order of the steps must therefore be kept.
TEST(SelfHealDetection, LifeCycleFromTrainingToConnectedAndDown)
{
  SelfHealBed s;
  ASSERT_TRUE(s.startPivd());
  ASSERT_TRUE(s.startDaemon()) << s.log();
  // A null pppStatus leaves the status from the earlier step in force. The connection-down step
  // shows why that matters: the detection goes from 1/2 to 0/0, the event's row wants a connecting
  // state and does not match, and followDetection picks the disconnected transition. The link-down
  // after it finds no move, yet disconnects again through its own row.
  struct Step {
    OrvMsgType event;
    const char *pppStatus;  // set before the event
    const char *transition;
    UINT32 state, kind1;
    const char *alsoLogged;
  } steps[] = {
      {ORV_MSG_SYSTEM_BOOT, nullptr, "booting", 0, 1, "setting wan link up timeout to: "},
      {ORV_MSG_AZO_WAN_TRAINING, nullptr, "starting", 2, 1, nullptr},
      {ORV_MSG_WAN_LINK_UP, "Connecting", "connecting", 2, 1, "setting session timeout to: "},
      {ORV_MSG_WAN_CONNECTION_UP, "Connected", "connected", 1, 0, "ADSL connection detected on port: ppp0"},
      // The connection went: the detection moved back to nothing.
      {ORV_MSG_WAN_CONNECTION_DOWN, "Disconnected", "disconnected", 3, 1, nullptr},
      {ORV_MSG_WAN_LINK_DOWN, nullptr, "disconnected", 3, 1, nullptr},
      {ORV_MSG_AZO_WAN_TRAINING, nullptr, "starting", 2, 1, "setting wan link up timeout to: "},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.transition);
    // Set before the event, because the daemon reads the status only while it processes one.
    if (st.pppStatus)
      s.setStatus(MDMOID_WAN_PPP_CONN, pppConn(), st.pppStatus);
    // A new mark for each step keeps the log lines of earlier steps out of the checks; several
    // transitions occur twice.
    size_t m = s.mark();
    ASSERT_TRUE(s.event(st.event));
    std::string out = s.since(m);
    EXPECT_NE(out.find(std::string(st.transition) + ", new state " + std::to_string(st.state)), std::string::npos)
        << out;
    if (st.alsoLogged) {
      EXPECT_NE(out.find(st.alsoLogged), std::string::npos) << out;
    }
    EXPECT_EQ(s.record("currentState"), st.state);
    EXPECT_EQ(s.hijack("kind1"), st.kind1);
    EXPECT_EQ(s.hijack("kind8"), 1u) << "the first connection is still ahead";
  }
  // ADSL was the last kind seen, and it stays known while down.
  EXPECT_EQ(s.record("connectionType"), (UINT32)SELFHEAL_CONNECTION_TYPE_ADSL);
}

}  // namespace
