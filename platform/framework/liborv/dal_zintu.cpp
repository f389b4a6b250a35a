// The set-top box registry: one AzoZintuDeviceObject per box, keyed by its MAC address.
// A box may be vouched for by the DHCP side (lanseer) and by SSDP (azozintuupnp); each source
// is kept as a flag of the one entry, and the entry goes when the last source withdraws it.
#include "orv_dal.h"
#include "orv_log.h"
#include "orv_mem.h"
#include "orv_utl.h"

#include <string.h>

namespace {

constexpr UINT32 kLockTimeoutMs = 5000;

// Takes the lock unless the calling thread holds it already (the daemons call the registry
// both ways); releases only what it took.
class RegistryLock {
public:
  explicit RegistryLock(const char *caller) : caller_(caller)
  {
    if (orvLck_isHeldByMe()) {
      ret_ = ORVRET_SUCCESS;
    } else {
      ret_ = orvLck_acquireLockWithTimeoutTraced(caller, kLockTimeoutMs);
      owns_ = ret_ == ORVRET_SUCCESS;
    }
  }
  ~RegistryLock()
  {
    if (owns_)
      orvLck_releaseLockTraced(caller_);
  }
  RegistryLock(const RegistryLock &) = delete;
  RegistryLock &operator=(const RegistryLock &) = delete;
  OrvRet ret() const { return ret_; }

private:
  const char *caller_;
  OrvRet ret_ = ORVRET_REQUEST_DENIED;
  bool owns_ = false;
};

// One registry record, freed at the end of the scope.
struct Entry {
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  AzoZintuDeviceObject *obj = nullptr;
  Entry() = default;
  ~Entry() { orvObj_free((void **)&obj); }
  Entry(const Entry &) = delete;
  Entry &operator=(const Entry &) = delete;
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

// Finds the entry of a normalised MAC. ORVRET_OBJECT_NOT_FOUND when there is none.
OrvRet findByMac(const char *mac, Entry &out)
{
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  AzoZintuDeviceObject *obj = nullptr;
  OrvRet r;
  while ((r = orvObj_getNextFlags(MDMOID_AZO_ZINTU_DEVICE, &iid, OGF_NO_VALUE_UPDATE, (void **)&obj)) ==
         ORVRET_SUCCESS) {
    if (orvUtl_strcasecmp(obj->MACAddress, mac) == 0) {
      out.iid = iid;
      out.obj = obj;
      return ORVRET_SUCCESS;
    }
    orvObj_free((void **)&obj);
  }
  return r == ORVRET_NO_MORE_INSTANCES ? ORVRET_OBJECT_NOT_FOUND : r;
}

OrvRet addBox(const char *mac, const char *ipAddr, Source src, int isZintuModel, const char *sourceText)
{
  Entry e;
  OrvRet r = findByMac(mac, e);
  bool isNew = r == ORVRET_OBJECT_NOT_FOUND;
  if (isNew) {
    InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
    r = orvObj_addInstance(MDMOID_AZO_ZINTU_DEVICE, &iid);
    if (r != ORVRET_SUCCESS) {
      orvLog_error("could not add a set-top box entry for %s, ret=%d", mac, r);
      return r;
    }
    e.iid = iid;
    r = orvObj_get(MDMOID_AZO_ZINTU_DEVICE, &e.iid, OGF_NO_VALUE_UPDATE, (void **)&e.obj);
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
  r = orvObj_set(e.obj, &e.iid);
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
  return orvObj_set(e.obj, &e.iid);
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
  RegistryLock lock(__FUNCTION__);
  if (lock.ret() != ORVRET_SUCCESS)
    return lock.ret();
  return add ? addBox(mac, ipAddr, src, isZintuModel, source) : withdrawBox(mac, src);
}

int orvDal_queryAzoZintu(const char *macAddr, const char *ipAddr)
{
  char mac[MAC_STR_LEN + 1];
  if (!zintuNormaliseMac(macAddr, mac, sizeof(mac)) || ipAddr == nullptr || *ipAddr == '\0')
    return 0;
  RegistryLock lock(__FUNCTION__);
  Entry e;
  if (lock.ret() != ORVRET_SUCCESS || findByMac(mac, e) != ORVRET_SUCCESS)
    return 0;
  return orvUtl_strcmp(e.obj->IPAddress, ipAddr) == 0 ? 1 : 0;
}

int orvDal_isAzoZintu(const char *macAddr)
{
  char mac[MAC_STR_LEN + 1];
  if (!zintuNormaliseMac(macAddr, mac, sizeof(mac)))
    return 0;
  RegistryLock lock(__FUNCTION__);
  Entry e;
  return lock.ret() == ORVRET_SUCCESS && findByMac(mac, e) == ORVRET_SUCCESS ? 1 : 0;
}

int orvDal_zintuDevicesConnected(void)
{
  RegistryLock lock(__FUNCTION__);
  if (lock.ret() != ORVRET_SUCCESS)
    return 0;
  int n = 0;
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  void *obj = nullptr;
  while (orvObj_getNextFlags(MDMOID_AZO_ZINTU_DEVICE, &iid, OGF_NO_VALUE_UPDATE, &obj) == ORVRET_SUCCESS) {
    n++;
    orvObj_free(&obj);
  }
  return n;
}

}  // extern "C"
