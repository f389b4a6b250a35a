// The lanseer program under a real pivd: start-up with the host table loaded, host-info
// records from the DHCP server's entity through the bus, the listing on a log-level request,
// and the exit when pivd goes.
#include "lanseer_bed.h"

using namespace lanseertest;
using orvtest::TestBed;

namespace {

// Each test starts its own bus in SetUp and fills the host table if it needs rows. It then calls
// startDaemon, because rows must exist before the daemon loads them.
class Program : public ::testing::Test {
protected:
  void SetUp() override
  {
    ASSERT_TRUE(bed.start());
    // Without namespace support ns stays null, and startDaemon passes that null on to run the
    // daemon without one.
    if (orvtest::canUseNetns())
      ns.reset(new orvtest::NetNs("lsp"));
  }
  void TearDown() override
  {
    // SIGKILL is needed because the daemon keeps running after SIGTERM and SIGINT, as
    // IgnoresTerminationSignals checks. A test in which it has already ended skips this.
    if (daemon && daemon->running()) {
      daemon->kill(SIGKILL);
      daemon->wait(5000);
    }
  }
  // Starts lanseer (in a namespace of its own when there is one) and waits until its loop answers.
  void startDaemon()
  {
    daemon = bed.run("lanseer", {"-m", "0"}, ns.get());
    ASSERT_TRUE(daemon);
    // The text is matched exactly as the daemon prints it, so the two must change together.
    ASSERT_TRUE(daemon->waitForOutput("STATRTING Lanseer ", 10000)) << daemon->err();
    tool = bed.entity(EID_TOOL_FIRST + 30);
    dhcpd = bed.entity(EID_DHCPD);
    ASSERT_TRUE(tool && dhcpd);
    // The first answered request shows that the loop is running. It also turns on debug output and
    // causes the listing that the load test reads.
    ASSERT_EQ(settle(LOG_LEVEL_DEBUG), ORVRET_SUCCESS);
  }
  // A log-level request goes through the same queue as the events: once it is answered,
  // everything sent before it has been handled.
  OrvRet settle(UINT32 level) { return tool->request(EID_LANSEER, ORV_MSG_SET_LOG_LEVEL, level, nullptr, 0, 10000); }
  // sendEvent takes the body without its header, so the pointer skips the header that
  // recordMessage puts in front. A different length gives a malformed record. Sending does not
  // wait for handling, so call settle before checking results.
  void send(const Record &r, UINT32 length = LANSEER_HOST_INFO_LEN)
  {
    auto m = recordMessage(r, EID_DHCPD, length);
    ASSERT_EQ(dhcpd->sendEvent(ORV_MSG_DHCPD_HOST_INFO, 0, m.data() + sizeof(OrvMsgHeader), length), ORVRET_SUCCESS);
  }
  std::string log() const { return daemon ? daemon->err() : ""; }

  // Members are destroyed in reverse order, so the entities and the process go before the
  // namespace and the bus they use. Keep bed first.
  TestBed bed;
  std::unique_ptr<orvtest::NetNs> ns;
  std::unique_ptr<orvtest::Process> daemon;
  std::unique_ptr<orvtest::Entity> tool, dhcpd;
};

TEST_F(Program, LoadsTheHostTableAndListsIt)
{
  InstanceIdStack lan = orvtest::iid({1});
  // Each call starts from a fresh copy of the LAN device's id, because addInstance turns s into
  // the id of the new row, which setField then needs.
  auto addHost = [&](const char *mac, const char *ip, const char *name, const char *source) {
    InstanceIdStack s = lan;
    ASSERT_EQ(bed.addInstance(MDMOID_LAN_HOST_ENTRY, s), ORVRET_SUCCESS);
    bed.setField(MDMOID_LAN_HOST_ENTRY, s, "MACAddress", mac);
    bed.setField(MDMOID_LAN_HOST_ENTRY, s, "IPAddress", ip);
    bed.setField(MDMOID_LAN_HOST_ENTRY, s, "hostName", name);
    bed.setField(MDMOID_LAN_HOST_ENTRY, s, "addressSource", source);
  };
  // Two rows share a MAC and must be listed as one device with two addresses. The third row has an
  // address that cannot be parsed.
  addHost("02:00:00:00:0a:01", "192.168.1.51", "nas", "DHCP");
  addHost("02:00:00:00:0a:01", "fd00::51", "nas", "Static");
  addHost("02:00:00:00:0a:02", "not an address", "odd", "DHCP");
  startDaemon();
  auto texts = logTexts(log());
  auto at = std::find(texts.begin(), texts.end(),
                      "===============================Displaying LAN Devices "
                      "===============================================");
  ASSERT_NE(at, texts.end()) << log();
  // The slice runs from the title to the first line of 100 equals signs, and the + 1 keeps that
  // closing line in it.
  std::vector<std::string> listing(at, std::find(at, texts.end(), std::string(100, '=')) + 1);
  EXPECT_EQ(listing, (std::vector<std::string>{
                         "===============================Displaying LAN Devices "
                         "===============================================",
                         "02:00:00:00:0a:02 - DEVICE_ENTRY_CREATED - NULL",
                         "\tIPV4 - UNKNOWN - 0.0.0.0 - DEVICE_ENTRY_CREATED - ",
                         "02:00:00:00:0a:01 - DEVICE_ENTRY_CREATED - NULL",
                         "\tIPV4 - nas - 192.168.1.51 - DEVICE_ENTRY_REFRESHED - DHCP",
                         "\tIPV6 - nas - fd00::51 - DEVICE_ENTRY_REFRESHED - Static",
                         std::string(100, '='),
                     }));
  // Loading writes nothing back.
  EXPECT_EQ(hostTable(bed).size(), 3u);
}

TEST_F(Program, LoadingNamesTheIpv6RowsWithTheHeldLock)
{
  // The device's IPv6 row comes first and has no name yet; its IPv4 row has one.
  InstanceIdStack lan = orvtest::iid({1});
  for (auto row : {std::pair<const char *, const char *>{"fd00::52", "UNKNOWN"}, {"192.168.1.52", "nas"}}) {
    InstanceIdStack s = lan;
    ASSERT_EQ(bed.addInstance(MDMOID_LAN_HOST_ENTRY, s), ORVRET_SUCCESS);
    bed.setField(MDMOID_LAN_HOST_ENTRY, s, "MACAddress", "02:00:00:00:0a:03");
    bed.setField(MDMOID_LAN_HOST_ENTRY, s, "IPAddress", row.first);
    bed.setField(MDMOID_LAN_HOST_ENTRY, s, "hostName", row.second);
    bed.setField(MDMOID_LAN_HOST_ENTRY, s, "addressSource", "Static");
  }
  startDaemon();
  auto t = hostTable(bed);
  ASSERT_NE(findHost(t, "02:00:00:00:0a:03", "fd00::52"), nullptr);
  // The name can only have come from the IPv4 row, since this row was stored as UNKNOWN.
  EXPECT_EQ(findHost(t, "02:00:00:00:0a:03", "fd00::52")->hostName, "nas");
  EXPECT_FALSE(hasText(log(), "failed to get lock")) << log();
}

TEST_F(Program, RecordsThroughTheBus)
{
  startDaemon();
  send(Record(false, "02:00:00:00:0b:01", "192.168.1.61", "tv", "DHCP", "AZO-STB"));
  // One byte short and one byte long of 628: both must be dropped, so the "pc" host never reaches
  // the table and its size stays 1 below.
  send(Record(false, "02:00:00:00:0b:02", "192.168.1.62", "pc"), 627);
  send(Record(false, "02:00:00:00:0b:02", "192.168.1.62", "pc"), 629);
  ASSERT_EQ(settle(LOG_LEVEL_DEBUG), ORVRET_SUCCESS);
  auto t = hostTable(bed);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].mac, "02:00:00:00:0b:01");
  // The name is still "tv" because the registry is asked before this first record enters the
  // device there.
  EXPECT_EQ(t[0].hostName, "tv");
  EXPECT_EQ(t[0].addressSource, "DHCP");
  EXPECT_EQ(bed.instances(MDMOID_AZO_ZINTU_DEVICE).size(), 1u);
  EXPECT_TRUE(hasText(log(), "bad data length, got 627 expected 628, drop msg"));
  EXPECT_TRUE(hasText(log(), "bad data length, got 629 expected 628, drop msg"));

  // The same record again now finds the device in the registry, so the row's name changes from
  // "tv" to "AZO+HD".
  send(Record(false, "02:00:00:00:0b:01", "192.168.1.61", "tv", "DHCP", "AZO-STB"));
  ASSERT_EQ(settle(LOG_LEVEL_DEBUG), ORVRET_SUCCESS);
  EXPECT_EQ(hostTable(bed)[0].hostName, "AZO+HD");
  send(Record(true, "02:00:00:00:0b:01", "192.168.1.61"));
  ASSERT_EQ(settle(LOG_LEVEL_DEBUG), ORVRET_SUCCESS);
  EXPECT_TRUE(hostTable(bed).empty());
  EXPECT_TRUE(hasText(log(), "Entered: delete=1 ifName=br0 ipAddr=192.168.1.61 macAddr=02:00:00:00:0b:01 hostName="));

  // A log destination request is answered too.
  EXPECT_EQ(tool->request(EID_LANSEER, ORV_MSG_SET_LOG_DESTINATION, LOG_DEST_STDERR), ORVRET_SUCCESS);
  EXPECT_TRUE(hasText(log(), "got set log destination to 1"));
}

TEST_F(Program, EndsWhenPivdGoes)
{
  startDaemon();
  // Losing the bus must end the daemon by itself with exit status 1, within ten seconds.
  bed.crash();
  EXPECT_EQ(daemon->wait(10000), 1);
  EXPECT_TRUE(hasText(log(), "detected exit of pivd, ovk will also exit")) << log();
}

TEST_F(Program, IgnoresTerminationSignals)
{
  startDaemon();
  daemon->kill(SIGTERM);
  daemon->kill(SIGINT);
  // An answer after both signals proves that the loop still works, not just that the process
  // exists.
  EXPECT_EQ(settle(LOG_LEVEL_ERR), ORVRET_SUCCESS);
  EXPECT_TRUE(daemon->running());
}

}  // namespace
