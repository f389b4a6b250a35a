// WAN-side helpers of the DHCP client: connections on an interface, layer-2 names, tunnels
// and the WAN LED, all kept in the data model.
#include "orv_dal.h"
#include "orv_log.h"
#include "orv_mem.h"
#include "orv_owners.h"
#include "orv_utl.h"

#include <stdio.h>
#include <string.h>

#include <vector>

namespace {

// The connection runs on ifName itself or on one of its sub-interfaces ("eth0.100").
bool onInterface(const char *connIfName, const char *ifName)
{
  if (connIfName == nullptr || ifName == nullptr || *ifName == '\0')
    return false;
  // The character after the prefix decides: for "eth0" n is 4, so "eth0" and "eth0.100" match,
  // while "eth01" fails because its fifth character is '1'.
  size_t n = strlen(ifName);
  return strncmp(connIfName, ifName, n) == 0 && (connIfName[n] == '\0' || connIfName[n] == '.');
}

template <class T> OrvRet deleteOn(const char *ifName)
{
  // Matches are gathered first and deleted after the walk, so no instance disappears while the
  // walk is still stepping through them.
  std::vector<InstanceIdStack> doomed;
  OrvInstanceWalk<T> walk;
  for (auto &c : walk)
    if (onInterface(c->X_QUORIN_IfName, ifName))
      doomed.push_back(c.iidStack);
  // A walk that broke off may have missed connections, so nothing is deleted on a partial list.
  if (walk.ret() != ORVRET_SUCCESS)
    return walk.ret();
  for (auto &iid : doomed) {
    // The first failure ends the run; connections deleted before it stay deleted.
    OrvRet r = orvObj_deleteInstance(OrvObject<T>::oid, &iid);
    if (r != ORVRET_SUCCESS)
      return r;
    char text[64];
    orvLog_notice("deleted WAN connection %s on %s", orvMdm_dumpIidStack(&iid, text, sizeof(text)), ifName);
  }
  return ORVRET_SUCCESS;
}

}  // namespace

extern "C" {

// IP connections go first, and PPP ones are tried only if that pass succeeded. One lock guard
// spans both passes.
OrvRet dalWan_deleteInterfaceNWV(const char *ifName)
{
  if (ifName == nullptr || *ifName == '\0')
    return ORVRET_INVALID_ARGUMENTS;
  OrvLockGuard lock(OrvLockGuard::ReuseHeld{}, 5000);
  if (!lock)
    return lock.ret();
  OrvRet r = deleteOn<WanIpConnObject>(ifName);
  return r == ORVRET_SUCCESS ? deleteOn<WanPppConnObject>(ifName) : r;
}

OrvRet rutWl2_getL2IfName(MdmObjectId oid, const InstanceIdStack *iidStack, char *l2IfName)
{
  if (iidStack == nullptr || l2IfName == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  // The lookup gets a copy, because it takes a writable stack and the caller's is const.
  InstanceIdStack s = *iidStack;
  OrvObject<WanConnDeviceObject> dev;
  OrvRet r = dev.getAncestor(oid, &s);
  if (r != ORVRET_SUCCESS)
    return r;
  // An empty name counts as not found, so the caller's buffer is written only on success.
  if (dev->X_QUORIN_L2IfName == nullptr || dev->X_QUORIN_L2IfName[0] == '\0')
    return ORVRET_OBJECT_NOT_FOUND;
  // Callers give a 32-byte buffer.
  snprintf(l2IfName, BUFLEN_32, "%s", dev->X_QUORIN_L2IfName);
  return ORVRET_SUCCESS;
}

UBOOL8 rutTunnel_containDynamicTunnel(const char *ifName, UBOOL8 isIPv4)
{
  if (ifName == nullptr)
    return FALSE;
  OrvLockGuard lock(OrvLockGuard::ReuseHeld{}, 5000);
  if (!lock)
    return FALSE;
  // Both IPv4 flags are reduced to true or false before they are compared, so 1 and 2 count as
  // equal.
  OrvInstanceWalk<AzoTunnelObject> walk;
  for (auto &t : walk)
    if (t->dynamic && (t->isIPv4 != 0) == (isIPv4 != 0) && orvUtl_strcmp(t->X_QUORIN_IfName, ifName) == 0)
      return TRUE;
  return FALSE;
}

void azoLed_updateWanLed(OrvMsgType msgType, const char *ifName)
{
  OrvLockGuard lock(OrvLockGuard::ReuseHeld{}, 5000);
  if (!lock) {
    orvLog_error("WAN LED not updated: no lock (%d)", lock.ret());
    return;
  }
  InstanceIdStack top = EMPTY_INSTANCE_ID_STACK;
  OrvObject<AzoWanLedObject> led;
  if (led.get(top) != ORVRET_SUCCESS)
    return;
  led->msgType = msgType;
  // The object owns its string: the old one is freed before the pointer is replaced, and a null
  // ifName is stored as "".
  orvMem_free(led->ifName);
  led->ifName = orvMem_strdup(ifName ? ifName : "");
  OrvRet r = led.set(top);
  if (r != ORVRET_SUCCESS)
    orvLog_error("WAN LED not updated: %d", r);
}

}  // extern "C"
