// The set-top box registry: one AzoZintuDeviceObject per box, keyed by its MAC address.
// A box may be vouched for by the DHCP side (lanseer) and by SSDP (azozintuupnp); each source
// is kept as a flag of the one entry, and the entry goes when the last source withdraws it.
#include "orv_dal.h"
#include "orv_owners.h"
#include "orv_log.h"
#include "orv_mem.h"
#include "orv_utl.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

constexpr UINT32 kLockTimeoutMs = 5000;

// One registry record and where it lives.
struct Entry {
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  OrvObject<AzoZintuDeviceObject> obj;
};

// Source texts the registry knows; anything else is refused rather than stored unaccounted.
enum Source { SOURCE_NONE, SOURCE_DHCP, SOURCE_UPNP };

Source sourceOf(const char *source)
{
  if (orvUtl_strcasecmp(source, "DHCP") == 0)
    return SOURCE_DHCP;
  if (orvUtl_strcasecmp(source, "UPNP") == 0)
    return SOURCE_UPNP;
  return SOURCE_NONE;
}

// Where each box was last found. Only a hint, always checked against the data model: a query
// for a known box then costs one read instead of a walk over the whole registry (one round trip
// to pivd per entry), which an announcement of every registered box would pay.
struct Hint {
  char mac[MAC_STR_LEN + 1];
  InstanceIdStack iid;
};
constexpr int kHints = 64;
std::mutex g_hintMutex;
Hint g_hints[kHints];
int g_nextHint = 0;

bool hintFor(const char *mac, InstanceIdStack *iid)
{
  std::lock_guard<std::mutex> g(g_hintMutex);
  for (const Hint &h : g_hints) {
    if (strcmp(h.mac, mac) == 0) {
      *iid = h.iid;
      return true;
    }
  }
  return false;
}

void rememberHint(const char *mac, const InstanceIdStack &iid)
{
  std::lock_guard<std::mutex> g(g_hintMutex);
  for (Hint &h : g_hints) {
    if (strcmp(h.mac, mac) == 0) {
      h.iid = iid;
      return;
    }
  }
  Hint &h = g_hints[g_nextHint];
  g_nextHint = (g_nextHint + 1) % kHints;
  snprintf(h.mac, sizeof(h.mac), "%s", mac);
  h.iid = iid;
}

// Finds the entry of a normalised MAC. ORVRET_OBJECT_NOT_FOUND when there is none, and then
// *count (when given) is the number of entries.
OrvRet findByMac(const char *mac, Entry &out, int *count = nullptr)
{
  if (count != nullptr)
    *count = 0;
  InstanceIdStack hinted;
  if (hintFor(mac, &hinted) && out.obj.get(hinted, OGF_NO_VALUE_UPDATE) == ORVRET_SUCCESS &&
      orvUtl_strcasecmp(out.obj->MACAddress, mac) == 0) {
    out.iid = hinted;
    return ORVRET_SUCCESS;
  }
  out.obj.reset();
  OrvInstanceWalk<AzoZintuDeviceObject> walk(OGF_NO_VALUE_UPDATE);
  for (auto &box : walk) {
    if (count != nullptr)
      (*count)++;
    if (orvUtl_strcasecmp(box->MACAddress, mac) == 0) {
      out.iid = box.iidStack;
      out.obj = std::move(box.obj);
      rememberHint(mac, out.iid);
      return ORVRET_SUCCESS;
    }
  }
  return walk.ret() == ORVRET_SUCCESS ? ORVRET_OBJECT_NOT_FOUND : walk.ret();
}

OrvRet addBox(const char *mac, const char *ipAddr, Source src, int isZintuModel, const char *sourceText)
{
  Entry e;
  int entries = 0;
  OrvRet r = findByMac(mac, e, &entries);
  bool isNew = r == ORVRET_OBJECT_NOT_FOUND;
  if (isNew) {
    // A LAN has a handful of boxes; the bound keeps a flood of claims from filling the data
    // model, which every other program's objects share.
    if (entries >= ORV_DAL_ZINTU_MAX_BOXES) {
      orvLog_error("set-top box registry full (%d boxes): %s at %s not registered", ORV_DAL_ZINTU_MAX_BOXES, mac,
                   ipAddr);
      return ORVRET_RESOURCE_EXCEEDED;
    }
    InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
    r = orvObj_addInstance(MDMOID_AZO_ZINTU_DEVICE, &iid);
    if (r != ORVRET_SUCCESS) {
      orvLog_error("could not add a set-top box entry for %s, ret=%d", mac, r);
      return r;
    }
    e.iid = iid;
    rememberHint(mac, iid);
    r = e.obj.get(e.iid, OGF_NO_VALUE_UPDATE);
    if (r != ORVRET_SUCCESS) {
      orvObj_deleteInstance(MDMOID_AZO_ZINTU_DEVICE, &e.iid);
      return r;
    }
    ORVMEM_REPLACE_STRING(e.obj->MACAddress, mac);
    orvLog_notice("set-top box %s at %s registered by %s", mac, ipAddr, sourceText);
  } else if (r != ORVRET_SUCCESS) {
    return r;
  }
  // The box's address follows its latest registration; the model flag, once known, stays.
  ORVMEM_REPLACE_STRING(e.obj->IPAddress, ipAddr);
  ORVMEM_REPLACE_STRING(e.obj->source, src == SOURCE_DHCP ? "DHCP" : "UPNP");
  if (isZintuModel)
    e.obj->zintuModel = TRUE;
  if (src == SOURCE_DHCP)
    e.obj->registeredByDhcp = TRUE;
  else
    e.obj->registeredByUpnp = TRUE;
  r = e.obj.set(e.iid);
  if (r != ORVRET_SUCCESS) {
    orvLog_error("could not write the set-top box entry for %s, ret=%d", mac, r);
    // A half-made new entry would answer queries it was never meant to.
    if (isNew)
      orvObj_deleteInstance(MDMOID_AZO_ZINTU_DEVICE, &e.iid);
  }
  return r;
}

OrvRet withdrawBox(const char *mac, Source src)
{
  Entry e;
  OrvRet r = findByMac(mac, e);
  if (r != ORVRET_SUCCESS)
    return r;
  if (src == SOURCE_DHCP)
    e.obj->registeredByDhcp = FALSE;
  else
    e.obj->registeredByUpnp = FALSE;
  if (!e.obj->registeredByDhcp && !e.obj->registeredByUpnp) {
    orvLog_notice("set-top box %s withdrawn", mac);
    return orvObj_deleteInstance(MDMOID_AZO_ZINTU_DEVICE, &e.iid);
  }
  ORVMEM_REPLACE_STRING(e.obj->source, e.obj->registeredByDhcp ? "DHCP" : "UPNP");
  return e.obj.set(e.iid);
}

// The MAC text in the registry's form (lower case); false unless it is six hex pairs.
bool zintuNormaliseMac(const char *macAddr, char *out, UINT32 size)
{
  UINT8 num[MAC_ADDR_LEN];
  if (size < MAC_STR_LEN + 1 || macAddr == nullptr || strlen(macAddr) != MAC_STR_LEN ||
      orvUtl_macStrToNum(macAddr, num) != ORVRET_SUCCESS)
    return false;
  // sscanf's %2x also takes a blank or a sign; only six plain hex pairs are a MAC here.
  for (int i = 0; i < MAC_STR_LEN; i++) {
    char c = macAddr[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (i % 3 == 2 ? c != ':' : !hex)
      return false;
  }
  return orvUtl_macNumToStr(num, out) == ORVRET_SUCCESS;
}

}  // namespace

extern "C" {

OrvRet orvDal_updateAzoZintu(const char *ipAddr, const char *source, int add, const char *macAddr, int isZintuModel)
{
  char mac[MAC_STR_LEN + 1];
  Source src = sourceOf(source);
  if (!zintuNormaliseMac(macAddr, mac, sizeof(mac)) || src == SOURCE_NONE ||
      (add && (ipAddr == nullptr || *ipAddr == '\0')))
    return ORVRET_INVALID_ARGUMENTS;
  OrvLockGuard lock(OrvLockGuard::ReuseHeld{}, kLockTimeoutMs);
  if (!lock)
    return lock.ret();
  return add ? addBox(mac, ipAddr, src, isZintuModel, source) : withdrawBox(mac, src);
}

int orvDal_queryAzoZintu(const char *macAddr, const char *ipAddr)
{
  char mac[MAC_STR_LEN + 1];
  if (!zintuNormaliseMac(macAddr, mac, sizeof(mac)) || ipAddr == nullptr || *ipAddr == '\0')
    return 0;
  OrvLockGuard lock(OrvLockGuard::ReuseHeld{}, kLockTimeoutMs);
  Entry e;
  if (!lock || findByMac(mac, e) != ORVRET_SUCCESS)
    return 0;
  return orvUtl_strcmp(e.obj->IPAddress, ipAddr) == 0 ? 1 : 0;
}

int orvDal_isAzoZintu(const char *macAddr)
{
  char mac[MAC_STR_LEN + 1];
  if (!zintuNormaliseMac(macAddr, mac, sizeof(mac)))
    return 0;
  OrvLockGuard lock(OrvLockGuard::ReuseHeld{}, kLockTimeoutMs);
  Entry e;
  return lock && findByMac(mac, e) == ORVRET_SUCCESS ? 1 : 0;
}

int orvDal_zintuDevicesConnected(void)
{
  OrvLockGuard lock(OrvLockGuard::ReuseHeld{}, kLockTimeoutMs);
  if (!lock)
    return lock.ret();
  // Like a result code, so that a caller polls exactly while it gets 0.
  OrvInstanceWalk<AzoZintuDeviceObject> walk(OGF_NO_VALUE_UPDATE);
  for (auto &box : walk) {
    (void)box;
    return ORVRET_SUCCESS;
  }
  return walk.ret() == ORVRET_SUCCESS ? ORVRET_OBJECT_NOT_FOUND : walk.ret();
}

}  // extern "C"
