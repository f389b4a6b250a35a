// Runtime helpers of the LAN device monitor: shell actions and telling Wi-Fi stations.
#include "orv_dal.h"
#include "orv_log.h"
#include "orv_match.h"
#include "orv_owners.h"
#include "orv_prctl.h"
#include "orv_utl.h"

namespace {

// Lock wait for the helpers that take it themselves.
constexpr UINT32 kLockTimeoutMs = 60000;

}  // namespace

extern "C" {

int rut_doSystemAction(const char *from, const char *cmd)
{
  if (cmd == nullptr || *cmd == '\0')
    return -1;
  orvLog_debug("%s: %s", from ? from : "", cmd);
  return prctl_runCommandInShellBlocking(cmd);
}

int rut_whetherWirelessDevice(const char *macAddr)
{
  if (macAddr == nullptr || *macAddr == '\0')
    return 0;
  OrvLockGuard lock(OrvLockGuard::ReuseHeld{}, kLockTimeoutMs);
  if (!lock) {
    orvLog_error("failed to get lock, ret=%d", lock.ret());
    return 0;
  }
  // MAC texts come from several sources in either letter case.
  OrvObject<LanWlanAssociatedDeviceEntryObject> sta;
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  const OrvFieldMatch byMac[] = {{"associatedDeviceMACAddress", macAddr, OFM_NOCASE}};
  return orvObj_getNextMatch(sta.oid, nullptr, &s, byMac, 1, OGF_NORMAL_UPDATE, sta.out()) == ORVRET_SUCCESS ? 1 : 0;
}

}  // extern "C"
