// One snapshot: kernel figures, LAN hosts by medium and the active WAN link.
#include "vitalsd.h"

#include <string.h>
#include <strings.h>

namespace {

// Finds word anywhere in text, ignoring case.
bool containsNoCase(const char *text, const char *word)
{
  if (text == nullptr)
    return false;
  size_t n = strlen(word);
  // Running off the end isn't possible: the comparison stops at the terminating zero.
  for (const char *p = text; *p; p++)
    if (strncasecmp(p, word, n) == 0)
      return true;
  return false;
}

void dumpCounters(const VitalsdCounters *c)
{
  // 89 signs, a space and the terminating zero make 91.
  char line[91];
  memset(line, '=', 89);
  line[89] = ' ';
  line[90] = '\0';
  orvLog_debug("Dumping  Counter Stats ");
  orvLog_debug("%s", line);
  orvLog_debug("CPUUtilization, TotalMemory, FreeMemory, WanLinkType, MaxUpstream, MaxDownStream,bearerUpstream, "
               "bearerDownstream,WifiRxPkt, WifiRxErr, WifiRxDrop, WifiTxPkt, WifiTxErr, WifiTxDrop ");
  // The casts make each argument fit %d whatever the width of its field.
  orvLog_debug("%d, %d, %d, %s, %d, %d, %d, %d, %d, %d, %d, %d, %d, %d ", (int)c->CPUUtilization, (int)c->TotalMemory,
               (int)c->FreeMemory, c->WanLinkType, (int)c->MaxUpstream, (int)c->MaxDownStream, (int)c->bearerUpstream,
               (int)c->bearerDownstream, (int)c->WifiRxPkt, (int)c->WifiRxErr, (int)c->WifiRxDrop, (int)c->WifiTxPkt,
               (int)c->WifiTxErr, (int)c->WifiTxDrop);
  orvLog_debug("%s", line);
}

// The Ethernet WAN when it is connected: true when a connection on an "eth" interface is up.
bool ethWanConnected()
{
  OrvInstanceWalk<WanIpConnObject> walk;
  for (auto &conn : walk) {
    orvLog_debug("wan ipCon Connection %s Status = %s", conn->name ? conn->name : "",
                 conn->connectionStatus ? conn->connectionStatus : "");
    // Tests for null before strncmp. Only the prefix counts, so a name such as eth0.1 matches as
    // well.
    if (conn->X_QUORIN_IfName && strncmp(conn->X_QUORIN_IfName, "eth", 3) == 0 &&
        orvUtl_strcmp(conn->connectionStatus, "Connected") == 0)
      return true;
  }
  return false;
}

}  // namespace

// Adds to the counts already there, so the caller has to clear them first.
void getConnectedDevicesCount(VitalsdCounters *c)
{
  OrvLockGuard lock(VITALSD_LOCK_TIMEOUT_MS);
  if (!lock) {
    orvLog_error("failed to get lock, ret=%d", lock.ret());
    return;
  }
  InstanceIdStack lanIid = EMPTY_INSTANCE_ID_STACK;
  LanDevObject *lanDev = nullptr;
  if (dalLan_getLanDevByBridgeIfName("br0", &lanIid, &lanDev) != ORVRET_SUCCESS) {
    orvLog_error("could not find bridge ifname br0");
    return;
  }
  // Takes over the object from the lookup, so it is released on leaving the function.
  OrvObject<LanDevObject> owned(lanDev);
  OrvInstanceWalk<LanHostEntryObject> hosts(lanIid, OGF_NO_VALUE_UPDATE);
  for (auto &host : hosts) {
    // A host with another type, or none, is counted in neither group.
    if (containsNoCase(host->interfaceType, "Ethernet"))
      c->ethernetHostCount++;
    else if (containsNoCase(host->interfaceType, "802.11"))
      c->wifiHostCount++;
  }
}

void getWanLinkStats(VitalsdCounters *c)
{
  OrvLockGuard lock(VITALSD_LOCK_TIMEOUT_MS);
  if (!lock) {
    orvLog_error("failed to get lock, ret=%d", lock.ret());
    snprintf(c->WanLinkType, sizeof(c->WanLinkType), "NONE");
    return;
  }
  // A connected Ethernet WAN settles the matter; the DSL lines are then not looked at.
  if (ethWanConnected()) {
    const InstanceIdStack top = EMPTY_INSTANCE_ID_STACK;
    OrvObject<AzoEthWanRateObject> rate;
    if (rate.get(top) == ORVRET_SUCCESS) {
      snprintf(c->WanLinkType, sizeof(c->WanLinkType), "WANOE");
      // Ethernet has one rate per direction, so maximum and bearer get the same value.
      c->MaxUpstream = c->bearerUpstream = rate->maxUpstreamRate;
      c->MaxDownStream = c->bearerDownstream = rate->maxDownstreamRate;
    }
    return;
  }
  // The DSL line that counts is the first (line number 0) of a bonded pair.
  OrvInstanceWalk<WanDslIntfCfgObject> dsl;
  for (auto &line : dsl) {
    orvLog_debug("got  MDMOID_WAN_DSL_INTF_CFG Object ");
    if (line->enable && orvUtl_strcmp(line->status, "Up") == 0 && line->X_QUORIN_LineNumber == 0) {
      snprintf(c->WanLinkType, sizeof(c->WanLinkType), "DSL");
      // Here the two differ: the maximum is what the line could reach, the bearer rate what it
      // runs at now.
      c->MaxUpstream = line->upstreamMaxRate;
      c->MaxDownStream = line->downstreamMaxRate;
      c->bearerUpstream = line->upstreamCurrRate;
      c->bearerDownstream = line->downstreamCurrRate;
      return;
    }
  }
  orvLog_debug("No WAN Links found ");
  snprintf(c->WanLinkType, sizeof(c->WanLinkType), "NONE");
}

// Expects cleared counters. The dump comes last so that it shows all results.
void collectVitalsdCounters(VitalsdCounters *c)
{
  getCPUUtilization(c);
  getAvailableMemory(c);
  getConnectedDevicesCount(c);
  getWanLinkStats(c);
  getWifiStats(c);
  dumpCounters(c);
}

void azoVitalsdCollectCounters(VitalsdState *s)
{
  orvLog_debug("Collect  counters");
  // Clears only the counters; snapshotCount has to survive from one call to the next.
  memset(&s->counters, 0, sizeof(s->counters));
  s->snapshotCount++;
  collectVitalsdCounters(&s->counters);
  azoVitalsdStoreHourlyCounters(&s->counters);
  // The count is raised before this test, so call number VITALSD_SNAPSHOTS_PER_DAY stores its
  // hourly record first, then the daily one, and restarts the count.
  if (s->snapshotCount >= VITALSD_SNAPSHOTS_PER_DAY) {
    azoVitalsdStoreDailyCounters(s);
    s->snapshotCount = 0;
  }
}
