// DSL links and the WAN services on them, kept as WAN objects of the data model: a link is a
// WAN connection device under the DSL WAN device with its link record, a service a PPP or IP
// connection below it. The caller holds the lock.
#include "orv_dal.h"
#include "orv_log.h"
#include "orv_mem.h"
#include "orv_owners.h"
#include "orv_utl.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

namespace {

// What identifies a link. In the data model it appears as two texts, made by pvcText and ifText,
// and a link is found by comparing both.
struct LinkId {
  int port, vpi, vci;
};

bool validLink(const LinkId &l)
{
  // VCIs below 32 are reserved for signalling and management.
  return l.port >= 0 && l.port <= 7 && l.vpi >= 0 && l.vpi <= 255 && l.vci >= 32 && l.vci <= 65535;
}

// "atm0/0.0.38": interface atm<port>, then port.vpi.vci.
bool parseL2IfName(const char *name, LinkId *l)
{
  // end starts at 0 and is written only when the whole pattern matched. %n is not counted by
  // sscanf, so a full match still returns 4.
  int ifPort, port, vpi, vci, end = 0;
  // The check at end refuses trailing text such as "atm0/0.0.38x". The port is given twice and
  // must agree, so "atm1/0.0.38" is refused too.
  if (name == nullptr || sscanf(name, "atm%d/%d.%d.%d%n", &ifPort, &port, &vpi, &vci, &end) != 4 ||
      name[end] != '\0' || ifPort != port)
    return false;
  *l = {port, vpi, vci};
  // The link is filled in even when it is out of range, so callers may use it only after true.
  return validLink(*l);
}

// VPI 0 and VCI 38 give "PVC: 0/38". findLink compares this text with the stored address, so a
// change of format would lose the links that are already stored.
void pvcText(const LinkId &l, char *buf, size_t size) { snprintf(buf, size, "PVC: %d/%d", l.vpi, l.vci); }
void ifText(const LinkId &l, char *buf, size_t size) { snprintf(buf, size, "atm%d", l.port); }

// Puts a new string into a record field that owns its text; null is stored as an empty string. The
// copy is made first, so when memory runs out the field keeps its old value.
OrvRet replace(char **field, const char *value)
{
  char *copy = orvMem_strdup(value ? value : "");
  if (copy == nullptr)
    return ORVRET_RESOURCE_EXCEEDED;
  orvMem_free(*field);
  *field = copy;
  return ORVRET_SUCCESS;
}

struct Text {
  char **field;
  const char *value;
};

// Stops at the first copy that fails.
OrvRet replaceAll(std::initializer_list<Text> texts)
{
  for (const Text &t : texts) {
    OrvRet r = replace(t.field, t.value);
    if (r != ORVRET_SUCCESS)
      return r;
  }
  return ORVRET_SUCCESS;
}

// Adds an instance of addOid at *s, fills its T record and writes it; a record that cannot be
// filled or written takes the new instance away again.
template <class T, class Fill> OrvRet addFilled(MdmObjectId addOid, InstanceIdStack *s, Fill fill)
{
  OrvRet r = orvObj_addInstance(addOid, s);
  if (r != ORVRET_SUCCESS)
    return r;
  OrvObject<T> obj;
  if ((r = obj.get(s, 0)) == ORVRET_SUCCESS && (r = fill(*obj)) == ORVRET_SUCCESS)
    r = obj.set(s);
  if (r != ORVRET_SUCCESS)
    orvObj_deleteInstance(addOid, s);
  return r;
}

// The WAN device whose access type is DSL.
OrvRet findDslWanDev(InstanceIdStack *dev)
{
  // The empty stack starts the walk at the first device, and each step moves it on. Only the stack
  // is needed afterwards, so the record is freed before the result is used.
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  WanDevObject *obj = nullptr;
  OrvRet r;
  while ((r = orvObj_getNext(MDMOID_WAN_DEV, &s, (void **)&obj)) == ORVRET_SUCCESS) {
    bool dsl = orvUtl_strcmp(obj->WANAccessType, "DSL") == 0;
    orvObj_free((void **)&obj);
    if (dsl) {
      *dev = s;
      return ORVRET_SUCCESS;
    }
  }
  // Reaching the end of the walk just means there is no such device; other errors go to the caller
  // unchanged.
  return r == ORVRET_NO_MORE_INSTANCES ? ORVRET_OBJECT_NOT_FOUND : r;
}

// The connection device that carries the link, or ORVRET_OBJECT_NOT_FOUND.
OrvRet findLink(const LinkId &l, InstanceIdStack *connDev)
{
  // Narrows the search in two steps: first the DSL WAN device, then the connection devices below
  // it. ORVRET_OBJECT_NOT_FOUND therefore also comes back when there is no DSL WAN device.
  InstanceIdStack dev;
  OrvRet r = findDslWanDev(&dev);
  if (r != ORVRET_SUCCESS)
    return r;
  // The wanted texts are made once, before the walk, as they are the same for every device.
  char pvc[32], ifn[16];
  pvcText(l, pvc, sizeof(pvc));
  ifText(l, ifn, sizeof(ifn));
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  void *cd = nullptr;
  while ((r = orvObj_getNextInSubTree(MDMOID_WAN_CONN_DEVICE, &dev, &s, &cd)) == ORVRET_SUCCESS) {
    // The device record itself is not looked at; its stack is what leads to the link record, which
    // is read with the same stack.
    orvObj_free(&cd);
    WanDslLinkCfgObject *link = nullptr;
    // A connection device whose link record cannot be read is passed over, so it does not end the
    // search.
    if (orvObj_get(MDMOID_WAN_DSL_LINK_CFG, &s, 0, (void **)&link) != ORVRET_SUCCESS)
      continue;
    // Both texts have to match, since the same VPI and VCI may be in use on another port.
    bool same = orvUtl_strcmp(link->destinationAddress, pvc) == 0 && orvUtl_strcmp(link->X_QUORIN_IfName, ifn) == 0;
    orvObj_free((void **)&link);
    if (same) {
      *connDev = s;
      return ORVRET_SUCCESS;
    }
  }
  return r == ORVRET_NO_MORE_INSTANCES ? ORVRET_OBJECT_NOT_FOUND : r;
}

// Number of PPP and IP connections below a connection device; with ifName, only those of that name.
template <class T> int countServices(MdmObjectId oid, const InstanceIdStack &connDev, const char *ifName, bool remove)
{
  int n = 0;
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  T *obj = nullptr;
  while (orvObj_getNextInSubTree(oid, &connDev, &s, (void **)&obj) == ORVRET_SUCCESS) {
    bool hit = ifName == nullptr || orvUtl_strcmp(obj->X_QUORIN_IfName, ifName) == 0;
    orvObj_free((void **)&obj);
    if (!hit)
      continue;
    n++;
    // The walk goes on strictly after the stack of the instance removed.
    if (remove)
      orvObj_deleteInstance(oid, &s);
  }
  return n;
}

// The PPP and IP services on a link (those on ifName only, unless null), removed if remove.
int services(const InstanceIdStack &connDev, const char *ifName, bool remove)
{
  return countServices<WanPppConnObject>(MDMOID_WAN_PPP_CONN, connDev, ifName, remove) +
         countServices<WanIpConnObject>(MDMOID_WAN_IP_CONN, connDev, ifName, remove);
}

// The link a service request names by its layer-2 interface, and that link's connection device.
OrvRet serviceLink(const WEB_NTWK_VAR *webVar, LinkId *l, InstanceIdStack *connDev)
{
  if (webVar == nullptr || !parseL2IfName(webVar->wanL2IfName, l) || webVar->wanIfName[0] == '\0')
    return ORVRET_INVALID_ARGUMENTS;
  return findLink(*l, connDev);
}

}  // namespace

extern "C" {

OrvRet dalDsl_addAtmInterface_igd(const WEB_NTWK_VAR *webVar)
{
  if (webVar == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  LinkId l = {webVar->portId, webVar->atmVpi, webVar->atmVci};
  const char *type = webVar->linkType;
  if (!validLink(l) || (strcmp(type, "PPPoA") != 0 && strcmp(type, "EoA") != 0 && strcmp(type, "IPoA") != 0))
    return ORVRET_INVALID_ARGUMENTS;
  InstanceIdStack connDev;
  OrvRet r = findLink(l, &connDev);
  if (r == ORVRET_SUCCESS) {
    orvLog_error("link %d/%d on port %d exists already", l.vpi, l.vci, l.port);
    return ORVRET_REQUEST_DENIED;
  }
  if (r != ORVRET_OBJECT_NOT_FOUND)
    return r;
  if ((r = findDslWanDev(&connDev)) != ORVRET_SUCCESS)
    return r;
  char pvc[32], ifn[16];
  pvcText(l, pvc, sizeof(pvc));
  ifText(l, ifn, sizeof(ifn));
  return addFilled<WanDslLinkCfgObject>(MDMOID_WAN_CONN_DEVICE, &connDev, [&](WanDslLinkCfgObject &link) {
    link.enable = TRUE;
    link.X_QUORIN_EnblQos = webVar->enblQos ? TRUE : FALSE;
    link.X_QUORIN_QueueWeight = (UINT32)webVar->queueWeight;
    link.X_QUORIN_GrpPrecedence = (UINT32)webVar->grpPrecedence;
    return replaceAll({{&link.linkType, type},
                       {&link.destinationAddress, pvc},
                       {&link.ATMEncapsulation, webVar->encapMode ? "VCMUX" : "LLC"},
                       {&link.X_QUORIN_IfName, ifn},
                       {&link.X_QUORIN_SchedulerAlgorithm, webVar->schedulerAlgorithm}});
  });
}

OrvRet dalWan_addService_igd(const WEB_NTWK_VAR *webVar)
{
  LinkId l;
  InstanceIdStack connDev;
  OrvRet r = serviceLink(webVar, &l, &connDev);
  if (r != ORVRET_SUCCESS)
    return r;
  if (services(connDev, nullptr, false) > 0) {
    orvLog_error("link %s carries a service already", webVar->wanL2IfName);
    return ORVRET_REQUEST_DENIED;
  }
  char linkType[16] = "";
  WanDslLinkCfgObject *link = nullptr;
  if ((r = orvObj_get(MDMOID_WAN_DSL_LINK_CFG, &connDev, 0, (void **)&link)) != ORVRET_SUCCESS)
    return r;
  orvUtl_strncpy(linkType, link->linkType, sizeof(linkType));
  orvObj_free((void **)&link);

  char name[BUFLEN_64];
  InstanceIdStack s = connDev;
  switch (webVar->ntwkPrtcl) {
  case NTWK_PRTCL_PPPOA:
  case NTWK_PRTCL_PPPOE: {
    bool pppoa = webVar->ntwkPrtcl == NTWK_PRTCL_PPPOA;
    if (strcmp(linkType, pppoa ? "PPPoA" : "EoA") != 0)
      return ORVRET_INVALID_ARGUMENTS;
    return addFilled<WanPppConnObject>(MDMOID_WAN_PPP_CONN, &s, [&](WanPppConnObject &ppp) {
      snprintf(name, sizeof(name), "%s_%d_%d", pppoa ? "pppoa" : "pppoe", l.vpi, l.vci);
      ppp.enable = webVar->enblService ? TRUE : FALSE;
      return replaceAll({{&ppp.name, webVar->serviceName[0] ? webVar->serviceName : name},
                         {&ppp.username, webVar->pppUserName},
                         {&ppp.password, webVar->pppPassword},
                         {&ppp.X_QUORIN_IfName, webVar->wanIfName},
                         {&ppp.connectionStatus, "Disconnected"}});
    });
  }
  case NTWK_PRTCL_IPOE: {
    if (strcmp(linkType, "EoA") != 0 && strcmp(linkType, "IPoA") != 0)
      return ORVRET_INVALID_ARGUMENTS;
    return addFilled<WanIpConnObject>(MDMOID_WAN_IP_CONN, &s, [&](WanIpConnObject &ip) {
      snprintf(name, sizeof(name), "ipoe_%d_%d", l.vpi, l.vci);
      ip.enable = webVar->enblService ? TRUE : FALSE;
      return replaceAll({{&ip.name, webVar->serviceName[0] ? webVar->serviceName : name},
                         {&ip.connectionType, "IP_Routed"},
                         {&ip.addressingType, webVar->enblDhcpClnt ? "DHCP" : "Static"},
                         {&ip.externalIPAddress, webVar->wanIpAddress},
                         {&ip.X_QUORIN_IfName, webVar->wanIfName},
                         {&ip.connectionStatus, "Disconnected"}});
    });
  }
  default: return ORVRET_INVALID_ARGUMENTS;
  }
}

OrvRet dalWan_deleteInterface(const WEB_NTWK_VAR *webVar)
{
  LinkId l;
  InstanceIdStack connDev;
  OrvRet r = serviceLink(webVar, &l, &connDev);
  if (r != ORVRET_SUCCESS)
    return r;
  return services(connDev, webVar->wanIfName, true) > 0 ? ORVRET_SUCCESS : ORVRET_OBJECT_NOT_FOUND;
}

// Finds the link by port, VPI and VCI, the same numbers it was added with; the link type plays no
// part. A link that does not exist gives ORVRET_OBJECT_NOT_FOUND.
OrvRet dalDsl_deleteAtmInterface_igd(const WEB_NTWK_VAR *webVar)
{
  if (webVar == nullptr)
    return ORVRET_INVALID_ARGUMENTS;
  LinkId l = {webVar->portId, webVar->atmVpi, webVar->atmVci};
  if (!validLink(l))
    return ORVRET_INVALID_ARGUMENTS;
  InstanceIdStack connDev;
  OrvRet r = findLink(l, &connDev);
  if (r != ORVRET_SUCCESS)
    return r;
  // Whatever still runs on the link goes with it.
  return orvObj_deleteInstance(MDMOID_WAN_CONN_DEVICE, &connDev);
}

}  // extern "C"
