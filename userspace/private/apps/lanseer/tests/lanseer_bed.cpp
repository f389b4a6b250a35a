// Test support for lanseer.
#include "lanseer_bed.h"

#include "orv_owners.h"

#include <stdio.h>
#include <string.h>

namespace lanseertest {

// Swaps the daemon's command runner and clock through gLanseerSeams, makes the bridge texts and
// host-info messages its code reads, and reads back or clears what it wrote. Text put in
// gTools.output is what a later fake command leaves in its file, and gTools.calls grows with each
// run. Both stay as they are when useFakeTools switches runners.
FakeTools gTools;

// The prefix is matched against the joined command line, so "brctl show" also counts "brctl
// showmacs br0".
int FakeTools::count(const std::string &prefix) const
{
  int n = 0;
  for (const auto &c : calls)
    n += c.compare(0, prefix.size(), prefix) == 0;
  return n;
}

static int fakeRun(const char *desc, const char *const argv[], const char *outPath)
{
  (void)desc;
  std::string line;
  for (int i = 0; argv[i]; i++)
    line += (i ? " " : "") + std::string(argv[i]);
  gTools.calls.push_back(line);
  std::string key = argv[0];
  // Of brctl's arguments only the first joins the key, so "brctl showmacs br0" takes its text from
  // "brctl showmacs".
  if (key == "brctl" && argv[1])
    key += std::string(" ") + argv[1];
  std::string outFile;
  if (outPath)
    outFile = outPath;
  else if (key == "/bin/arpscan")
    outFile = "/tmp/arpscan.txt";
  if (outFile.empty())
    return 0;
  char rooted[ORV_PATH_MAX];
  orvRoot_path(outFile.c_str(), rooted, sizeof(rooted));
  auto it = gTools.output.find(key);
  // A program without an entry still gets its file, only empty.
  orvtest::writeFile(rooted, it == gTools.output.end() ? "" : it->second);
  return 0;
}

static LanseerRunFn realRun = nullptr;

void useFakeTools(bool fake)
{
  // Saved once, while the seam still holds the real runner. Saving at each call would keep fakeRun
  // as the real one after a second useFakeTools(true).
  if (realRun == nullptr)
    realRun = gLanseerSeams.run;
  gLanseerSeams.run = fake ? fakeRun : realRun;
}

std::string brctlShow(const std::vector<std::string> &ports)
{
  std::string s = "bridge name\tbridge id\t\tSTP enabled\tinterfaces\n";
  for (size_t i = 0; i < ports.size(); i++) {
    // The first port shares the line of the bridge; each later one has a line of tabs and its name
    // alone.
    if (i == 0)
      s += "br0\t\t8000.0a0000000001\tno\t\t" + ports[i] + "\n";
    else
      s += "\t\t\t\t\t\t\t" + ports[i] + "\n";
  }
  if (ports.empty())
    s += "br0\t\t8000.0a0000000001\tno\t\t\n";
  return s;
}

std::string brctlShowmacs(const std::vector<std::pair<int, std::string>> &macs)
{
  std::string s = "port no\tmac addr\t\tis local?\tageing timer\n";
  for (const auto &m : macs) {
    char line[128];
    snprintf(line, sizeof(line), "%3i\t%s\tno\t\t   1.23\n", m.first, m.second.c_str());
    s += line;
  }
  return s;
}

static long gFakeSecs = 0;
static void fakeClock(struct timeval *tv)
{
  tv->tv_sec = gFakeSecs;
  tv->tv_usec = 0;
}
static LanseerClockFn realClock = nullptr;

void setClock(long secs)
{
  // Whatever clock is in place at the first call is the one useRealClock puts back.
  if (realClock == nullptr)
    realClock = gLanseerSeams.clock;
  gFakeSecs = secs;
  gLanseerSeams.clock = fakeClock;
  lanseer_updateCurrTime();
}

void useRealClock()
{
  if (realClock)
    gLanseerSeams.clock = realClock;
}

// Takes no lock, so no other thread may be using the list meanwhile. Each Next is read before its
// node is freed.
void clearDevices()
{
  AzoLanDeviceList_t *d = gAzoLanDeviceListHead;
  while (d) {
    AzoLanDeviceList_t *next = d->Next;
    AzoIP6AddressList_t *n = d->LanIP6Entry.ip6AddrList;
    while (n) {
      AzoIP6AddressList_t *nn = n->Next;
      orvMem_free(n);
      n = nn;
    }
    orvMem_free(d);
    d = next;
  }
  gAzoLanDeviceListHead = nullptr;
}

static std::string text(const char *s) { return s ? s : ""; }

// Copies the rows under the bed's lock, so the result stays valid after the walk. Null texts
// become empty ones.
std::vector<HostEntry> hostTable(orvtest::TestBed &bed)
{
  std::vector<HostEntry> v;
  bed.withLock([&] {
    OrvInstanceWalk<LanHostEntryObject> walk;
    for (auto &h : walk) {
      HostEntry e;
      e.iid = h.iidStack;
      e.ip = text(h->IPAddress);
      e.mac = text(h->MACAddress);
      e.hostName = text(h->hostName);
      e.addressSource = text(h->addressSource);
      e.interfaceType = text(h->interfaceType);
      e.lease = h->leaseTimeRemaining;
      e.active = h->active;
      v.push_back(e);
    }
  });
  return v;
}

// An empty ip matches any address, and the first match wins. The result points into t, so t must
// outlive it.
const HostEntry *findHost(const std::vector<HostEntry> &t, const std::string &mac, const std::string &ip)
{
  for (const auto &e : t) {
    if (strcasecmp(e.mac.c_str(), mac.c_str()) == 0 && (ip.empty() || e.ip == ip))
      return &e;
  }
  return nullptr;
}

void clearTables(orvtest::TestBed &bed)
{
  for (MdmObjectId oid :
       {MDMOID_LAN_HOST_ENTRY, MDMOID_MANAGEABLE_DEVICE, MDMOID_AZO_ZINTU_DEVICE, MDMOID_LAN_WLAN_ASSOC_DEVICE}) {
    auto all = bed.instances(oid);
    // The identifiers were collected beforehand, so no walk runs over a table that is being
    // changed.
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      bed.deleteInstance(oid, *it);
  }
}

Record::Record(bool del, const std::string &mac, const std::string &ip, const std::string &host,
               const std::string &source, const std::string &clientid)
{
  body.deleteHost = del ? 1 : 0;
  body.leaseTimeRemaining = 86400;
  lanseer_copy(body.ifName, "br0");
  lanseer_copy(body.macAddr, mac.c_str());
  lanseer_copy(body.ipAddr, ip.c_str());
  lanseer_copy(body.hostName, host.c_str());
  lanseer_copy(body.addressSource, source.c_str());
  lanseer_copy(body.clientid, clientid.c_str());
}

Record &Record::vendor(const std::string &oui, const std::string &serial, const std::string &cls)
{
  lanseer_copy(body.oui, oui.c_str());
  lanseer_copy(body.serialNum, serial.c_str());
  lanseer_copy(body.productClass, cls.c_str());
  return *this;
}

std::vector<char> recordMessage(const Record &r, UINT32 src, UINT32 length)
{
  // The length field may differ from the body on purpose. The buffer always has room for the whole
  // body, which the copy below needs, and a greater length is filled up with zeros.
  std::vector<char> buf(sizeof(OrvMsgHeader) + (length > sizeof(r.body) ? length : sizeof(r.body)), 0);
  OrvMsgHeader *h = (OrvMsgHeader *)buf.data();
  *h = OrvMsgHeader EMPTY_MSG_HEADER;
  h->type = ORV_MSG_DHCPD_HOST_INFO;
  h->src = (OrvEntityId)src;
  h->dst = EID_LANSEER;
  h->flags.event = 1;
  h->dataLength = length;
  memcpy(h + 1, &r.body, sizeof(r.body));
  return buf;
}

std::vector<std::string> logTexts(const std::string &log)
{
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find('\n', pos);
    if (end == std::string::npos)
      end = log.size();
    std::string line = log.substr(pos, end - pos);
    size_t p = 0;
    // Steps over four colons, so "a:b:c:12:x:y" gives "x:y". A line with fewer colons is dropped.
    for (int i = 0; i < 4 && p != std::string::npos; i++) {
      p = line.find(':', p);
      if (p != std::string::npos)
        p++;
    }
    if (p != std::string::npos)
      out.push_back(line.substr(p));
    pos = end + 1;
  }
  return out;
}

bool hasText(const std::string &log, const std::string &t) { return log.find(t) != std::string::npos; }

AzoLanDeviceList_t *device(const std::string &mac) { return azo_LanseerGetAzoLanDevice(mac.c_str(), FALSE, FALSE); }

// A failed assert ends only this helper; the calling test goes on with the failure recorded.
void addStation(orvtest::TestBed &bed, const std::string &mac)
{
  InstanceIdStack s = orvtest::iid({1, 1});
  ASSERT_EQ(bed.addInstance(MDMOID_LAN_WLAN_ASSOC_DEVICE, s), ORVRET_SUCCESS);
  ASSERT_EQ(bed.setField(MDMOID_LAN_WLAN_ASSOC_DEVICE, s, "associatedDeviceMACAddress", mac), ORVRET_SUCCESS);
}

}  // namespace lanseertest
