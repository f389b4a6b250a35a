// The registry side: is the box known, and registering it.
#include "azozintuupnp.h"

int queryZintudevice(const char *mac, const char *ip)
{
  // Held until the function returns, so the registry call below runs under the lock.
  OrvLockGuard lock(OrvLockGuard::kForever);
  if (!lock) {
    orvLog_error("!!could not acquire lock, ret=%d", lock.ret());
    // Reads as "not known" to the caller, so a failed lock leads on to a fetch and not to a
    // skipped box.
    return 0;
  }
  return orvDal_queryAzoZintu(mac, ip);
}

int UPNP_QueryAzoList(const char *mac, const char *ip) { return queryZintudevice(mac, ip); }

int addAzoZintuDevice(const char *ip, int add, const char *mac, int isZintu)
{
  OrvLockGuard lock(OrvLockGuard::kForever);
  if (!lock) {
    orvLog_error("!!could not acquire lock, ret=%d", lock.ret());
    return -1;
  }
  return orvDal_updateAzoZintu(ip, "UPNP", add, mac, isZintu) == ORVRET_SUCCESS ? 0 : -1;
}

const ZintuOps g_zintuOps = {UPNP_QueryAzoList, UPNP_GetDeviceDescription, addAzoZintuDevice, lanSenderMac};
