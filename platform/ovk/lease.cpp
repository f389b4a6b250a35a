// Leases: the report's bytes, the addresses and routes on the WAN port, /var/dnsinfo.conf,
// and the connection records of the data model.
#include "orv_owners.h"
#include "ovk.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>

namespace ovk {

// Takes a DHCP lease from its raw report to the network device, the DNS file and the data model.
// decodeLeaseReport fills the LeaseReport that applyLease, writeDnsInfo and setConnectionStatus
// work from; its addresses are plain numbers with the first octet on top, so 0xC0A80501 prints as
// 192.168.5.1. Device changes are made by running `ip`. Records are found by comparing
// X_QUORIN_IfName with the port's name, and the template helpers that do so take no lock, so their
// callers must hold OrvLockGuard. readToldState reads back what setPortStatus and
// setConnectionStatus stored.
std::string dotted(UINT32 a)
{
  char b[16];
  snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
  return b;
}

// The layout is four flag bytes, seven 32-bit values at offsets 4 to 31, and a 32-byte name from
// 32 on, 64 bytes in all. A longer report is accepted and its tail ignored; a short or null one
// returns false with *out untouched.
bool decodeLeaseReport(const void *data, UINT32 len, LeaseReport *out)
{
  if (data == nullptr || len < 64)
    return false;
  const UINT8 *b = (const UINT8 *)data;
  out->assigned = b[0] != 0;
  out->expired = b[1] != 0;
  out->isDsl = b[2] != 0;
  out->found = b[3] != 0;
  UINT32 v[7];
  // Copied rather than cast, as data need not be aligned for UINT32; the values are taken in the
  // machine's own byte order.
  memcpy(v, b + 4, sizeof v);
  out->ip = v[0];
  out->mask = v[1];
  out->router = v[2];
  out->dns = v[3];
  out->dns1 = v[4];
  out->upRate = v[5];
  out->downRate = v[6];
  memcpy(out->ifName, b + 32, 32);
  // The sender may have filled all 32 bytes, so the last one is given up for the terminator.
  out->ifName[31] = '\0';
  return true;
}

static int prefixLength(UINT32 mask)
{
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n)))
    n++;
  return n;
}

// Appends the null that ends the argument list and waits for the command. The strings are not
// copied here, so they must live until the call returns; a c_str() in the argument list does.
static int run(std::initializer_list<const char *> args)
{
  std::vector<const char *> argv(args);
  argv.push_back(nullptr);
  return prctl_runCommandBlocking(argv.data(), nullptr);
}

// Only a failed address makes this false; a failed default route is logged and the lease still
// counts as applied. The address goes on before the route because the kernel refuses a gateway it
// cannot reach. After a failed add the port is left without an IPv4 address, as the old one has
// been flushed.
bool applyLease(const Port &p, const LeaseReport &r)
{
  std::string addr = dotted(r.ip) + "/" + std::to_string(prefixLength(r.mask));
  // One lease per port: what was there before goes.
  run({"ip", "-4", "addr", "flush", "dev", p.name.c_str()});
  if (run({"ip", "addr", "add", addr.c_str(), "dev", p.name.c_str()}) != 0) {
    orvLog_error("could not set %s on %s", addr.c_str(), p.name.c_str());
    return false;
  }
  // A router of 0 means the lease named none. "replace" also works where a default route already
  // exists, where "add" would fail.
  if (r.router != 0) {
    std::string gw = dotted(r.router);
    if (run({"ip", "route", "replace", "default", "via", gw.c_str(), "dev", p.name.c_str()}) != 0)
      orvLog_error("could not set the default route via %s", gw.c_str());
  }
  return true;
}

void removeLease(const Port &p) { run({"ip", "-4", "addr", "flush", "dev", p.name.c_str()}); }

void writeDnsInfo(const char *ifName, const LeaseReport *r)
{
  if (r == nullptr) {
    char path[ORV_PATH_MAX];
    if (orvRoot_path("/var/dnsinfo.conf", path, sizeof path))
      unlink(path);
    return;
  }
  // interface;address;servers: the lookup tool takes the servers from the third field on.
  std::string line = std::string(ifName) + ";" + dotted(r->ip) + ";" + dotted(r->dns) + "," + dotted(r->dns1) + "\n";
  if (orvFil_writeAtomically("/var/dnsinfo.conf", line.data(), (UINT32)line.size(), 0644) != ORVRET_SUCCESS)
    orvLog_error("could not write /var/dnsinfo.conf");
}

// Goes on after a match, so several records with the same name are all updated. The result tells
// the caller whether to try another record type.
template <class T> static bool setStatusWhere(const std::string &ifName, const char *status)
{
  bool found = false;
  OrvInstanceWalk<T> walk;
  for (auto &inst : walk) {
    if (inst->X_QUORIN_IfName && ifName == inst->X_QUORIN_IfName) {
      ORVMEM_REPLACE_STRING(inst->status, status);
      inst.obj.set(inst.iidStack);
      found = true;
    }
  }
  return found;
}

// The status field of the record named ifName: found, and whether it says text.
template <class T> static bool statusWhere(const std::string &ifName, const char *text, bool *is)
{
  // *is is written only when a record matches; otherwise the caller's value stands.
  OrvInstanceWalk<T> walk;
  for (auto &inst : walk) {
    if (inst->X_QUORIN_IfName && ifName == inst->X_QUORIN_IfName) {
      *is = inst->status && strcmp(inst->status, text) == 0;
      return true;
    }
  }
  return false;
}

void setPortStatus(const Port &p, bool up)
{
  OrvLockGuard lock(5000);
  if (!lock) {
    orvLog_error("no data-model lock: %d", lock.ret());
    return;
  }
  switch (p.role) {
  case PortRole::Dsl: {
    // The DSL record is the first one found, not matched by the port's name.
    OrvObject<WanDslIntfCfgObject> dsl;
    InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
    if (dsl.getNext(&iid) == ORVRET_SUCCESS) {
      ORVMEM_REPLACE_STRING(dsl->status, up ? "Up" : "NoSignal");
      dsl.set(iid);
    }
    break;
  }
  case PortRole::EthWan:
    // A LAN port moved to the WAN side keeps its LAN record: the carrier is still told there.
    if (!setStatusWhere<WanEthIntfObject>(p.name, up ? "Up" : "NoLink"))
      setStatusWhere<LanEthIntfObject>(p.name, up ? "Up" : "NoLink");
    break;
  case PortRole::Lan: setStatusWhere<LanEthIntfObject>(p.name, up ? "Up" : "NoLink"); break;
  }
}

// A null r blanks the address fields, so no old lease is left showing beside the new status.
template <class T> static void setConnWhere(const char *ifName, const char *status, const LeaseReport *r)
{
  OrvInstanceWalk<T> walk;
  for (auto &inst : walk) {
    if (inst->X_QUORIN_IfName == nullptr || strcmp(inst->X_QUORIN_IfName, ifName) != 0)
      continue;
    ORVMEM_REPLACE_STRING(inst->connectionStatus, status);
    ORVMEM_REPLACE_STRING(inst->externalIPAddress, r ? dotted(r->ip).c_str() : "");
    // Compiled in only for record types that have a subnetMask field; others get just the status
    // and external address.
    if constexpr (requires { inst->subnetMask; }) {
      ORVMEM_REPLACE_STRING(inst->subnetMask, r ? dotted(r->mask).c_str() : "");
      ORVMEM_REPLACE_STRING(inst->defaultGateway, r ? dotted(r->router).c_str() : "");
      std::string dns = r ? dotted(r->dns) + "," + dotted(r->dns1) : "";
      ORVMEM_REPLACE_STRING(inst->DNSServers, dns.c_str());
    }
    inst.obj.set(inst.iidStack);
  }
}

// A WAN port with no connection record yet (the DSL line's IPoE, a port the discovery found)
// gets one below the first connection device of its WAN device, as the framework's WAN side
// makes them.
void ensureConnection(const Port &p)
{
  if (p.role == PortRole::Lan)
    return;
  OrvLockGuard lock(5000);
  if (!lock)
    return;
  {
    // A record that already names the port ends the call, so calling again adds no second one.
    OrvInstanceWalk<WanIpConnObject> walk;
    for (auto &c : walk)
      if (c->X_QUORIN_IfName && p.name == c->X_QUORIN_IfName)
        return;
  }
  const char *access = p.role == PortRole::Dsl ? "DSL" : "Ethernet";
  InstanceIdStack dev = EMPTY_INSTANCE_ID_STACK;
  bool found = false;
  {
    OrvInstanceWalk<WanDevObject> walk;
    for (auto &d : walk)
      if (d->WANAccessType && strcmp(d->WANAccessType, access) == 0) {
        // Copied out because d ends with the walk, while the search for the connection device
        // below starts from it.
        dev = d.iidStack;
        found = true;
        break;
      }
  }
  if (!found)
    return;
  OrvObject<WanConnDeviceObject> conn;
  InstanceIdStack connIid = EMPTY_INSTANCE_ID_STACK;
  if (conn.getNextInSubTree(dev, &connIid) != ORVRET_SUCCESS)
    return;
  // Starts as the parent's position; orvObj_addInstance turns it into that of the new record,
  // which get and set then use.
  InstanceIdStack ip = connIid;
  if (orvObj_addInstance(MDMOID_WAN_IP_CONN, &ip) != ORVRET_SUCCESS)
    return;
  OrvObject<WanIpConnObject> rec;
  if (rec.get(ip) != ORVRET_SUCCESS)
    return;
  rec->enable = 1;
  std::string name = "ipoe_" + p.name;
  ORVMEM_REPLACE_STRING(rec->name, name.c_str());
  ORVMEM_REPLACE_STRING(rec->connectionType, "IP_Routed");
  ORVMEM_REPLACE_STRING(rec->addressingType, "DHCP");
  ORVMEM_REPLACE_STRING(rec->connectionStatus, "Disconnected");
  // This name is what later lets setConnectionStatus, readToldState and the check at the top find
  // the record.
  ORVMEM_REPLACE_STRING(rec->X_QUORIN_IfName, p.name.c_str());
  if (rec.set(ip) == ORVRET_SUCCESS)
    orvLog_notice("connection record %s made for %s", name.c_str(), p.name.c_str());
}

void setConnectionStatus(const char *ifName, const char *status, const LeaseReport *r)
{
  OrvLockGuard lock(5000);
  if (!lock) {
    orvLog_error("no data-model lock: %d", lock.ret());
    return;
  }
  setConnWhere<WanIpConnObject>(ifName, status, r);
}

// Without the lock both flags keep their former values, as they are reset only once it is held.
void readToldState(Port &p)
{
  OrvLockGuard lock(5000);
  if (!lock) {
    orvLog_error("no data-model lock: %d", lock.ret());
    return;
  }
  p.toldUp = false;
  if (p.role == PortRole::Dsl) {
    OrvObject<WanDslIntfCfgObject> dsl;
    InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
    if (dsl.getNext(&iid) == ORVRET_SUCCESS)
      p.toldUp = dsl->status && strcmp(dsl->status, "Up") == 0;
  } else if (!statusWhere<WanEthIntfObject>(p.name, "Up", &p.toldUp)) {
    statusWhere<LanEthIntfObject>(p.name, "Up", &p.toldUp);
  }
  p.toldConnected = false;
  OrvInstanceWalk<WanIpConnObject> walk;
  for (auto &c : walk)
    if (c->X_QUORIN_IfName && p.name == c->X_QUORIN_IfName && c->connectionStatus &&
        strcmp(c->connectionStatus, "Connected") == 0)
      p.toldConnected = true;
}

// The list has one entry per address, so a device can appear several times, and ifa_addr can be
// null. A failed getifaddrs also reads as "no address".
bool hasIPv4Address(const std::string &ifName)
{
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0)
    return false;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
  for (ifaddrs *a = list; a != nullptr; a = a->ifa_next)
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && a->ifa_name && ifName == a->ifa_name)
      return true;
  return false;
}

// Detaching takes the port out of whichever bridge holds it; the bridge name then serves only the
// log.
bool bridgePort(const std::string &bridge, const std::string &port, bool attach)
{
  int rc = attach ? run({"ip", "link", "set", port.c_str(), "master", bridge.c_str()})
                  : run({"ip", "link", "set", port.c_str(), "nomaster"});
  if (rc != 0)
    orvLog_error("could not %s %s %s %s", attach ? "add" : "remove", port.c_str(), attach ? "to" : "from",
                 bridge.c_str());
  return rc == 0;
}

}  // namespace ovk
