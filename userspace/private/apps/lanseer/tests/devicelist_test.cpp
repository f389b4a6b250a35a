// The device list, IPv4 and IPv6 tracking and the host table, run in this process against a
// real pivd, with the commands answered by canned brctl/nbtscan/arpscan output.
#include "lanseer_bed.h"

#include <string.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace lanseertest;
using orvtest::TestBed;

namespace {

class DeviceList : public ::testing::Test {
protected:
  static TestBed *bed;
  static void SetUpTestSuite()
  {
    bed = new TestBed();
    ASSERT_TRUE(bed->start());
    orvLog_initWithName(EID_LANSEER, "lanseer");
  }
  static void TearDownTestSuite()
  {
    delete bed;
    bed = nullptr;
  }
  void SetUp() override
  {
    ASSERT_TRUE(bed->running());
    clearDevices();
    clearTables(*bed);
    gTools = FakeTools();
    gTools.output["brctl show"] = brctlShow({"eth0", "eth1", "eth2", "eth3", "wl0"});
    useFakeTools(true);
    setClock(1000000);
    orvLog_setLevel(LOG_LEVEL_DEBUG);
  }
  void TearDown() override
  {
    clearDevices();
    useFakeTools(false);
    useRealClock();
  }
  // A DHCP server's record, handled as the main thread does.
  void dhcp(const Record &r, UINT32 length = LANSEER_HOST_INFO_LEN)
  {
    auto m = recordMessage(r, EID_DHCPD, length);
    pthread_mutex_lock(&deviceListMutex);
    azo_lanseerProcessDhcpMsg((OrvMsgHeader *)m.data());
    pthread_mutex_unlock(&deviceListMutex);
  }
  void macTable(const std::vector<std::pair<int, std::string>> &m)
  {
    gTools.output["brctl showmacs"] = brctlShowmacs(m);
  }
  std::string captured;
  void capture() { ::testing::internal::CaptureStderr(); }
  std::string done() { return captured = ::testing::internal::GetCapturedStderr(); }
};
TestBed *DeviceList::bed = nullptr;

TEST_F(DeviceList, OnlyARealMacMakesADevice)
{
  struct {
    const char *mac;
    bool made;
  } cases[] = {{"00:00:00:00:00:00", false},
               {"00:00:00:00:00:00:ff", false},
               {"", false},
               {"0A:0b:0C:00:00:01", true},
               {"00:00:00:00:00:01", true}};
  for (const auto &c : cases) {
    capture();
    AzoLanDeviceList_t *d = azo_LanseerAddAzoLanDevice(c.mac, FALSE);
    std::string log = done();
    EXPECT_EQ(d != nullptr, c.made) << c.mac;
    if (!c.made) {
      EXPECT_TRUE(hasText(log, "Invalid MAC address, do not add new Device ")) << log;
    }
  }
  EXPECT_EQ(azo_LanseerAddAzoLanDevice(nullptr, FALSE), nullptr);
  // Looked up in either case, kept in lower case; the list has only the two real ones, newest first.
  ASSERT_NE(device("0a:0B:0c:00:00:01"), nullptr);
  EXPECT_STREQ(gAzoLanDeviceListHead->MAC, "00:00:00:00:00:01");
  EXPECT_STREQ(gAzoLanDeviceListHead->Next->MAC, "0a:0b:0c:00:00:01");
  EXPECT_EQ(gAzoLanDeviceListHead->Next->Next, nullptr);
}

TEST_F(DeviceList, InterfaceFromTheBridgePortOrTheStationTable)
{
  addStation(*bed, "02:00:00:00:00:99");
  macTable({{1, "02:00:00:00:00:01"}, {3, "02:00:00:00:00:03"}, {5, "02:00:00:00:00:05"}});
  struct {
    const char *mac;
    const char *ifName;
  } cases[] = {
      {"02:00:00:00:00:01", "eth0"},  // port 1: the fourth field of the bridge's own line
      {"02:00:00:00:00:03", "eth2"}, {"02:00:00:00:00:05", "wl0"},
      {"02:00:00:00:00:99", "wl0"},   // not on a port, in the station table
      {"02:00:00:00:00:98", "NULL"},  // nowhere
  };
  for (const auto &c : cases) {
    AzoLanDeviceList_t *d = azo_LanseerAddAzoLanDevice(c.mac, FALSE);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->ifName, c.ifName) << c.mac;
  }
  // The station table is searched by exact text.
  AzoLanDeviceList_t *upper = azo_LanseerAddAzoLanDevice("02:00:00:00:00:9a", FALSE);
  EXPECT_STREQ(upper->ifName, "NULL");
}

// ifName has 8 bytes, so 7 characters and the terminator fit; both names looked up here are
// exactly 7 long.
TEST_F(DeviceList, LongPortNamesAreKeptWhole)
{
  gTools.output["brctl show"] = brctlShow({"eth0", "wlan0-1", "lanport"});
  macTable({{2, "02:00:00:00:00:02"}, {3, "02:00:00:00:00:03"}});
  EXPECT_STREQ(azo_LanseerAddAzoLanDevice("02:00:00:00:00:02", FALSE)->ifName, "wlan0-1");
  EXPECT_STREQ(azo_LanseerAddAzoLanDevice("02:00:00:00:00:03", FALSE)->ifName, "lanport");
}

// Follows one device through add, change, release and return. The host entry and the list node are
// checked apart, since a later record can leave them with different names and sources.
TEST_F(DeviceList, RecordsAddEditAndDeleteTheHostEntry)
{
  macTable({{2, "02:00:00:00:00:10"}});
  dhcp(Record(false, "02:00:00:00:00:10", "192.168.1.10", "pc1", "DHCP"));
  auto t = hostTable(*bed);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].ip, "192.168.1.10");
  EXPECT_EQ(t[0].hostName, "pc1");
  EXPECT_EQ(t[0].addressSource, "DHCP");
  EXPECT_EQ(t[0].interfaceType, "Ethernet");
  EXPECT_EQ(t[0].lease, 86400);
  EXPECT_TRUE(t[0].active);
  AzoLanDeviceList_t *d = device("02:00:00:00:00:10");
  EXPECT_STREQ(d->ifName, "eth1");
  EXPECT_EQ(d->LanIP4Entry.state, DEVICE_ENTRY_REFRESHED);

  // A new IP edits the one entry; a known name stays, the DHCP server's source is taken.
  dhcp(Record(false, "02:00:00:00:00:10", "192.168.1.11", "other", "Static2"));
  t = hostTable(*bed);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].ip, "192.168.1.11");
  EXPECT_EQ(t[0].hostName, "pc1");
  EXPECT_EQ(t[0].addressSource, "Static2");
  EXPECT_STREQ(d->LanIP4Entry.HostName, "other");

  // Same IP, another source: the device keeps its source, the entry still gets the record.
  dhcp(Record(false, "02:00:00:00:00:10", "192.168.1.11", "other", "DHCP"));
  EXPECT_STREQ(d->LanIP4Entry.addressSource, "Static2");
  EXPECT_EQ(hostTable(*bed)[0].addressSource, "DHCP");

  // Lengths other than 628 are dropped.
  for (UINT32 len : {627u, 629u}) {
    capture();
    // These records ask for a delete, so one that slipped through would empty the table and fail
    // the count below.
    dhcp(Record(true, "02:00:00:00:00:10", "192.168.1.11"), len);
    std::string log = done();
    EXPECT_TRUE(hasText(log, "bad data length, got " + std::to_string(len) + " expected 628, drop msg")) << log;
  }
  EXPECT_EQ(hostTable(*bed).size(), 1u);

  // A delete for an unknown MAC changes nothing; for the device it inactivates and deletes.
  dhcp(Record(true, "02:00:00:00:00:77", "192.168.1.77"));
  EXPECT_EQ(hostTable(*bed).size(), 1u);
  // The release clears the address and interface but leaves the node in the list, so d may still
  // be read.
  dhcp(Record(true, "02:00:00:00:00:10", "192.168.1.11"));
  EXPECT_TRUE(hostTable(*bed).empty());
  EXPECT_EQ(d->LanIP4Entry.state, DEVICE_ENTRY_NOT_ACTIVE);
  EXPECT_EQ(d->state, DEVICE_ENTRY_NOT_ACTIVE);
  EXPECT_STREQ(d->ifName, "NULL");
  EXPECT_STREQ(d->LanIP4Entry.IP, "0.0.0.0");
  // The command names the address that the node held before it was reset to 0.0.0.0.
  EXPECT_EQ(gTools.count("ip neigh del 192.168.1.11 dev br0"), 1);

  // Seen again: same record, same place, mapped again.
  dhcp(Record(false, "02:00:00:00:00:10", "192.168.1.12", "pc1"));
  EXPECT_EQ(device("02:00:00:00:00:10"), d);
  // A second node for the MAC would have been put in front, so an unchanged head shows that the
  // inactive one was reused.
  EXPECT_EQ(gAzoLanDeviceListHead, d);
  EXPECT_EQ(d->state, DEVICE_ENTRY_REFRESHED);
  EXPECT_STREQ(d->ifName, "eth1");
}

// A record's name replaces the entry's only while that reads UNKNOWN, so laptop goes in and
// renamed does not. A box registered from its client id is different: its name is set over an
// existing one.
TEST_F(DeviceList, UnknownNameReplacedOnceAndSetTopBoxesNamed)
{
  dhcp(Record(false, "02:00:00:00:00:20", "192.168.1.20", ""));
  // No name from the server and none from NetBIOS: "UNKNOWN" in the entry.
  EXPECT_EQ(hostTable(*bed)[0].hostName, "UNKNOWN");
  dhcp(Record(false, "02:00:00:00:00:20", "192.168.1.21", "laptop"));
  EXPECT_EQ(hostTable(*bed)[0].hostName, "laptop");
  dhcp(Record(false, "02:00:00:00:00:20", "192.168.1.22", "renamed"));
  EXPECT_EQ(hostTable(*bed)[0].hostName, "laptop");

  // A client id with "azo" in any case registers the box; the next record names it.
  dhcp(Record(false, "02:00:00:00:00:30", "192.168.1.30", "stb", "DHCP", "xxaZoBox"));
  EXPECT_EQ(bed->instances(MDMOID_AZO_ZINTU_DEVICE).size(), 1u);
  // The first record creates the registration and leaves the name stb; the second finds the
  // registration and sets AZO+HD without adding another.
  EXPECT_EQ(findHost(hostTable(*bed), "02:00:00:00:00:30")->hostName, "stb");
  dhcp(Record(false, "02:00:00:00:00:30", "192.168.1.30", "stb", "DHCP", "xxaZoBox"));
  EXPECT_EQ(findHost(hostTable(*bed), "02:00:00:00:00:30")->hostName, "AZO+HD");
  EXPECT_EQ(bed->instances(MDMOID_AZO_ZINTU_DEVICE).size(), 1u);
  // Released while only the DHCP side vouches for it: entry and registration go.
  dhcp(Record(true, "02:00:00:00:00:30", "192.168.1.30"));
  EXPECT_EQ(findHost(hostTable(*bed), "02:00:00:00:00:30"), nullptr);
  EXPECT_TRUE(bed->instances(MDMOID_AZO_ZINTU_DEVICE).empty());
}

// Registers the box under UPNP before the DHCP record arrives, so the release takes away only one
// of two sources. In the test above DHCP was the only one, and the entry went with it.
TEST_F(DeviceList, BoxAlsoKnownFromSsdpKeepsItsEntry)
{
  ASSERT_EQ(bed->withLock([] { orvDal_updateAzoZintu("192.168.1.40", "UPNP", 1, "02:00:00:00:00:40", 1); }),
            ORVRET_SUCCESS);
  dhcp(Record(false, "02:00:00:00:00:40", "192.168.1.40", "box", "DHCP", "AZO"));
  EXPECT_EQ(findHost(hostTable(*bed), "02:00:00:00:00:40")->hostName, "AZO+HD");
  dhcp(Record(true, "02:00:00:00:00:40", "192.168.1.40"));
  EXPECT_NE(findHost(hostTable(*bed), "02:00:00:00:00:40"), nullptr);
  EXPECT_EQ(bed->instances(MDMOID_AZO_ZINTU_DEVICE).size(), 1u);
}

TEST_F(DeviceList, OneManageableEntryPerVendorIdentity)
{
  for (int i = 0; i < 3; i++)
    dhcp(Record(false, "02:00:00:00:00:50", "192.168.1." + std::to_string(50 + i), "cpe")
             .vendor("00D0F6", "S1", "STB"));
  dhcp(Record(false, "02:00:00:00:00:51", "192.168.1.60", "cpe2").vendor("00D0F6", "S2", "STB"));
  auto md = bed->instances(MDMOID_MANAGEABLE_DEVICE);
  ASSERT_EQ(md.size(), 2u);
  EXPECT_EQ(bed->getField(MDMOID_MANAGEABLE_DEVICE, md[0], "serialNumber"), "S1");
  // A release reaches the host table as the device's own record, which carries no vendor
  // identity: the manageable entry stays.
  dhcp(Record(true, "02:00:00:00:00:51", "192.168.1.60").vendor("00D0F6", "S2", "STB"));
  EXPECT_EQ(bed->instances(MDMOID_MANAGEABLE_DEVICE).size(), 2u);
  // A delete record with the identity takes it, even for a MAC without a host entry.
  capture();
  auto m = recordMessage(Record(true, "02:00:00:00:00:59", "192.168.1.59").vendor("00D0F6", "S1", "STB"), EID_DHCPD);
  azo_LanseerProcessLanHostInfoMsg((OrvMsgHeader *)m.data());
  std::string log = done();
  EXPECT_TRUE(hasText(log, "could not find host entry for mac Addr 02:00:00:00:00:59")) << log;
  md = bed->instances(MDMOID_MANAGEABLE_DEVICE);
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(bed->getField(MDMOID_MANAGEABLE_DEVICE, md[0], "serialNumber"), "S2");
}

// A null msg marks an update that does not come from a DHCP record; a new entry then gets lease 0
// and the source Static.
TEST_F(DeviceList, OwnRecordsSayStaticAndKeepTheStoredSource)
{
  pthread_mutex_lock(&deviceListMutex);
  AzoLanDeviceList_t *d = azo_LanseerAddAzoLanDevice("02:00:00:00:00:60", FALSE);
  azo_LanseerUpdateIP4Address(d, "192.168.1.60", nullptr, "STATIC", nullptr, FALSE);
  pthread_mutex_unlock(&deviceListMutex);
  auto t = hostTable(*bed);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].addressSource, "Static");
  EXPECT_EQ(t[0].lease, 0);
  EXPECT_EQ(t[0].interfaceType, "Ethernet");
  // DHCP is written into the table directly, past the device list, so the next update shows
  // whether the stored source survives a new address.
  bed->setField(MDMOID_LAN_HOST_ENTRY, t[0].iid, "addressSource", "DHCP");
  pthread_mutex_lock(&deviceListMutex);
  azo_LanseerUpdateIP4Address(d, "192.168.1.61", nullptr, "STATIC", nullptr, FALSE);
  pthread_mutex_unlock(&deviceListMutex);
  t = hostTable(*bed);
  EXPECT_EQ(t[0].ip, "192.168.1.61");
  EXPECT_EQ(t[0].addressSource, "DHCP");

  // An unchanged address with no name (a neighbour event) writes nothing.
  capture();
  pthread_mutex_lock(&deviceListMutex);
  azo_LanseerUpdateIP4Address(d, "192.168.1.61", nullptr, "STATIC", nullptr, FALSE);
  pthread_mutex_unlock(&deviceListMutex);
  EXPECT_FALSE(hasText(done(), "Updating IPV4 address wth IP")) << captured;
}

// Six updates without a name give four look-ups, the value of LANSEER_MAX_NETBIOS_RETRIES; after
// that the name stays UNKNOWN.
TEST_F(DeviceList, NetBiosLookUpsStopAfterFour)
{
  pthread_mutex_lock(&deviceListMutex);
  AzoLanDeviceList_t *d = azo_LanseerAddAzoLanDevice("02:00:00:00:00:70", FALSE);
  for (int i = 0; i < 6; i++)
    azo_LanseerUpdateIP4Address(d, "192.168.1.70", nullptr, "STATIC", nullptr, FALSE);
  EXPECT_EQ(gTools.count("nbtscan -v -s : 192.168.1.70"), 4);
  EXPECT_STREQ(d->LanIP4Entry.HostName, "UNKNOWN");

  // Inactivation resets the count; relearning does not look up in the same update.
  azo_lanseerDeleteIP4Address(d);
  // The answer is canned before the address is learnt again, so the counts alone tell the updates
  // apart: 4 after the first, 5 after the second, which also brings the name.
  gTools.output["nbtscan"] = "192.168.1.70:PRINTER  :<00> UNIQUE\n";
  azo_LanseerUpdateIP4Address(d, "192.168.1.70", nullptr, "STATIC", nullptr, FALSE);
  EXPECT_EQ(gTools.count("nbtscan"), 4);
  azo_LanseerUpdateIP4Address(d, "192.168.1.70", nullptr, "STATIC", nullptr, FALSE);
  EXPECT_EQ(gTools.count("nbtscan"), 5);
  EXPECT_STREQ(d->LanIP4Entry.HostName, "PRINTER");
  pthread_mutex_unlock(&deviceListMutex);
  EXPECT_EQ(hostTable(*bed)[0].hostName, "PRINTER");
}

// The name lies between the first two colons of a line, and blanks inside it are dropped. In the
// second case the first line has no colon and the next only blanks as its name, so the third gives
// WORKSTATION.
TEST_F(DeviceList, NetBiosOutputParsing)
{
  struct {
    const char *output;
    bool found;
    const char *name;
  } cases[] = {
      {"192.168.1.5:NAS            :<00> UNIQUE\n", true, "NAS"},
      {"192.168.1.5\n192.168.1.5: \t :x\n192.168.1.5:  WORK STATION :<20>\n", true, "WORKSTATION"},
      {"", false, ""},
      {"no separator here\n", false, ""},
  };
  for (const auto &c : cases) {
    gTools.output["nbtscan"] = c.output;
    char name[64] = "";
    EXPECT_EQ(azo_lanseerResolveIp4HostName("192.168.1.5", name) != 0, c.found) << c.output;
    EXPECT_STREQ(name, c.name);
  }
  // Only an address goes on the command line.
  char name[64];
  int before = (int)gTools.calls.size();
  // The text after the address makes it no IPv4 text, so no command runs and the call count stays
  // the same.
  EXPECT_FALSE(azo_lanseerResolveIp4HostName("1.2.3.4;reboot", name));
  EXPECT_EQ((int)gTools.calls.size(), before);
}

TEST_F(DeviceList, RemovalByInterfaceAndByExactMac)
{
  macTable({{4, "02:00:00:00:00:81"}, {4, "02:00:00:00:00:82"}, {1, "02:00:00:00:00:83"}});
  pthread_mutex_lock(&deviceListMutex);
  for (const char *m : {"02:00:00:00:00:81", "02:00:00:00:00:82", "02:00:00:00:00:83"})
    azo_LanseerUpdateIP4Address(azo_LanseerAddAzoLanDevice(m, FALSE), "192.168.1.8", nullptr, "STATIC", nullptr,
                                FALSE);
  pthread_mutex_unlock(&deviceListMutex);
  ASSERT_EQ(hostTable(*bed).size(), 3u);

  linkUpDownMsgBody body = {};
  snprintf(body.layer2InterfaceName, sizeof(body.layer2InterfaceName), "eth3");
  std::vector<char> m(sizeof(OrvMsgHeader) + sizeof(body));
  OrvMsgHeader *h = (OrvMsgHeader *)m.data();
  *h = OrvMsgHeader EMPTY_MSG_HEADER;
  h->type = ORV_MSG_ETH_LINK_DOWN;
  h->dataLength = 0;
  azo_lanseerProcessMessage(h);  // no body: ignored
  EXPECT_EQ(hostTable(*bed).size(), 3u);
  h->dataLength = sizeof(body);
  memcpy(h + 1, &body, sizeof(body));
  azo_lanseerProcessMessage(h);
  auto t = hostTable(*bed);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].mac, "02:00:00:00:00:83");

  // Disassociation compares the MAC exactly.
  std::vector<char> w(sizeof(OrvMsgHeader) + 18, 0);
  h = (OrvMsgHeader *)w.data();
  *h = OrvMsgHeader EMPTY_MSG_HEADER;
  h->type = ORV_MSG_WLAN_DISASSOC;
  h->dataLength = 18;
  memcpy(h + 1, "02:00:00:00:00:83", 17);
  ((char *)(h + 1))[16] = 'X';  // differs
  azo_lanseerProcessMessage(h);
  EXPECT_EQ(hostTable(*bed).size(), 1u);
  memcpy(h + 1, "02:00:00:00:00:83", 18);
  azo_lanseerProcessMessage(h);
  EXPECT_TRUE(hostTable(*bed).empty());
}

// Each IPv6 address has its own host entry under the same MAC, so two entries are expected. The
// name comes from the IPv4 side, and the one given with the second address does not replace it.
TEST_F(DeviceList, Ipv6AddressesAndTheirHostEntries)
{
  pthread_mutex_lock(&deviceListMutex);
  AzoLanDeviceList_t *d = azo_LanseerAddAzoLanDevice("02:00:00:00:00:90", FALSE);
  lanseer_copy(d->LanIP4Entry.HostName, "pc6");
  azo_LanseerAddIP6Address(d, "fd00::90", nullptr, "STATIC", TRUE);
  azo_LanseerAddIP6Address(d, "fd00::91", "later", "STATIC", TRUE);
  azo_LanseerAddIP6Address(d, "FD00::90", nullptr, "STATIC", TRUE);  // known: refreshed only
  pthread_mutex_unlock(&deviceListMutex);
  EXPECT_EQ(d->LanIP6Entry.NumberIP6Address, 2u);
  EXPECT_STREQ(d->LanIP6Entry.HostName, "pc6");
  EXPECT_STREQ(d->LanIP6Entry.ip6AddrList->IP, "fd00::91");
  auto t = hostTable(*bed);
  ASSERT_EQ(t.size(), 2u);
  for (const auto &e : t) {
    EXPECT_EQ(e.hostName, "pc6");
    EXPECT_EQ(e.addressSource, "Static");
    EXPECT_EQ(e.lease, 1);
    EXPECT_TRUE(e.active);
  }
  pthread_mutex_lock(&deviceListMutex);
  azo_LanseerDeleteIP6Address(d, "FD00::90");
  // One address is left, so the device stays as it was; removing the last one makes it inactive,
  // for it has no IPv4 address either.
  EXPECT_EQ(d->state, DEVICE_ENTRY_CREATED);
  azo_LanseerDeleteIP6Address(d, "fd00::91");
  pthread_mutex_unlock(&deviceListMutex);
  EXPECT_EQ(d->LanIP6Entry.NumberIP6Address, 0u);
  EXPECT_EQ(d->state, DEVICE_ENTRY_NOT_ACTIVE);
  EXPECT_TRUE(hostTable(*bed).empty());
  // The command carries the stored lower-case spelling, not the one given to the delete call.
  EXPECT_EQ(gTools.count("ip neigh del fd00::90 dev br0"), 1);
}

TEST_F(DeviceList, Ipv4RecordsLeaveTheIpv6RowsAlone)
{
  // The device is first seen by its IPv6 address: that row comes first in the table.
  const char *mac = "02:00:00:00:09:01";
  azo_LanseerUpdateAzoLanDevices("fd00::901", mac, FALSE, AF_INET6);
  dhcp(Record(false, mac, "192.168.1.91", "pc91"));
  auto t = hostTable(*bed);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_NE(findHost(t, mac, "fd00::901"), nullptr);
  ASSERT_NE(findHost(t, mac, "192.168.1.91"), nullptr);
  EXPECT_EQ(findHost(t, mac, "192.168.1.91")->addressSource, "DHCP");
  // The device's own record for a new IPv4 address edits the IPv4 row.
  azo_LanseerUpdateAzoLanDevices("192.168.1.92", mac, FALSE, AF_INET);
  t = hostTable(*bed);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_NE(findHost(t, mac, "fd00::901"), nullptr);
  EXPECT_NE(findHost(t, mac, "192.168.1.92"), nullptr);
  // A release takes the IPv4 row only.
  dhcp(Record(true, mac, "192.168.1.92"));
  t = hostTable(*bed);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].ip, "fd00::901");
}

TEST_F(DeviceList, MacsInEitherCaseMakeOneRow)
{
  // The kernel writes MACs in lower case, a DHCP server may write them in upper case.
  azo_LanseerUpdateAzoLanDevices("192.168.1.120", "02:00:00:00:0c:01", FALSE, AF_INET);
  dhcp(Record(false, "02:00:00:00:0C:01", "192.168.1.120", "pc120"));
  dhcp(Record(false, "02:00:00:00:0C:02", "192.168.1.121", "pc121"));
  azo_LanseerUpdateAzoLanDevices("fd00::121", "02:00:00:00:0c:02", FALSE, AF_INET6);
  auto t = hostTable(*bed);
  ASSERT_EQ(t.size(), 3u);
  for (const auto &e : t)
    EXPECT_EQ(e.mac.rfind("02:00:00:00:0c:0", 0), 0u) << e.mac;
  EXPECT_EQ(findHost(t, "02:00:00:00:0c:01")->addressSource, "DHCP");
  // A row written in upper case before is found and rewritten in lower case.
  bed->setField(MDMOID_LAN_HOST_ENTRY, findHost(t, "02:00:00:00:0c:01")->iid, "MACAddress", "02:00:00:00:0C:01");
  azo_LanseerUpdateAzoLanDevices("192.168.1.122", "02:00:00:00:0c:01", FALSE, AF_INET);
  t = hostTable(*bed);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_NE(findHost(t, "02:00:00:00:0c:01", "192.168.1.122"), nullptr);
  EXPECT_EQ(findHost(t, "02:00:00:00:0c:01", "192.168.1.122")->mac, "02:00:00:00:0c:01");
  // A release and a disassociation in upper case take the device's rows.
  dhcp(Record(true, "02:00:00:00:0C:01", "192.168.1.122"));
  std::vector<char> w(sizeof(OrvMsgHeader) + 18, 0);
  OrvMsgHeader *h = (OrvMsgHeader *)w.data();
  *h = OrvMsgHeader EMPTY_MSG_HEADER;
  h->type = ORV_MSG_WLAN_DISASSOC;
  h->dataLength = 18;
  memcpy(h + 1, "02:00:00:00:0C:02", 18);
  azo_lanseerProcessMessage(h);
  EXPECT_TRUE(hostTable(*bed).empty());
}

TEST_F(DeviceList, DeparturesTakeOnlyTheAddressThatWent)
{
  const char *mac = "02:00:00:00:09:05";
  dhcp(Record(false, mac, "192.168.1.95", "pc95"));
  azo_LanseerUpdateAzoLanDevices("fd00::95", mac, FALSE, AF_INET6);
  ASSERT_EQ(hostTable(*bed).size(), 2u);
  // The removal of an entry of an address the device no longer has changes nothing.
  azo_LanseerUpdateAzoLanDevices("192.168.1.94", mac, TRUE, AF_INET);
  EXPECT_NE(findHost(hostTable(*bed), mac, "192.168.1.95"), nullptr);
  // Its IPv6 address goes (named by the address alone, as a FAILED entry is): the device
  // is still there by its IPv4 address, and still probed.
  azo_LanseerUpdateAzoLanDevices("fd00::95", "", TRUE, AF_INET6);
  auto t = hostTable(*bed);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].ip, "192.168.1.95");
  AzoLanDeviceList_t *d = device(mac);
  EXPECT_NE(d->state, DEVICE_ENTRY_NOT_ACTIVE);
  setClock(1000000 + 60);
  pthread_mutex_lock(&deviceListMutex);
  azo_LanseerTestIP4DevicesReachability(gAzoLanDeviceListHead);
  pthread_mutex_unlock(&deviceListMutex);
  EXPECT_NE(orvtest::readFile(bed->path("/tmp/arpscan.input")).find("192.168.1.95 "), std::string::npos);
}

TEST_F(DeviceList, Ipv4ReachabilityThroughTheScanner)
{
  addStation(*bed, "02:00:00:00:01:04");
  pthread_mutex_lock(&deviceListMutex);
  setClock(1000000);
  AzoLanDeviceList_t *answers = azo_LanseerAddAzoLanDevice("02:00:00:00:01:01", FALSE);
  AzoLanDeviceList_t *silent = azo_LanseerAddAzoLanDevice("02:00:00:00:01:02", FALSE);
  AzoLanDeviceList_t *otherIp = azo_LanseerAddAzoLanDevice("02:00:00:00:01:03", FALSE);
  AzoLanDeviceList_t *station = azo_LanseerAddAzoLanDevice("02:00:00:00:01:04", FALSE);
  AzoLanDeviceList_t *v6only = azo_LanseerAddAzoLanDevice("02:00:00:00:01:06", FALSE);
  azo_LanseerUpdateIP4Address(answers, "192.168.1.101", "a", "DHCP", nullptr, FALSE);
  azo_LanseerUpdateIP4Address(silent, "192.168.1.102", "b", "DHCP", nullptr, FALSE);
  azo_LanseerUpdateIP4Address(otherIp, "192.168.1.103", "c", "DHCP", nullptr, FALSE);
  azo_LanseerUpdateIP4Address(station, "192.168.1.104", "d", "DHCP", nullptr, FALSE);
  setClock(1000000 + 54);
  AzoLanDeviceList_t *young = azo_LanseerAddAzoLanDevice("02:00:00:00:01:05", FALSE);
  azo_LanseerUpdateIP4Address(young, "192.168.1.105", "e", "DHCP", nullptr, FALSE);
  gTools.output["/bin/arpscan"] = "192.168.1.101\t02:00:00:00:01:01\n192.168.1.203 02:00:00:00:01:03\n";
  setClock(1000000 + 55);
  azo_LanseerTestIP4DevicesReachability(gAzoLanDeviceListHead);
  pthread_mutex_unlock(&deviceListMutex);

  EXPECT_EQ(answers->LanIP4Entry.state, DEVICE_ENTRY_REACHABILITY_CONFIRMED);
  EXPECT_EQ(answers->LanIP4Entry.lastActiveTime, 1000055u);
  EXPECT_EQ(silent->LanIP4Entry.state, DEVICE_ENTRY_NOT_ACTIVE);
  EXPECT_EQ(otherIp->LanIP4Entry.state, DEVICE_ENTRY_NOT_ACTIVE);
  EXPECT_EQ(station->LanIP4Entry.state, DEVICE_ENTRY_REFRESHED);
  EXPECT_EQ(young->LanIP4Entry.state, DEVICE_ENTRY_REFRESHED);
  // Without an IPv4 address there is nothing to probe.
  EXPECT_EQ(v6only->LanIP4Entry.state, DEVICE_ENTRY_CREATED);
  EXPECT_EQ(gTools.count("/bin/arpscan -I br0 -r 2 -i 1 -t 1000 -R -f /tmp/arpscan.input -q -z /tmp/arpscan.txt"), 1);
  std::string input = orvtest::readFile(bed->path("/tmp/arpscan.input"));
  EXPECT_EQ(input,
            "192.168.1.103 02:00:00:00:01:03\n192.168.1.102 02:00:00:00:01:02\n192.168.1.101 02:00:00:00:01:01\n");
  auto t = hostTable(*bed);
  EXPECT_NE(findHost(t, "02:00:00:00:01:01"), nullptr);
  EXPECT_EQ(findHost(t, "02:00:00:00:01:02"), nullptr);
  EXPECT_NE(findHost(t, "02:00:00:00:01:04"), nullptr);
}

// Losing the last IPv6 address makes a device inactive only if IPv4 does not keep it: the first
// has no IPv4 address, the second holds 192.168.1.202.
TEST_F(DeviceList, Ipv6ReachabilityRemovesWhatDidNotAnswer)
{
  pthread_mutex_lock(&deviceListMutex);
  AzoLanDeviceList_t *a = azo_LanseerAddAzoLanDevice("02:00:00:00:02:01", FALSE);
  AzoLanDeviceList_t *b = azo_LanseerAddAzoLanDevice("02:00:00:00:02:02", FALSE);
  azo_LanseerUpdateIP4Address(b, "192.168.1.202", "b", "DHCP", nullptr, FALSE);
  azo_LanseerAddIP6Address(a, "fd00::201", nullptr, "STATIC", TRUE);
  azo_LanseerAddIP6Address(b, "fd00::202", nullptr, "STATIC", TRUE);
  // As the scan leaves them: both probed, neither answered.
  a->LanIP6Entry.ip6AddrList->state = DEVICE_ENTRY_TEST_REACHABILITY;
  b->LanIP6Entry.ip6AddrList->state = DEVICE_ENTRY_TEST_REACHABILITY;
  // A newly added device starts with its IPv4 side as CREATED, so the inactive state has to be set
  // by hand.
  a->LanIP4Entry.state = DEVICE_ENTRY_NOT_ACTIVE;
  // Nothing is due (addresses just learnt), so no socket is opened; the removal still runs.
  azo_LanseerTestIP6DevicesReachability(gAzoLanDeviceListHead);
  pthread_mutex_unlock(&deviceListMutex);
  EXPECT_EQ(a->LanIP6Entry.NumberIP6Address, 0u);
  EXPECT_EQ(b->LanIP6Entry.NumberIP6Address, 0u);
  EXPECT_EQ(a->state, DEVICE_ENTRY_NOT_ACTIVE);
  EXPECT_NE(b->state, DEVICE_ENTRY_NOT_ACTIVE);
  auto t = hostTable(*bed);
  EXPECT_EQ(findHost(t, "02:00:00:00:02:01"), nullptr);
  // The address is given too, because this MAC also has an IPv4 entry that must stay.
  EXPECT_EQ(findHost(t, "02:00:00:00:02:02", "fd00::202"), nullptr);
  EXPECT_NE(findHost(t, "02:00:00:00:02:02", "192.168.1.202"), nullptr);
}

// The comparison is exact, so an extra log line would fail it; the capture starts only after the
// devices are set up.
TEST_F(DeviceList, ListingTexts)
{
  pthread_mutex_lock(&deviceListMutex);
  AzoLanDeviceList_t *a = azo_LanseerAddAzoLanDevice("02:00:00:00:03:01", FALSE);
  azo_LanseerUpdateIP4Address(a, "192.168.1.31", "host31", "DHCP", nullptr, FALSE);
  azo_LanseerAddIP6Address(a, "fd00::31", nullptr, "STATIC", FALSE);
  azo_LanseerAddAzoLanDevice("02:00:00:00:03:02", FALSE);
  capture();
  azo_LanseerDisplayDevices(gAzoLanDeviceListHead);
  pthread_mutex_unlock(&deviceListMutex);
  std::vector<std::string> want = {
      "===============================Displaying LAN Devices ===============================================",
      "02:00:00:00:03:02 - DEVICE_ENTRY_CREATED - NULL",
      "\tIPV4 - UNKNOWN - 0.0.0.0 - DEVICE_ENTRY_CREATED - ",
      "02:00:00:00:03:01 - DEVICE_ENTRY_CREATED - NULL",
      "\tIPV4 - host31 - 192.168.1.31 - DEVICE_ENTRY_REFRESHED - DHCP",
      "\tIPV6 - host31 - fd00::31 - DEVICE_ENTRY_REFRESHED - STATIC",
      std::string(100, '='),
  };
  EXPECT_EQ(logTexts(done()), want);
}

}  // namespace

// The refresh lets the device list go while the ARP scanner runs: a neighbour event on the
// listener thread goes through meanwhile instead of waiting for the whole refresh.
static std::atomic<bool> g_eventApplied{false};
static LanseerRunFn g_plainRun = nullptr;
static int runWithNeighbourEvent(const char *desc, const char *const argv[], const char *outPath)
{
  if (strcmp(argv[0], "/bin/arpscan") == 0) {
    std::thread listener([] {
      azo_LanseerUpdateAzoLanDevices("fd00::77", "02:00:00:00:07:07", FALSE, AF_INET6);
      g_eventApplied = true;
      orvMdm_cleanup();
    });
    orvtest::eventually([] { return g_eventApplied.load(); }, 10000);
    int r = g_plainRun(desc, argv, outPath);
    listener.join();
    return r;
  }
  return g_plainRun(desc, argv, outPath);
}

TEST_F(DeviceList, NeighbourEventsGoThroughWhileTheRefreshWaitsForTheScanner)
{
  const char *mac = "02:00:00:00:07:07";
  setClock(1000000);
  dhcp(Record(false, mac, "192.168.1.77", "pc77"));
  gTools.output["/bin/arpscan"] = "192.168.1.77 02:00:00:00:07:07\n";
  setClock(1000000 + 60);
  g_eventApplied = false;
  g_plainRun = gLanseerSeams.run;
  gLanseerSeams.run = runWithNeighbourEvent;
  azo_lanseerRefreshDevices();
  gLanseerSeams.run = g_plainRun;
  EXPECT_TRUE(g_eventApplied.load());
  EXPECT_EQ(gTools.count("/bin/arpscan"), 1);
  pthread_mutex_lock(&deviceListMutex);
  AzoLanDeviceList_t *d = device(mac);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(azo_LanseerGetIP6Address(d, "fd00::77"), nullptr);
  EXPECT_EQ(d->LanIP4Entry.state, DEVICE_ENTRY_REACHABILITY_CONFIRMED);
  pthread_mutex_unlock(&deviceListMutex);
  EXPECT_NE(findHost(hostTable(*bed), mac, "fd00::77"), nullptr);
}
