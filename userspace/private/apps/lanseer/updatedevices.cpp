// The host table: host-info records become LanHostEntryObject instances under the bridge's LAN
// device, with the manageable-device table and the set-top box registry kept in step; every
// IPv6 address has a host entry of its own.
#include "lanseer.h"
#include "orv_owners.h"

#include <string.h>
#include <strings.h>

namespace {

// Tries the needle at every position of hay. "AZO-STB" contains "Azo" at the first one. An empty
// hay never matches, and strncasecmp stops at the terminator, so a short tail is not read past its
// end.
bool containsNoCase(const char *hay, const char *needle)
{
  size_t n = strlen(needle);
  for (const char *p = hay; *p; p++) {
    if (strncasecmp(p, needle, n) == 0)
      return true;
  }
  return false;
}

// Reads the name held in the entry, so the result depends on when it is called: after the host
// name has been settled, not before.
int modelFlag(const LanHostEntryObject *e) { return orvUtl_strcasecmp(e->hostName, "AZO+HD") == 0 ? 1 : 0; }

// Any answer other than 1 counts as wired.
const char *interfaceTypeOf(const char *mac) { return rut_whetherWirelessDevice(mac) == 1 ? "802.11" : "Ethernet"; }

// A null value is stored as an empty string, which lets callers pass on an optional host name or
// source unchecked. The field is taken by reference because its pointer is replaced.
void setText(char *&field, const char *value) { ORVMEM_REPLACE_STRING(field, value ? value : ""); }

}  // namespace

// On success the caller owns *entry and must free it, which the callers do by wrapping it in an
// OrvObject. Otherwise iid and entry are left untouched and the status that ended the search is
// returned.
OrvRet getHostEntryByMacAddr(const InstanceIdStack *parent, const char *mac, InstanceIdStack *iid,
                             LanHostEntryObject **entry)
{
  // Starts empty for the first match and then carries the position from one call to the next.
  // Resetting it inside the loop would find the same row again.
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  OrvObject<LanHostEntryObject> obj;
  const OrvFieldMatch byMac[] = {{"MACAddress", mac ? mac : "", OFM_NOCASE}};
  OrvRet r;
  // pivd picks the rows of this MAC from its index: only those come over the bus.
  while ((r = orvObj_getNextMatch(obj.oid, parent, &s, byMac, 1, OGF_NO_VALUE_UPDATE, obj.out())) == ORVRET_SUCCESS) {
    // A device's IPv6 addresses have rows of their own under the same MAC: this look-up serves
    // the IPv4 records and must never take one of those.
    if (!lanseer_isIpv6(obj->IPAddress)) {
      orvLog_debug("found host entry with mac=%s", mac);
      *iid = s;
      *entry = obj.release();
      return ORVRET_SUCCESS;
    }
  }
  return r;
}

// Finds the one row for a MAC and address pair, so a device with several IPv6 addresses is matched
// address by address. Ownership of *entry passes to the caller on success, as in
// getHostEntryByMacAddr.
OrvRet getHostEntryByMacAddrIpAddr(const InstanceIdStack *parent, const char *mac, const char *ip,
                                   InstanceIdStack *iid, LanHostEntryObject **entry)
{
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  OrvObject<LanHostEntryObject> obj;
  const OrvFieldMatch byMacIp[] = {{"MACAddress", mac ? mac : "", OFM_NOCASE},
                                   {"IPAddress", ip ? ip : "", OFM_NOCASE}};
  OrvRet r = orvObj_getNextMatch(obj.oid, parent, &s, byMacIp, 2, OGF_NO_VALUE_UPDATE, obj.out());
  if (r == ORVRET_SUCCESS) {
    orvLog_debug("found IPV6 host entry with mac=%s, ip=%s", mac, ip);
    *iid = s;
    *entry = obj.release();
  }
  return r;
}

// All three values must match exactly, including case. There is no parent to narrow the search
// because this table does not sit under a LAN device. The caller owns *out on success.
OrvRet getManageableDeviceEntry(const char *oui, const char *serial, const char *productClass, InstanceIdStack *iid,
                                ManageableDeviceObject **out)
{
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  OrvObject<ManageableDeviceObject> obj;
  const OrvFieldMatch byId[] = {{"manufacturerOUI", oui ? oui : "", OFM_EXACT},
                                {"serialNumber", serial ? serial : "", OFM_EXACT},
                                {"productClass", productClass ? productClass : "", OFM_EXACT}};
  OrvRet r = orvObj_getNextMatch(obj.oid, nullptr, &s, byId, 3, OGF_NO_VALUE_UPDATE, obj.out());
  if (r == ORVRET_SUCCESS) {
    orvLog_debug("found manageable entry with oui=%s serialNum=%s productClass=%s", oui, serial, productClass);
    *iid = s;
    *out = obj.release();
  }
  return r;
}

static void deleteManageable(const DhcpdHostInfoMsgBody *b)
{
  // An empty OUI means the record names no manageable device, so there is nothing to look up.
  if (b->oui[0] == '\0')
    return;
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  ManageableDeviceObject *raw = nullptr;
  if (getManageableDeviceEntry(b->oui, b->serialNum, b->productClass, &iid, &raw) != ORVRET_SUCCESS)
    return;
  // Only the id is needed for the deletion; the wrapper is here to free the object that the
  // look-up handed over.
  OrvObject<ManageableDeviceObject> md(raw);
  orvLog_debug("deleteing manageable entry");
  orvObj_deleteInstance(MDMOID_MANAGEABLE_DEVICE, &iid);
}

// Can be called for every record of a host: a device that is already in the table is left as it
// is, so repeated records add no duplicates.
static void addManageable(const DhcpdHostInfoMsgBody *b)
{
  if (b->oui[0] == '\0')
    return;
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  ManageableDeviceObject *raw = nullptr;
  if (getManageableDeviceEntry(b->oui, b->serialNum, b->productClass, &iid, &raw) == ORVRET_SUCCESS) {
    // Takes ownership only so that the found object is freed on return.
    OrvObject<ManageableDeviceObject> existing(raw);
    return;
  }
  orvLog_debug("adding new manageable device entry instance oui %s", b->oui);
  // The table sits under the device information object, which is single.
  InstanceIdStack mdIid = EMPTY_INSTANCE_ID_STACK;
  // Goes in empty and comes back as the id of the new row, which the get, the set and any clean-up
  // below all use.
  OrvRet r = orvObj_addInstance(MDMOID_MANAGEABLE_DEVICE, &mdIid);
  if (r != ORVRET_SUCCESS) {
    orvLog_error("add instance of lan host returned %d", r);
    return;
  }
  OrvObject<ManageableDeviceObject> md;
  if ((r = md.get(mdIid, OGF_NO_VALUE_UPDATE)) != ORVRET_SUCCESS) {
    orvLog_error("set of manageable entry failed, ret=%d", r);
    // The row already exists by now, so a failure here or in the set below must delete it, or a
    // row without its identifying values would stay behind.
    orvObj_deleteInstance(MDMOID_MANAGEABLE_DEVICE, &mdIid);
    return;
  }
  setText(md->manufacturerOUI, b->oui);
  setText(md->serialNumber, b->serialNum);
  setText(md->productClass, b->productClass);
  r = md.set(mdIid);
  if (r != ORVRET_SUCCESS) {
    orvLog_error("set of manageable entry failed, ret=%d", r);
    orvObj_deleteInstance(MDMOID_MANAGEABLE_DEVICE, &mdIid);
  } else {
    orvLog_debug("manageable entry added");
  }
}

// Handles one DHCP record from check to stored row. The look-up by MAC decides between edit and
// add, so a device that gets a new IPv4 address keeps its row. Every failure is only logged, since
// the sender gets no status back.
void azo_LanseerProcessLanHostInfoMsg(OrvMsgHeader *msg)
{
  // Null means the length is wrong, for example 627 or 629 instead of 628. No field of the body
  // may be read before this check.
  DhcpdHostInfoMsgBody *b = lanseer_hostInfoRecord(msg);
  if (b == nullptr) {
    orvLog_error("bad data length, got %d expected %d, drop msg", msg->dataLength, LANSEER_HOST_INFO_LEN);
    return;
  }
  orvLog_notice("Entered: delete=%d ifName=%s ipAddr=%s macAddr=%s hostname=%s interfaceType=%s remaining=%d",
                b->deleteHost, b->ifName, b->ipAddr, b->macAddr, b->hostName, b->interfaceType, b->leaseTimeRemaining);
  orvLog_debug("oui=%s serialNum=%s productClass=%s", b->oui, b->serialNum, b->productClass);

  // Held until the function returns, so the look-up, the change and the manageable-device update
  // happen as one step. If the lock does not come in time the record is dropped, not queued again.
  OrvLockGuard lock(LANSEER_LOCK_TIMEOUT_MS);
  if (!lock) {
    orvLog_error("failed to get lock, ret=%d, drop message", lock.ret());
    return;
  }
  InstanceIdStack lanIid = EMPTY_INSTANCE_ID_STACK;
  {
    // Only the id of the LAN device is needed afterwards; the object itself is freed at the end of
    // this block.
    OrvObject<LanDevObject> lanDev;
    LanDevObject *raw = nullptr;
    if (dalLan_getLanDevByBridgeIfName(b->ifName, &lanIid, &raw) != ORVRET_SUCCESS) {
      orvLog_error("could not find bridge ifname %s", b->ifName);
      return;
    }
    lanDev.reset(raw);
  }

  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  LanHostEntryObject *raw = nullptr;
  OrvRet found = getHostEntryByMacAddr(&lanIid, b->macAddr, &iid, &raw);
  // When nothing was found raw is still null and the wrapper is empty. It must not be read until
  // entry.get fills it in the add branch.
  OrvObject<LanHostEntryObject> entry(raw);

  if (b->deleteHost) {
    if (found == ORVRET_SUCCESS) {
      // The registry is updated before it is asked: the 0 withdraws this address, and the row is
      // deleted only if the MAC no longer counts as registered afterwards. The call reads the
      // entry, so it has to come before the reset.
      orvDal_updateAzoZintu(entry->IPAddress, "DHCP", 0, entry->MACAddress, modelFlag(entry.get()));
      if (!orvDal_isAzoZintu(b->macAddr)) {
        orvLog_debug("deleting host entry  MAC - %s", b->macAddr);
        orvObj_deleteInstance(MDMOID_LAN_HOST_ENTRY, &iid);
      }
      entry.reset();
    } else {
      orvLog_error("could not find host entry for mac Addr %s", b->macAddr);
    }
    // Runs whether or not a host row was found, so a missing row does not leave the manageable
    // device behind.
    deleteManageable(b);
    return;
  }

  if (found == ORVRET_SUCCESS) {
    orvLog_debug("edit existing host entry for mac addr %s", b->macAddr);
    setText(entry->IPAddress, b->ipAddr);
    setText(entry->MACAddress, b->macAddr);
    entry->leaseTimeRemaining = b->leaseTimeRemaining;
    // Records that lanseer sends to itself do not change the source of an existing row; in the add
    // branch they give "Static".
    if (msg->src != EID_LANSEER)
      setText(entry->addressSource, b->addressSource);
    // A name that is already known is kept; only the placeholder is replaced. The registry check
    // comes after this so that its name wins over both.
    if (orvUtl_strcmp(entry->hostName, "UNKNOWN") == 0)
      setText(entry->hostName, b->hostName);
    if (orvDal_queryAzoZintu(b->macAddr, b->ipAddr))
      setText(entry->hostName, "AZO+HD");
  } else {
    orvLog_debug("adding new host entry instance for mac addr %s", b->macAddr);
    // The new id starts as a copy of the LAN device's id, which places the row under that device.
    iid = lanIid;
    OrvRet r = orvObj_addInstance(MDMOID_LAN_HOST_ENTRY, &iid);
    if (r != ORVRET_SUCCESS) {
      orvLog_error("add instance of lan host failed, ret= %d", r);
      return;
    }
    if ((r = entry.get(iid, OGF_NO_VALUE_UPDATE)) != ORVRET_SUCCESS) {
      orvLog_error("add instance of lan host failed, ret= %d", r);
      orvObj_deleteInstance(MDMOID_LAN_HOST_ENTRY, &iid);
      return;
    }
    setText(entry->IPAddress, b->ipAddr);
    setText(entry->MACAddress, b->macAddr);
    setText(entry->addressSource, msg->src == EID_LANSEER ? "Static" : b->addressSource);
    setText(entry->interfaceType, interfaceTypeOf(b->macAddr));
    setText(entry->hostName, orvDal_queryAzoZintu(b->macAddr, b->ipAddr) ? "AZO+HD" : b->hostName);
    entry->leaseTimeRemaining = b->leaseTimeRemaining;
    entry->active = 1;
  }
  // Must follow the naming above, since modelFlag reads the name. A first record stores "tv" and
  // passes 0; the next one finds the device registered, stores "AZO+HD" and passes 1.
  if (containsNoCase(b->clientid, "Azo"))
    orvDal_updateAzoZintu(entry->IPAddress, "DHCP", 1, entry->MACAddress, modelFlag(entry.get()));
  OrvRet r = entry.set(iid);
  if (r != ORVRET_SUCCESS) {
    orvLog_error("set of host entry failed, ret=%d (leasetimeremaining=%d)", r, b->leaseTimeRemaining);
    // A row that cannot be written is removed, whether it was just added or already there.
    orvObj_deleteInstance(MDMOID_LAN_HOST_ENTRY, &iid);
  } else {
    orvLog_debug("host entry added/updated");
  }
  entry.reset();
  addManageable(b);
}

// Adds, edits or deletes the row of one address. Unlike the DHCP path it returns a status: a lock,
// bridge or add failure becomes ORVRET_INTERNAL_ERROR, while a failed look-up on delete or a
// failed write returns its own code.
OrvRet azo_LanseerUpdateIpv6Device(const char *ifName, const char *macArg, const char *ip, const char *hostName,
                                   const char *addressSource, UBOOL8 deleteHost)
{
  // Room for 17 characters such as "02:00:00:00:0a:03" and the terminator. Rows written here hold
  // the MAC in lower case.
  char mac[18];
  lanseer_copy(mac, macArg);
  lanseer_lowerCase(mac);
  orvLog_notice("Entered: delete=%d ifName=%s, macAddr=%s, ipAddr=%s, hostname=%s, addressSource=%s", deleteHost,
                ifName, mac, ip, hostName ? hostName : "(null)", addressSource ? addressSource : "(null)");
  // Only a successful delete gets as far as the code after the block; adding and editing return
  // from inside it.
  OrvRet result;
  {
    // The start-up load already holds the lock when it names a device's IPv6 rows.
    OrvLockGuard lock(OrvLockGuard::ReuseHeld{}, LANSEER_LOCK_TIMEOUT_MS);
    if (!lock) {
      orvLog_error("failed to get lock, ret=%d, drop message", lock.ret());
      return ORVRET_INTERNAL_ERROR;
    }
    InstanceIdStack lanIid = EMPTY_INSTANCE_ID_STACK;
    LanDevObject *lanRaw = nullptr;
    if (dalLan_getLanDevByBridgeIfName(ifName, &lanIid, &lanRaw) != ORVRET_SUCCESS) {
      orvLog_error("could not find bridge ifname %s", ifName);
      return ORVRET_INTERNAL_ERROR;
    }
    OrvObject<LanDevObject> lanDev(lanRaw);
    lanDev.reset();

    InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
    LanHostEntryObject *raw = nullptr;
    OrvRet found = getHostEntryByMacAddrIpAddr(&lanIid, mac, ip, &iid, &raw);
    OrvObject<LanHostEntryObject> entry(raw);
    if (deleteHost) {
      if (found != ORVRET_SUCCESS) {
        orvLog_error("could not find host entry for mac Addr %s, IP - %s", mac, ip);
        // Leaving here also skips the neighbour removal below.
        return found;
      }
      orvLog_debug("deleting host entry  MAC - %s, IP - %s", mac, ip);
      orvObj_deleteInstance(MDMOID_LAN_HOST_ENTRY, &iid);
      result = ORVRET_SUCCESS;
    } else {
      if (found == ORVRET_SUCCESS) {
        orvLog_debug("edit existing host entry for mac addr %s, ip addr - %s", mac, ip);
        setText(entry->MACAddress, mac);
        setText(entry->addressSource, addressSource);
        // The name is overwritten on each call, unlike in the DHCP path, which keeps a known one.
        // A registered device gets "AZO+HD" whatever the caller passed, and a null name becomes
        // empty.
        setText(entry->hostName, orvDal_queryAzoZintu(mac, ip) ? "AZO+HD" : hostName);
        setText(entry->interfaceType, interfaceTypeOf(mac));
        entry->active = 1;
      } else {
        orvLog_debug("adding new host entry instance for mac addr %s", mac);
        // As in the DHCP path, the id begins as the parent's and addInstance completes it.
        iid = lanIid;
        OrvRet r = orvObj_addInstance(MDMOID_LAN_HOST_ENTRY, &iid);
        if (r != ORVRET_SUCCESS) {
          orvLog_error("add instance of lan host failed, ret= %d", r);
          return ORVRET_INTERNAL_ERROR;
        }
        if (entry.get(iid, OGF_NO_VALUE_UPDATE) != ORVRET_SUCCESS) {
          orvLog_error("add instance of lan host failed, ret= %d", r);
          // Removes the row just added, which has no MAC or address yet and could not be found
          // again by them.
          orvObj_deleteInstance(MDMOID_LAN_HOST_ENTRY, &iid);
          return ORVRET_INTERNAL_ERROR;
        }
        setText(entry->IPAddress, ip);
        setText(entry->MACAddress, mac);
        setText(entry->addressSource, addressSource);
        setText(entry->interfaceType, interfaceTypeOf(mac));
        setText(entry->hostName, orvDal_queryAzoZintu(mac, ip) ? "AZO+HD" : hostName);
        entry->leaseTimeRemaining = 1;
        entry->active = 1;
      }
      result = entry.set(iid);
      if (result != ORVRET_SUCCESS) {
        orvLog_error("set of host entry failed, ret=%d", result);
        orvObj_deleteInstance(MDMOID_LAN_HOST_ENTRY, &iid);
      } else {
        orvLog_debug("host entry added/updated");
      }
      return result;
    }
  }
  // The neighbour entry goes after the lock is given back; the address goes on an argv only
  // when it is one.
  if (lanseer_isIpv6(ip) || lanseer_isIpv4(ip)) {
    // Gives, for example, "ip neigh del fd00::51 dev br0". The null ends the list. By now ifName
    // has matched a bridge. The command's outcome does not change the result, which already
    // reports the deleted row.
    const char *argv[] = {"ip", "neigh", "del", ip, "dev", ifName, nullptr};
    lanseer_run("Deleting IPv6 ARP Entry", argv, nullptr);
  }
  return result;
}
