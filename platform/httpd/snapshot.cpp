// What the pages show, read in one pass under the data-model lock; the bridge's multicast
// database from rtnetlink.
#include "httpd.h"
#include "orv.h"
#include "orv_clock.h"
#include "orv_owners.h"

#include <arpa/inet.h>
#include <linux/if_bridge.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace httpd {

// Times that are subtracted from each other, such as nowSec and the start of the state, must all
// come from this one function.
static uint64_t monotonicSec() { return orvClock_monoMs() / 1000; }

// Data-model strings can be null, and building a std::string from a null pointer is undefined.
static std::string str(const char *s) { return s ? s : ""; }

// Reads an object that exists once, which is why the instance stack stays empty. False leaves the
// caller to keep its defaults.
template <class T> static bool readOne(OrvObject<T> &o)
{
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  return o.get(iid) == ORVRET_SUCCESS;
}

// The caller must hold the data-model lock during the walk. All records are read first and the
// front is trimmed after: of 30, the first 6 go, so the walk has to deliver the oldest first.
template <class T> static void counters(std::vector<Counters> &out)
{
  OrvInstanceWalk<T> walk;
  for (auto &c : walk) {
    Counters k;
    k.timeStamp = str(c->timeStamp);
    k.cpu = c->CPUUtilization;
    k.totalMem = c->TotalMemory;
    k.freeMem = c->FreeMemory;
    k.upRate = c->bearerUpstream;
    k.downRate = c->bearerDownstream;
    k.wifiErrors = c->WifiRxErr + c->WifiTxErr;
    out.push_back(std::move(k));
  }
  // The newest 24 are enough for a chart.
  if (out.size() > 24)
    out.erase(out.begin(), out.end() - 24);
}

// The clock needs a mutex of its own because readSnapshot updates it after giving up the
// data-model lock.
static std::mutex g_clockMutex;
static StateClock g_clock;

// Updating and reading back happen under one guard, so the time returned belongs to the state just
// passed in and not to one noted in between by another thread.
static void noteState(uint32_t state, uint64_t nowSec, Wan *wan)
{
  std::lock_guard<std::mutex> guard(g_clockMutex);
  g_clock.see(state, nowSec);
  if (wan) {
    wan->stateSinceSec = g_clock.since();
    wan->sinceKnown = g_clock.known();
  }
}

// Dates changes of state even when nobody opens a page; without it, a change would count from the
// next page view. If the lock or the read fails, the clock is left alone and a later call catches
// up.
void watchState()
{
  OrvLockGuard lock(1000);
  if (!lock)
    return;
  OrvObject<AzoSelfHealObject> heal;
  if (readOne(heal))
    noteState(heal->currentState, monotonicSec(), nullptr);
}

Snapshot readSnapshot(const std::string &bridge)
{
  Snapshot s;
  s.nowSec = monotonicSec();
  {
    OrvLockGuard lock(2000);
    if (!lock)
      return s;
    OrvObject<AzoSelfHealObject> heal;
    OrvObject<AzoWanModeObject> mode;
    OrvObject<AzoHijackObject> hijack;
    OrvObject<IGDDeviceInfoObject> dev;
    OrvObject<QudObject> qud;
    if (!readOne(heal))
      return s;
    s.wan.state = heal->currentState;
    s.wan.connectionType = heal->connectionType;
    s.wan.firstConnection = heal->firstConnection;
    if (readOne(mode))
      s.wan.mode = mode->wanMode;
    if (readOne(hijack)) {
      s.kindWanDown = hijack->kind1;
      s.kindUpgrade = hijack->kind2;
      s.kindFirst = hijack->kind8;
    }
    if (readOne(dev)) {
      s.firmware.model = str(dev->modelName);
      s.firmware.softwareVersion = str(dev->softwareVersion);
    }
    if (readOne(qud)) {
      s.firmware.fvcName = str(qud->FVCName);
      s.firmware.lastCheckDate = str(qud->currentDate);
      s.firmware.checksToday = qud->dailyChecksCount;
      s.firmware.upgradePerformed = qud->upgradePerformed;
    }
    // The connection shown: the connected one, else the first that is trying.
    {
      OrvInstanceWalk<WanIpConnObject> walk;
      for (auto &c : walk) {
        std::string st = str(c->connectionStatus);
        bool better = s.wan.ifName.empty() || (st == "Connected" && s.wan.status != "Connected");
        if (!better)
          continue;
        s.wan.ifName = str(c->X_QUORIN_IfName);
        s.wan.status = st;
        s.wan.address = str(c->externalIPAddress);
        s.wan.mask = str(c->subnetMask);
        s.wan.router = str(c->defaultGateway);
        s.wan.dns = str(c->DNSServers);
      }
    }
    {
      OrvObject<AzoEthWanRateObject> rate;
      if (readOne(rate)) {
        s.wan.upRate = rate->upstreamRate;
        s.wan.downRate = rate->downstreamRate;
      }
      OrvInstanceWalk<WanDslIntfCfgObject> dsl;
      for (auto &d : dsl) {
        if (s.wan.connectionType == 1 && d->upstreamCurrRate) {
          s.wan.upRate = d->upstreamCurrRate;
          s.wan.downRate = d->downstreamCurrRate;
        }
      }
    }
    std::vector<std::string> boxes;
    {
      OrvInstanceWalk<AzoZintuDeviceObject> walk;
      for (auto &z : walk) {
        if (!z->MACAddress || s.boxes.size() >= ORV_DAL_ZINTU_MAX_BOXES)
          continue;
        boxes.push_back(z->MACAddress);
        Box b;
        b.mac = str(z->MACAddress);
        b.ipv4 = str(z->IPAddress);
        b.byDhcp = z->registeredByDhcp;
        b.byUpnp = z->registeredByUpnp;
        b.txPackets = z->txPackets;
        b.txBytes = z->txBytes;
        b.rxPackets = z->rxPackets;
        b.rxBytes = z->rxBytes;
        s.boxes.push_back(std::move(b));
      }
    }
    {
      // The host table has a row per address; the page a row per device (its MAC), with the
      // IPv4 row's name and source and every IPv6 address of the device.
      OrvInstanceWalk<LanHostEntryObject> walk;
      for (auto &h : walk) {
        std::string mac = str(h->MACAddress), addr = str(h->IPAddress);
        bool v6 = addr.find(':') != std::string::npos;
        Host *dev = nullptr;
        for (Host &d : s.hosts)
          if (!mac.empty() && strcasecmp(d.mac.c_str(), mac.c_str()) == 0 && (v6 || d.ipv4.empty())) {
            dev = &d;
            break;
          }
        if (dev == nullptr) {
          if (s.hosts.size() >= 512)
            continue;
          s.hosts.emplace_back();
          dev = &s.hosts.back();
          dev->mac = mac;
          dev->interfaceType = str(h->interfaceType);
          dev->port = str(h->layer2Interface);
          dev->setTopBox = std::any_of(boxes.begin(), boxes.end(),
                                       [&](const std::string &m) { return strcasecmp(m.c_str(), mac.c_str()) == 0; });
        }
        dev->active = dev->active || h->active;
        if (v6) {
          if (dev->ipv6.size() < 8 && std::find(dev->ipv6.begin(), dev->ipv6.end(), addr) == dev->ipv6.end())
            dev->ipv6.push_back(addr);
          if (dev->name.empty())
            dev->name = str(h->hostName);
          if (dev->source.empty())
            dev->source = str(h->addressSource);
        } else {
          dev->ipv4 = addr;
          dev->name = str(h->hostName);
          dev->source = str(h->addressSource);
          if (dev->port.empty())
            dev->port = str(h->layer2Interface);
        }
      }
    }
    counters<AzoHourlyCountersObject>(s.hourly);
    counters<AzoDailyCountersObject>(s.daily);
    s.ok = true;
  }
  noteState(s.wan.state, s.nowSec, &s.wan);
  s.groups = readMdb(bridge);
  std::map<std::string, std::string> ports = readFdb(bridge);
  for (Host &h : s.hosts) {
    auto p = ports.find(macKey(h.mac));
    if (h.port.empty() && p != ports.end())
      h.port = p->second;
  }
  return s;
}

// Unpacks three levels of nested attributes: the database, an entry in it, and the entry's info,
// which starts with a fixed record. An unknown bridge gives an empty list, just like a bridge with
// no groups.
std::vector<Group> readMdb(const std::string &bridge)
{
  std::vector<Group> out;
  unsigned brIndex = if_nametoindex(bridge.c_str());
  if (brIndex == 0)
    return out;
  br_port_msg query{};
  query.family = AF_BRIDGE;
  // The kernel answers a dump of the database with RTM_GETMDB messages (notifications are
  // RTM_NEWMDB): take either.
  rtDump(RTM_GETMDB, &query, sizeof query, 0, sizeof(br_port_msg), [&](const nlmsghdr *nh) {
    if (nh->nlmsg_type != RTM_GETMDB && nh->nlmsg_type != RTM_NEWMDB)
      return true;
    br_port_msg *bpm = (br_port_msg *)NLMSG_DATA(nh);
    // The dump covers all bridges of the namespace, so the others are filtered out here.
    if (bpm->ifindex != brIndex)
      return true;
    // The length must be signed: stepping past the last attribute subtracts its padded size and
    // can go below zero, which an unsigned value would turn into a huge remainder.
    int alen = (int)(nh->nlmsg_len - NLMSG_LENGTH(sizeof *bpm));
    for (rtattr *a = (rtattr *)((char *)bpm + NLMSG_ALIGN(sizeof *bpm)); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
      if (a->rta_type != MDBA_MDB)
        continue;
      int elen = (int)RTA_PAYLOAD(a);
      for (rtattr *e = (rtattr *)RTA_DATA(a); RTA_OK(e, elen); e = RTA_NEXT(e, elen)) {
        if (e->rta_type != MDBA_MDB_ENTRY)
          continue;
        int ilen = (int)RTA_PAYLOAD(e);
        for (rtattr *i = (rtattr *)RTA_DATA(e); RTA_OK(i, ilen); i = RTA_NEXT(i, ilen)) {
          if (i->rta_type != MDBA_MDB_ENTRY_INFO || RTA_PAYLOAD(i) < sizeof(br_mdb_entry))
            continue;
          br_mdb_entry ent;
          memcpy(&ent, RTA_DATA(i), sizeof ent);
          Group g;
          char name[IF_NAMESIZE] = "";
          // If the interface has vanished since the dump, its index is shown instead of a name.
          g.port = if_indextoname(ent.ifindex, name) ? name : std::to_string(ent.ifindex);
          char addr[INET6_ADDRSTRLEN] = "";
          // The protocol is an EtherType in network byte order. Entries that are neither IPv4 nor
          // IPv6 are skipped, as they have no IP group to show.
          if (ntohs(ent.addr.proto) == 0x0800)
            inet_ntop(AF_INET, &ent.addr.u.ip4, addr, sizeof addr);
          else if (ntohs(ent.addr.proto) == 0x86dd)
            inet_ntop(AF_INET6, &ent.addr.u.ip6, addr, sizeof addr);
          else
            continue;
          g.group = addr;
          g.permanent = ent.state == MDB_PERMANENT;
          // The source of an (S,G) entry follows the record as an attribute.
          int xlen = (int)RTA_PAYLOAD(i) - (int)RTA_ALIGN(sizeof ent);
          for (rtattr *x = (rtattr *)((char *)RTA_DATA(i) + RTA_ALIGN(sizeof ent)); xlen > 0 && RTA_OK(x, xlen);
               x = RTA_NEXT(x, xlen)) {
            if (x->rta_type != MDBA_MDB_EATTR_SOURCE)
              continue;
            char src[INET6_ADDRSTRLEN] = "";
            // The payload's length tells the family. With any other length the source stays empty,
            // which the page shows as "any".
            if (RTA_PAYLOAD(x) == 4)
              inet_ntop(AF_INET, RTA_DATA(x), src, sizeof src);
            else if (RTA_PAYLOAD(x) == 16)
              inet_ntop(AF_INET6, RTA_DATA(x), src, sizeof src);
            g.source = src;
          }
          out.push_back(std::move(g));
        }
      }
    }
    // Tested once per message, so the list can end somewhat above 1024 entries.
    return out.size() < 1024;
  });
  // Gives the table the same order on each load. The comparison is by text, so "eth10" comes
  // before "eth2".
  std::sort(out.begin(), out.end(), [](const Group &a, const Group &b) {
    return a.port != b.port ? a.port < b.port : a.group != b.group ? a.group < b.group : a.source < b.source;
  });
  return out;
}

}  // namespace httpd
