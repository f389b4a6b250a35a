// ovk start-up and loop: bus, carrier watch, the boot event once the daemons are up.
#include "brplat.h"
#include "orv_clock.h"
#include "orv_daemon.h"
#include "orv_owners.h"
#include "ovk.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <net/if.h>
#include <time.h>
#include <unistd.h>

namespace ovk {

// Runs the keeper's single loop, which waits on the message bus and the rtnetlink socket and keeps
// each port's role, carrier and lease state in step with what it announces. Carriers are recorded
// from the start but announced only after the boot event, when boot replays the ports that are up.
// Lease reports and port moves arrive through handle, which changes the system first and sends the
// matching event afterwards.
Port *Keeper::find(const std::string &name)
{
  for (Port &p : cfg.ports)
    if (p.name == name)
      return &p;
  return nullptr;
}

// May move the whole vector, so pointers from an earlier find are invalid afterwards. Duplicates
// are not checked here; callers try find first.
Port &Keeper::add(const std::string &name, PortRole role)
{
  cfg.ports.push_back(Port{name, role});
  return cfg.ports.back();
}

// Builds header and body in one buffer, since the body follows the header directly. More than 64
// bytes are cut, and data must not be null when len is above 0. A failed send is only logged.
void Keeper::sendEvent(OrvMsgType type, const void *data, UINT32 len, UINT32 word)
{
  alignas(OrvMsgHeader) char buf[sizeof(OrvMsgHeader) + 64] = {};
  OrvMsgHeader *h = (OrvMsgHeader *)buf;
  if (len > 64)
    len = 64;
  h->type = type;
  h->src = EID_OVK;
  h->dst = EID_PIVD;
  h->flags.event = 1;
  h->wordData = word;
  h->dataLength = len;
  if (len)
    memcpy(ORV_MSG_DATA(h), data, len);
  OrvRet r = orvMsg_send(msgHandle, h);
  if (r != ORVRET_SUCCESS)
    orvLog_error("could not send event 0x%x: %d", type, r);
  else
    orvLog_notice("event 0x%x sent", type);
}

void Keeper::sendLink(OrvMsgType type, const Port &p)
{
  linkUpDownMsgBody b{};
  b.isDSL = p.role == PortRole::Dsl;
  b.dhcpcRequired = 1;
  snprintf(b.layer2InterfaceName, sizeof b.layer2InterfaceName, "%s", p.name.c_str());
  sendEvent(type, &b, sizeof b);
}

static bool g_booted = false;

void Keeper::carrierChanged(Port &p, bool up)
{
  if (p.known && p.carrier == up)
    return;
  p.known = true;
  p.carrier = up;
  orvLog_notice("%s carrier %s", p.name.c_str(), up ? "up" : "down");
  setPortStatus(p, up);
  if (!g_booted)
    return;  // told as the state at boot
  if (p.role == PortRole::Lan) {
    sendLink(up ? ORV_MSG_ETH_LINK_UP : ORV_MSG_ETH_LINK_DOWN, p);
    return;
  }
  if (up) {
    if (p.role == PortRole::Dsl)
      sendEvent(ORV_MSG_AZO_WAN_TRAINING);
    ensureConnection(p);
    setConnectionStatus(p.name.c_str(), "Connecting", nullptr);
    sendLink(ORV_MSG_WAN_LINK_UP, p);
    return;
  }
  setConnectionStatus(p.name.c_str(), "Disconnected", nullptr);
  if (p.connected) {
    p.connected = false;
    removeLease(p);
    writeDnsInfo(p.name.c_str(), nullptr);
    sendEvent(ORV_MSG_WAN_CONNECTION_DOWN);
    reloadMulticast();
  }
  sendLink(ORV_MSG_WAN_LINK_DOWN, p);
}

// What a keeper has told the daemons that the data model does not hold. It lives in /var, which
// a boot starts empty, so a keeper that finds it was started again after one before it died.
static constexpr const char *kStateFile = "/var/ovk.state";

void Keeper::saveState()
{
  std::string s = "booted\n";
  if (timeSynchronised)
    s += "time-synchronised\n";
  if (orvFil_writeAtomically(kStateFile, s.data(), (UINT32)s.size(), 0644) != ORVRET_SUCCESS)
    orvLog_error("could not write %s", kStateFile);
}

static void loadState(Keeper &k)
{
  UINT8 buf[256];
  UINT32 len = sizeof buf - 1;
  if (!orvFil_isFilePresent(kStateFile) || orvFil_copyToBuffer(kStateFile, buf, &len) != ORVRET_SUCCESS)
    return;
  buf[len < sizeof buf ? len : sizeof buf - 1] = '\0';
  k.restarted = strstr((const char *)buf, "booted\n") != nullptr;
  k.timeSynchronised = strstr((const char *)buf, "time-synchronised\n") != nullptr;
}

// A LAN port found outside the bridge when the keeper starts was moved to the WAN side by a
// keeper before it (and left there by a reboot that does not rebuild the bridge).
void Keeper::takeMovedPort(Port &p)
{
  p.role = PortRole::EthWan;
  if (brplat_mark_wan_device(p.name.c_str(), 1) != 0)
    orvLog_error("could not mark %s as a WAN device", p.name.c_str());
  firewallWanDevice(p.name, true);
  ensureConnection(p);
  orvLog_notice("%s found on the WAN side", p.name.c_str());
}

void Keeper::linkSeen(Port &p, bool up, int master)
{
  // Only what the keeper finds at its start: later a port leaves the bridge by its own move.
  if (!g_booted && !p.known && p.role == PortRole::Lan && master == 0 && if_nametoindex(cfg.bridge.c_str()) != 0 &&
      if_nametoindex(p.name.c_str()) != 0)
    takeMovedPort(p);
  carrierChanged(p, up);
}

// A keeper started again: the daemons know the WAN as the one before it told them (the data
// model holds it), so only what changed since then is told.
static void adopt(Keeper &k)
{
  orvLog_notice("started again: taking the WAN as it is");
  bool reload = false;
  for (Port &p : k.cfg.ports) {
    bool up = p.known && p.carrier;
    p.known = true;
    p.carrier = p.toldUp;
    if (p.role != PortRole::Lan && p.toldConnected) {
      if (p.toldUp && !up) {
        p.connected = true;  // dropped with the link just below
      } else if (up && hasIPv4Address(p.name)) {
        p.connected = true;
        orvLog_notice("%s connected", p.name.c_str());
      } else {
        // Told connected, but the lease is no longer on the port.
        removeLease(p);
        setConnectionStatus(p.name.c_str(), up ? "Connecting" : "Disconnected", nullptr);
        writeDnsInfo(p.name.c_str(), nullptr);
        k.sendEvent(ORV_MSG_WAN_CONNECTION_DOWN);
        reload = true;
      }
    }
    k.carrierChanged(p, up);
  }
  if (reload)
    k.reloadMulticast();
}

static void boot(Keeper &k)
{
  g_booted = true;
  if (k.restarted) {
    adopt(k);
    return;
  }
  k.sendEvent(ORV_MSG_SYSTEM_BOOT);
  k.saveState();
  // The proxy started before these settings were written.
  k.reloadMulticast();
  for (Port &p : k.cfg.ports) {
    if (!p.carrier)
      continue;
    p.known = false;
    k.carrierChanged(p, true);
  }
}

void Keeper::handle(const OrvMsgHeader *msg)
{
  switch (msg->type) {
  case ORV_MSG_DHCPC_STATE_CHANGED: {
    LeaseReport r;
    if (!decodeLeaseReport(ORV_MSG_DATA(msg), msg->dataLength, &r)) {
      orvLog_error("lease report of %u bytes ignored", msg->dataLength);
      break;
    }
    Port *p = find(r.ifName);
    if (r.assigned) {
      if (p == nullptr)
        p = &add(r.ifName, PortRole::EthWan);
      ensureConnection(*p);
      if (!applyLease(*p, r))
        break;
      p->connected = true;
      setConnectionStatus(p->name.c_str(), "Connected", &r);
      writeDnsInfo(p->name.c_str(), &r);
      sendEvent(ORV_MSG_WAN_CONNECTION_UP);
      reloadMulticast();
      // The framework's time client synchronises over the first connection; there is no time
      // server behind the lab's WAN, so the keeper says it for it (state 2, synchronised).
      if (!timeSynchronised) {
        timeSynchronised = true;
        sendEvent(ORV_MSG_SNTP_STATE_CHANGED, nullptr, 0, 2);
        saveState();
      }
    } else if (r.expired) {
      // Expiry reports carry no name on some paths: drop whichever lease is up.
      for (Port &q : cfg.ports) {
        if (!q.connected || (r.ifName[0] && q.name != r.ifName))
          continue;
        q.connected = false;
        removeLease(q);
        setConnectionStatus(q.name.c_str(), "Connecting", nullptr);
        writeDnsInfo(q.name.c_str(), nullptr);
        sendEvent(ORV_MSG_WAN_CONNECTION_DOWN);
        reloadMulticast();
      }
    } else if (r.found && p != nullptr && p->role == PortRole::Lan) {
      // The operator's network is behind this LAN port: it becomes the Ethernet WAN.
      if (!bridgePort(cfg.bridge, p->name, false))
        break;
      p->role = PortRole::EthWan;
      if (brplat_mark_wan_device(p->name.c_str(), 1) != 0)
        orvLog_error("could not mark %s as a WAN device", p->name.c_str());
      firewallWanDevice(p->name, true);
      orvLog_notice("%s moved to the WAN side", p->name.c_str());
      ensureConnection(*p);
      if (p->carrier) {
        setConnectionStatus(p->name.c_str(), "Connecting", nullptr);
        sendLink(ORV_MSG_WAN_LINK_UP, *p);
      }
    }
    break;
  }
  case ORV_MSG_MOVE_ETHPORT_TO_BRIDGE: {
    std::string name = "eth" + std::to_string(msg->wordData);
    Port *p = find(name);
    OrvRet ret = ORVRET_SUCCESS;
    if (p == nullptr || msg->wordData > 9) {
      ret = ORVRET_INVALID_ARGUMENTS;
    } else if (p->role != PortRole::Lan) {
      if (p->connected) {
        p->connected = false;
        removeLease(*p);
        writeDnsInfo(p->name.c_str(), nullptr);
        setConnectionStatus(p->name.c_str(), "Disconnected", nullptr);
        sendEvent(ORV_MSG_WAN_CONNECTION_DOWN);
        reloadMulticast();
      }
      if (bridgePort(cfg.bridge, name, true)) {
        p->role = PortRole::Lan;
        brplat_mark_wan_device(name.c_str(), 0);
        firewallWanDevice(name, false);
        orvLog_notice("%s moved back to %s", name.c_str(), cfg.bridge.c_str());
        if (p->carrier)
          sendLink(ORV_MSG_ETH_LINK_UP, *p);
      } else {
        ret = ORVRET_INTERNAL_ERROR;
      }
    }
    if (msg->flags.request)
      orvMsg_sendReply(msgHandle, msg, ret);
    break;
  }
  default:
    if (msg->flags.request)
      orvMsg_sendReply(msgHandle, msg, ORVRET_METHOD_NOT_SUPPORTED);
    break;
  }
}

}  // namespace ovk

using namespace ovk;

// The handler only sets this flag, and the main loop tests it on each round.
static volatile sig_atomic_t g_stop = 0;
static void onSignal(int) { g_stop = 1; }

static UINT64 nowMs() { return orvClock_monoMs(); }

// Appends to out, so a repeated option adds to the earlier ones. Empty names and those over 15
// characters, the kernel's limit, are skipped: "eth1,,eth2" gives two names.
static void splitList(const char *list, std::vector<std::string> &out)
{
  std::string s(list);
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string name = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!name.empty() && name.size() < 16)
      out.push_back(name);
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
}

// A name given twice keeps its first role: with "-d ptm0 -e ptm0" it stays a DSL port.
static void addList(Keeper &k, const char *list, PortRole role)
{
  std::vector<std::string> names;
  splitList(list, names);
  for (const std::string &name : names)
    if (k.find(name) == nullptr)
      k.add(name, role);
}

int main(int argc, char **argv)
{
  static Keeper k;
  OrvLogLevel level = LOG_LEVEL_NOTICE;
  int c;
  while ((c = getopt(argc, argv, "d:e:l:b:B:M:p:v:m:")) != -1) {
    switch (c) {
    case 'd': addList(k, optarg, PortRole::Dsl); break;
    case 'e': addList(k, optarg, PortRole::EthWan); break;
    case 'l': addList(k, optarg, PortRole::Lan); break;
    case 'b': k.cfg.bridge = optarg; break;
    case 'B': k.cfg.bootDelayMs = atoi(optarg); break;
    case 'M': splitList(optarg, k.cfg.multicastWan); break;
    case 'p': k.cfg.wanPing = atoi(optarg) != 0; break;
    case 'v': level = orvLog_levelFromVerbosity(atoi(optarg)); break;
    default: break;
    }
  }
  OrvRet r = orvDaemon_startStandIn(EID_OVK, "ovk", level, onSignal, &k.msgHandle);
  if (r != ORVRET_SUCCESS) {
    orvLog_error("orvMsg_init failed: %d", r);
    return 1;
  }
  // Before anything listens on the WAN side.
  firewallStart(k.cfg);
  // The DSL and Ethernet-WAN ports are the WAN devices the bridge layer answers for.
  for (const Port &p : k.cfg.ports)
    if (p.role != PortRole::Lan && brplat_mark_wan_device(p.name.c_str(), 1) != 0)
      orvLog_error("could not mark %s as a WAN device", p.name.c_str());
  SINT32 shm = 0;
  if ((r = orvMdm_init(EID_OVK, k.msgHandle, &shm)) != ORVRET_SUCCESS) {
    orvLog_error("orvMdm_init failed: %d", r);
    return 1;
  }
  loadState(k);
  if (k.restarted)
    for (Port &p : k.cfg.ports)
      readToldState(p);
  k.writeMulticastSettings();
  int busFd = -1;
  orvMsg_getEventHandle(k.msgHandle, &busFd);
  int nl = linksOpen();
  if (nl < 0 || !linksDump(nl)) {
    orvLog_error("no rtnetlink");
    return 1;
  }
  // Started again, the daemons are up already: only the carriers' answers are waited for.
  int delay = k.cfg.bootDelayMs > 0 ? k.cfg.bootDelayMs : 0;
  if (k.restarted && delay > 300)
    delay = 300;
  UINT64 bootAt = nowMs() + (UINT64)delay;
  bool booted = false;
  while (!g_stop) {
    int timeout = -1;
    if (!booted) {
      UINT64 now = nowMs();
      if (now >= bootAt) {
        booted = true;
        boot(k);
        continue;
      }
      timeout = (int)(bootAt - now);
    }
    pollfd fds[2] = {{busFd, POLLIN, 0}, {nl, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0)
      continue;
    if (fds[1].revents)
      linksRead(nl, k);
    if (fds[0].revents) {
      OrvMsgOwner msg;
      OrvStandardMsg kind = orvMsg_receiveStandard(k.msgHandle, msg.out());
      if (kind == ORV_STANDARD_TERMINATE || kind == ORV_STANDARD_BUS_LOST)
        break;
      if (kind == ORV_STANDARD_OWN)
        k.handle(msg.get());
    }
  }
  close(nl);
  orvMdm_cleanup();
  orvMsg_cleanup(&k.msgHandle);
  return 0;
}
