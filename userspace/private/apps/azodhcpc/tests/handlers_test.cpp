// The main thread's handlers and the DHCPv6 supervision, seen through the log, the status
// messages to ovk, the DHCPv6 client stand-in and the data model. The daemon runs in a
// namespace of links that lead nowhere, so that its DISCOVERs go nowhere.
#include "azodhcpc.h"
#include "dhcplab.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace orvtest;
using namespace dhcplab;

namespace {

// Each test keeps its Gateway as a local while the namespace belongs to the fixture, so the daemon
// is stopped before its namespace goes. In tests that loop over cases, the old Gateway is gone
// before up() replaces ns. A failed ASSERT inside up() returns from up() alone, which is why
// callers wrap it in ASSERT_NO_FATAL_FAILURE.
class HandlerTest : public testing::Test {
protected:
  void SetUp() override
  {
    if (!canUseNetns())
      GTEST_SKIP() << netnsSkipReason();
  }
  // A gateway in mode with the daemon running in a namespace with WAN links that lead nowhere.
  void up(Gateway &g, int mode, const std::function<void(Gateway &)> &before = nullptr)
  {
    ns = std::make_unique<NetNs>("dhh");
    ASSERT_TRUE(ns->ok());
    // Links whose far ends stay inside the namespace.
    ASSERT_EQ(ns->run("ip link add eth0 type veth peer name eth0x && ip link add ptm0 type veth peer name ptm0x && "
                      "ip link set eth0 up && ip link set eth0x up && ip link set ptm0 up && ip link set ptm0x up"),
              0);
    ASSERT_TRUE(g.start(mode));
    // At this point the data model exists but the daemon has not started, so what before() stores
    // is there for its start-up code to read.
    if (before)
      before(g);
    ASSERT_TRUE(g.startDaemon(ns.get())) << g.log();
  }
  // Tests also compare this with an empty string to show that no DHCPv6 client was started.
  std::string dhcp6cLog(Gateway &g) { return readFile(g.bed.path("/var/dhcp6c.log")); }

  std::unique_ptr<NetNs> ns;
};

TEST_F(HandlerTest, BurstOfFiveEventsIsHandledOneASecond)
{
  Gateway g;
  ASSERT_NO_FATAL_FAILURE(up(g, WAN_MODE_DSL));
  const char *ports[] = {"eth0", "eth1", "eth2", "eth3", "eth0"};
  for (const char *p : ports)
    ASSERT_EQ(g.link(ORV_MSG_ETH_LINK_UP, false, false, p), ORVRET_SUCCESS);
  std::vector<uint64_t> seen;
  uint64_t end = nowMs() + 10000;
  while (seen.size() < 5 && nowMs() < end) {
    size_t n = countOf(g.log(), "Message received: type:10000256");
    // Each message is stamped when the 10 ms poll first sees its log line. Two found in one poll
    // get the same time and so fail the spacing check.
    while (seen.size() < n)
      seen.push_back(nowMs());
    sleepMs(10);
  }
  ASSERT_EQ(seen.size(), 5u) << g.log();
  // The limit of 800 ms leaves 200 ms of the one-second pace for polling and scheduling delays.
  for (size_t i = 1; i < seen.size(); i++)
    EXPECT_GE(seen[i] - seen[i - 1], 800u) << "message " << i << " came within a second of the one before";
}

// Taking one message a second, the loop would drain a backlog of 30 before it saw pivd gone.
TEST_F(HandlerTest, EndsWhenPivdGoesWithoutTakingTheBacklogFirst)
{
  Gateway g;
  ASSERT_NO_FATAL_FAILURE(up(g, WAN_MODE_DSL));
  for (int i = 0; i < 30; i++)
    ASSERT_EQ(g.link(ORV_MSG_ETH_LINK_DOWN, false, false, "eth1"), ORVRET_SUCCESS);
  g.bed.crash();
  // Ten seconds is well short of the 30 that draining the backlog would take, and status 1 marks
  // the loss of pivd, in contrast to 0 after SIGTERM.
  EXPECT_EQ(g.daemon->wait(10000), 1) << g.log();
  EXPECT_NE(g.log().find("detected exit of pivd, ovk will also exit"), std::string::npos) << g.log();
  // At one message a second, about ten could be handled within the wait, so 20 is a loose bound
  // that still rules out a full drain.
  EXPECT_LT(countOf(g.log(), "Message received: type:10000257"), 20u) << g.log();
}

TEST_F(HandlerTest, LanLinkUpInModeTwoStartsDhcpOnlyOnEth0)
{
  Gateway g;
  ASSERT_NO_FATAL_FAILURE(up(g, WAN_MODE_ETH));
  ASSERT_EQ(g.link(ORV_MSG_ETH_LINK_UP, false, true, "eth1"), ORVRET_SUCCESS);
  ASSERT_EQ(g.link(ORV_MSG_ETH_LINK_UP, false, false, "eth0"), ORVRET_SUCCESS);  // only marks the port up
  // Without settling first, the missing log line would prove nothing, as the events could still be
  // queued.
  ASSERT_TRUE(g.settle());
  EXPECT_EQ(g.log().find("dhcpProcess, pid"), std::string::npos);
  ASSERT_EQ(g.link(ORV_MSG_ETH_LINK_UP, false, true, "eth0"), ORVRET_SUCCESS);
  EXPECT_TRUE(g.waitForLog("Azodhcpc started on interface eth0")) << g.log();
  EXPECT_TRUE(eventually([&] { return dhcp6cLog(g).find("if=eth0 address=1 prefix=1") != std::string::npos; }));
  // A second link-up stops the running client thread before starting the next.
  ASSERT_EQ(g.link(ORV_MSG_ETH_LINK_UP, false, true, "eth0"), ORVRET_SUCCESS);
  EXPECT_TRUE(g.waitForLog("killThread() thread was canceled"));
  EXPECT_TRUE(g.waitForLog("DHCPv6 client for interface 1 is already running. Don't start again."));
}

TEST_F(HandlerTest, WanLinkDownAndDisconnectEdgeCases)
{
  Gateway g;
  ASSERT_NO_FATAL_FAILURE(up(g, WAN_MODE_DSL));
  // The first event has no body at all, and the second names an Ethernet port; each takes a
  // different early branch of the WAN link-down handler.
  ASSERT_EQ(g.wan->sendEvent(ORV_MSG_WAN_LINK_DOWN), ORVRET_SUCCESS);
  ASSERT_EQ(g.link(ORV_MSG_WAN_LINK_DOWN, false, false, "eth0"), ORVRET_SUCCESS);
  ASSERT_TRUE(g.settle());
  EXPECT_NE(g.log().find("WAN LINK DOWN recieved but no data in msg, ignoring"), std::string::npos);
  EXPECT_NE(g.log().find("WAN LINK DOWN recieved msg recieved for ETH interface"), std::string::npos);
  EXPECT_NE(g.log().find("(WAN Mode 2) No Ethernet DHCP process PID to kill!!!"), std::string::npos);
  // A disconnect with no client thread sends no release but answers and stops DHCPv6.
  EXPECT_EQ(g.wan->request(EID_AZODHCPC, ORV_MSG_AZO_WAN_DISCONNECT, 0, nullptr, 0, 10000), ORVRET_SUCCESS);
  EXPECT_NE(g.log().find("Received AZO WAN DISCONNECT event"), std::string::npos);
  EXPECT_EQ(g.log().find("Sending release packet"), std::string::npos);
  // This line is waited for, not looked up, so the test does not depend on the reply coming after
  // the DHCPv6 stop.
  EXPECT_TRUE(g.waitForLog("Exit stopDhcpv6Clients"));
  // Without a link body a link-up is dropped, not read past its end.
  ASSERT_EQ(g.wan->sendEvent(ORV_MSG_WAN_LINK_UP, 0, "x", 1), ORVRET_SUCCESS);
  ASSERT_TRUE(g.settle());
  EXPECT_NE(g.log().find("WAN LINK UP without link data, ignoring"), std::string::npos);
}

TEST_F(HandlerTest, SameModeChangeIsIgnoredOnlyWhileDiscoveryRunsAndAllPortsAreDown)
{
  Gateway g;
  ASSERT_NO_FATAL_FAILURE(up(g, WAN_MODE_AUTO));
  // 3 -> 3 with discovery not running: handled; it starts discovery (which finds no br0 here).
  ASSERT_EQ(g.wan->sendEvent(ORV_MSG_WAN_MODE_CHANGED, 0x0303, nullptr, 0, EID_AZODHCPC), ORVRET_SUCCESS);
  EXPECT_TRUE(g.waitForLog("Failed to create Ethernet level socket for br0")) << g.log();
  ASSERT_EQ(g.wan->sendEvent(ORV_MSG_WAN_MODE_CHANGED, 0x0303, nullptr, 0, EID_AZODHCPC), ORVRET_SUCCESS);
  ASSERT_TRUE(g.settle());
  // The first text is logged for each event received, the second only for those handled. Two
  // against one shows that the repeat arrived and was dropped.
  EXPECT_EQ(countOf(g.log(), "WAN mode changed from 3 to 3"), 2u);
  EXPECT_EQ(countOf(g.log(), "DOM: WAN MODE CHANGED: 3"), 1u);
  EXPECT_NE(g.log().find("All Ethernet Ports Down"), std::string::npos);
  // With a port up the same change is handled again.
  ASSERT_EQ(g.link(ORV_MSG_ETH_LINK_UP, false, false, "eth1"), ORVRET_SUCCESS);
  ASSERT_EQ(g.wan->sendEvent(ORV_MSG_WAN_MODE_CHANGED, 0x0303, nullptr, 0, EID_AZODHCPC), ORVRET_SUCCESS);
  ASSERT_TRUE(g.settle());
  EXPECT_EQ(countOf(g.log(), "DOM: WAN MODE CHANGED: 3"), 2u);
  // 3 -> 2: the Ethernet client on eth0 and its DHCPv6 client.
  ASSERT_EQ(g.wan->sendEvent(ORV_MSG_WAN_MODE_CHANGED, 0x0302, nullptr, 0, EID_AZODHCPC), ORVRET_SUCCESS);
  EXPECT_TRUE(g.waitForLog("DOM: WANMODE 2"));
  EXPECT_TRUE(g.waitForLog("Azodhcpc started on interface eth0"));
}

TEST_F(HandlerTest, StoppedDiscoveryHoldsBackNoLaterSameModeChange)
{
  Gateway g;
  ASSERT_NO_FATAL_FAILURE(up(g, WAN_MODE_AUTO));
  // Discovery starts (and, without br0 here, ends at once, still counted as alive).
  ASSERT_EQ(g.wan->sendEvent(ORV_MSG_WAN_MODE_CHANGED, 0x0303, nullptr, 0, EID_AZODHCPC), ORVRET_SUCCESS);
  EXPECT_TRUE(g.waitForLog("Failed to create Ethernet level socket for br0")) << g.log();
  // 3 -> 1 stops it; a repeated 1 -> 1 with every port down is then handled, not ignored.
  ASSERT_EQ(g.wan->sendEvent(ORV_MSG_WAN_MODE_CHANGED, 0x0301, nullptr, 0, EID_AZODHCPC), ORVRET_SUCCESS);
  ASSERT_EQ(g.wan->sendEvent(ORV_MSG_WAN_MODE_CHANGED, 0x0101, nullptr, 0, EID_AZODHCPC), ORVRET_SUCCESS);
  ASSERT_TRUE(g.settle());
  EXPECT_EQ(countOf(g.log(), "WAN mode changed from 1 to 1"), 1u);
  // One comes from 3 to 1 and one from 1 to 1. Had the stopped discovery still counted as running,
  // the second event would have been ignored and the count would be 1.
  EXPECT_EQ(countOf(g.log(), "DOM: WAN MODE CHANGED: 1"), 2u) << g.log();
}

TEST_F(HandlerTest, StartUpInModeTwoWithEth0UpReportsThePort)
{
  // Stores eth0 as already up. No link event is sent in this test, so the status message can come
  // only from the daemon's start-up.
  Gateway g(defaultsWith(R"("status": "NoLink", "X_QUORIN_IfName": "eth0")",
                         R"("status": "Up", "X_QUORIN_IfName": "eth0")"));
  ASSERT_NO_FATAL_FAILURE(up(g, WAN_MODE_ETH));
  AzoDhcpcStateChangedMsgBody s;
  ASSERT_TRUE(g.status(&s, 5000));
  EXPECT_EQ(s.vessaFound, 1);
  EXPECT_EQ(s.addressAssigned, 0);
  EXPECT_STREQ(s.dhcpcInterface, "eth0");
  ASSERT_TRUE(g.settle());
  // Start-up reports the port but leaves the DHCP client thread unstarted.
  EXPECT_EQ(g.log().find("dhcpProcess, pid"), std::string::npos);
}

TEST_F(HandlerTest, Dhcpv6StartRunningStopAndThePidInEveryConnection)
{
  Gateway g;
  // Begins as the path of the parent and addresses the new connection once addInstance() has run.
  // The connection at {2, 1, 1} is in the defaults.
  InstanceIdStack second = iid({1, 1});  // a connection on the DSL side
  ASSERT_NO_FATAL_FAILURE(up(g, 4, [&](Gateway &gw) {
    ASSERT_EQ(gw.bed.addInstance(MDMOID_WAN_IP_CONN, second), ORVRET_SUCCESS);
    gw.bed.setField(MDMOID_WAN_IP_CONN, second, "X_QUORIN_IfName", "ptm0.1");
    InstanceIdStack t = iid();
    ASSERT_EQ(gw.bed.addInstance(MDMOID_AZO_TUNNEL, t), ORVRET_SUCCESS);
    gw.bed.setField(MDMOID_AZO_TUNNEL, t, "X_QUORIN_IfName", "eth0");
    gw.bed.setField(MDMOID_AZO_TUNNEL, t, "dynamic", "1");
  }));
  // Mode "other": an Ethernet link-up only gets a DHCPv6 client.
  ASSERT_EQ(g.link(ORV_MSG_WAN_LINK_UP, false, true, "eth0"), ORVRET_SUCCESS);
  ASSERT_TRUE(eventually([&] { return dhcp6cLog(g).find("started") != std::string::npos; })) << g.log();
  std::string started = dhcp6cLog(g);
  EXPECT_NE(started.find("if=eth0 address=1 prefix=1 tunnel=1"), std::string::npos) << started;
  int pid = atoi(started.substr(started.find("pid=") + 4).c_str());
  ASSERT_GT(pid, 0);
  // The pid is expected in both connections, although the client runs on eth0 and the second
  // connection is on ptm0.1.
  EXPECT_TRUE(eventually([&] {
    return g.bed.getField(MDMOID_WAN_IP_CONN, iid({2, 1, 1}), "X_QUORIN_Dhcp6cPid") == std::to_string(pid) &&
           g.bed.getField(MDMOID_WAN_IP_CONN, second, "X_QUORIN_Dhcp6cPid") == std::to_string(pid);
  }));
  EXPECT_TRUE(g.waitForLog("tms> VESSA is configured on interface eth0 !!!!"));
  EXPECT_TRUE(eventually([&] {
    // The vendor class joins four fields with bars; the last is the serial number, which the
    // options file test below sets to a value of its own.
    return dhcp6cLog(g).find("user-class=15 bytes vendor-class=1.0.0|default|default|FFFFFFFF") != std::string::npos;
  })) << dhcp6cLog(g);

  ASSERT_EQ(g.link(ORV_MSG_WAN_LINK_UP, false, true, "eth0"), ORVRET_SUCCESS);
  EXPECT_TRUE(g.waitForLog("DHCPv6 client for interface 1 is already running. Don't start again."));
  // Still one start after two link-ups: the running client was kept, not replaced.
  EXPECT_EQ(countOf(dhcp6cLog(g), "started"), 1u);

  EXPECT_EQ(g.wan->request(EID_AZODHCPC, ORV_MSG_AZO_WAN_DISCONNECT, 0, nullptr, 0, 10000), ORVRET_SUCCESS);
  EXPECT_TRUE(eventually([&] {
    return dhcp6cLog(g).find("stopped pid=" + std::to_string(pid)) != std::string::npos;
  }));
  EXPECT_TRUE(eventually([&] { return g.bed.getField(MDMOID_WAN_IP_CONN, second, "X_QUORIN_Dhcp6cPid") == "0"; }));

  // SIGTERM ends the clients and forgets the prefix validity time.
  ASSERT_EQ(g.link(ORV_MSG_WAN_LINK_UP, false, true, "eth0"), ORVRET_SUCCESS);
  ASSERT_TRUE(eventually([&] { return countOf(dhcp6cLog(g), "started") == 2; }));
  // A non-zero value is planted so that the reset at SIGTERM can be seen. Settling afterwards
  // makes sure the daemon is done with the link-up before the signal arrives.
  g.bed.setField(MDMOID_AZO_PREFIX_VALIDITY, iid(), "validityTime", "777");
  ASSERT_TRUE(g.settle());
  g.daemon->kill(SIGTERM);
  EXPECT_EQ(g.daemon->wait(10000), 0);
  EXPECT_NE(g.log().find("Received SIGTERM"), std::string::npos);
  // One stop comes from the disconnect and one from SIGTERM, matching the two starts.
  EXPECT_EQ(countOf(dhcp6cLog(g), "stopped"), 2u);
  EXPECT_EQ(g.bed.getField(MDMOID_AZO_PREFIX_VALIDITY, iid(), "validityTime"), "0");
}

TEST_F(HandlerTest, Dhcpv6FallsBackToThePppConnection)
{
  // Both cases bring up the same DSL link and differ only in whether the PPP connection is marked
  // as up for IPv6.
  struct Case {
    const char *ipv6Up;
    bool started;
  } cases[] = {{"1", true}, {"0", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ipv6Up);
    Gateway g;
    ASSERT_NO_FATAL_FAILURE(up(g, WAN_MODE_DSL, [&](Gateway &gw) {
      gw.bed.setField(MDMOID_WAN_PPP_CONN, iid({1, 1, 1}), "X_QUORIN_IPv6PppUp", c.ipv6Up);
    }));
    ASSERT_EQ(g.link(ORV_MSG_WAN_LINK_UP, true, true, "ptm0"), ORVRET_SUCCESS);
    // This line ends the start attempt in both cases, so the checks below for a client that was
    // not started do not run too early.
    ASSERT_TRUE(g.waitForLog("Exit startDhcpv6ClientOnInterface")) << g.log();
    EXPECT_NE(g.log().find("IP Conn object not found. Check PPP"), std::string::npos);
    if (c.started) {
      EXPECT_TRUE(eventually([&] {
        // The client is started on the PPP interface layered over ptm0, not on ptm0 itself.
        return dhcp6cLog(g).find("if=ppp0__ptm0 address=1 prefix=1") != std::string::npos;
      })) << dhcp6cLog(g)
          << g.log();
    } else {
      EXPECT_NE(g.log().find("No valid IPv6 PPP connection available. So don't start Dhcp6c."), std::string::npos);
      EXPECT_EQ(dhcp6cLog(g), "");
    }
  }
}

TEST_F(HandlerTest, Dhcpv6WaitsForTheClockAfterBootWithAStoredPrefixTime)
{
  // Two events can end the wait. The clock correction of -3600 seconds also shifts the stored
  // time, 5000 - 3600 = 1400, while the delayed message carries no correction and leaves 5000.
  struct Case {
    const char *what;
    OrvMsgType type;
    UINT32 word;
    bool correction;
    const char *validity;
  } cases[] = {
      {"clock correction", ORV_MSG_EVENT_SNTP_SYNC, 0, true, "1400"},
      {"delayed message", ORV_MSG_DELAYED_MSG, AZODHCPC_MSG_DHCP6C_INIT_START, false, "5000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Gateway g;
    // The prefix time has to be stored before the daemon starts, as it stands for one kept from
    // before a reboot.
    ASSERT_NO_FATAL_FAILURE(up(g, 4, [](Gateway &gw) {
      gw.bed.setField(MDMOID_AZO_PREFIX_VALIDITY, iid(), "validityTime", "5000");
    }));
    ASSERT_EQ(g.link(ORV_MSG_WAN_LINK_UP, false, true, "eth0"), ORVRET_SUCCESS);
    EXPECT_TRUE(g.waitForLog("DHCPv6: Pend on NTP update")) << g.log();
    EXPECT_TRUE(g.waitForLog("Registering for delayed message"));
    // Once settled, the link-up has been handled, so an empty client log means the start is held
    // back and not merely late.
    ASSERT_TRUE(g.settle());
    EXPECT_EQ(dhcp6cLog(g), "");
    // The correction travels as a signed 32-bit number of seconds, hence the body length of 4
    // below.
    int32_t minusHour = -3600;
    ASSERT_EQ(g.wan->sendEvent(c.type, c.word, c.correction ? &minusHour : nullptr, c.correction ? 4 : 0,
                               EID_AZODHCPC),
              ORVRET_SUCCESS);
    EXPECT_TRUE(eventually([&] { return dhcp6cLog(g).find("started") != std::string::npos; })) << g.log();
    EXPECT_EQ(g.bed.getField(MDMOID_AZO_PREFIX_VALIDITY, iid(), "validityTime"), c.validity);
    // The start after the wait is the last one that waits.
    EXPECT_EQ(countOf(g.log(), "DHCPv6: Pend on NTP update"), 1u);
  }
}

TEST_F(HandlerTest, OptionsFileHasTwoOwnerOnlyLinesCutAt286Characters)
{
  Gateway g;
  std::string serial(300, 'S');
  ASSERT_NO_FATAL_FAILURE(up(g, WAN_MODE_DSL, [&](Gateway &gw) {
    gw.bed.setField(MDMOID_FACTORY, iid(), "serialNumber", serial);
    gw.bed.setField(MDMOID_FACTORY, iid(), "ADSLUsername", "line-user");
    gw.bed.setField(MDMOID_FACTORY, iid(), "ADSLPassword", "Pw-s3cret");
  }));
  // The file is read without waiting: it has to be complete by the time the daemon answers its
  // first request in startDaemon().
  std::string path = g.bed.path("/var/azodhcp6_options.txt");
  std::string text = readFile(path);
  // The three leading fields with their bars take 22 characters, so of the 300 in the serial
  // number 264 remain.
  std::string line16 = ("1.0.0|default|default|" + serial).substr(0, 286);
  // The cut line ends the file, with no newline after it.
  EXPECT_EQ(text, "line-user|Pw-s3cret\n" + line16);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The first line holds a password, so group and others get no access. The next check makes sure
  // the password stays out of the log even at debug level, which up() switches on.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(g.log().find("Pw-s3cret"), std::string::npos);
}

}  // namespace
