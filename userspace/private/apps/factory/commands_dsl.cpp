// The DSL commands: the line utility run with the station's arguments, and the factory's two
// DSL test links made from the provisioned DSL credentials.
#include "factory.h"

#include <string.h>

int run_adslctl(char *request, int len, char *reply, int capacity)
{
  // A carriage return is the line utility's to judge: it is passed on.
  return factory_pass_through(request, len, reply, capacity, "adslctl", ";&$",
                              "Illegal characters [;&$] present in command parameter [%s]",
                              "Failed to open result file");
}

// Fills the link part of the record for both test links: VCI 38 with "PPPoA" and VCI 40 with
// "EoA". Only these fields are written, so the caller must have zeroed the record first.
static void configure_network_link_pppoa(WEB_NTWK_VAR *v, int vci, int encapMode, const char *linkType)
{
  v->portId = 0;
  v->atmVpi = 0;
  v->atmVci = vci;
  v->encapMode = encapMode;
  orvUtl_strncpy(v->linkType, linkType, sizeof(v->linkType));
  v->enblQos = 1;
  orvUtl_strncpy(v->schedulerAlgorithm, "SP", sizeof(v->schedulerAlgorithm));
  v->queueWeight = 1;
  v->grpPrecedence = 8;
}

// A credential that is not set in the factory record becomes an empty string. The texts are
// copied, so v does not depend on the record afterwards.
static void set_credentials(WEB_NTWK_VAR *v, const FactoryObject *f)
{
  orvUtl_strncpy(v->pppUserName, f->ADSLUsername ? f->ADSLUsername : "", sizeof(v->pppUserName));
  orvUtl_strncpy(v->pppPassword, f->ADSLPassword ? f->ADSLPassword : "", sizeof(v->pppPassword));
}

// Adds the service part on top of the link part already in v. The 38 in the interface name has to
// match the VCI given to configure_network_link_pppoa; change one and the other must follow.
static void configure_network_service_pppoa(WEB_NTWK_VAR *v, const FactoryObject *f)
{
  orvUtl_strncpy(v->wanL2IfName, "atm0/0.0.38", sizeof(v->wanL2IfName));
  v->ntwkPrtcl = NTWK_PRTCL_PPPOA;
  set_credentials(v, f);
  v->enblDhcpClnt = 1;
  orvUtl_strncpy(v->dnsPrimary, "0.0.0.0", sizeof(v->dnsPrimary));
  orvUtl_strncpy(v->dnsSecondary, "0.0.0.0", sizeof(v->dnsSecondary));
  orvUtl_strncpy(v->wanIfName, "pppoa0", sizeof(v->wanIfName));
  v->enblOnDemand = 0;
  v->pppTimeOut = 0;
}

// Counterpart for the EoA link. Here the name ends in 40, again the VCI its caller passes for the
// link.
static void configure_network_service_ipoe(WEB_NTWK_VAR *v, const FactoryObject *f)
{
  orvUtl_strncpy(v->wanL2IfName, "atm0/0.0.40", sizeof(v->wanL2IfName));
  orvUtl_strncpy(v->wanIpAddress, "0.0.0.0", sizeof(v->wanIpAddress));
  set_credentials(v, f);
  v->enblDhcpClnt = 1;
  orvUtl_strncpy(v->dnsPrimary, "0.0.0.0", sizeof(v->dnsPrimary));
  orvUtl_strncpy(v->dnsSecondary, "0.0.0.0", sizeof(v->dnsSecondary));
  v->ntwkPrtcl = NTWK_PRTCL_IPOE;
  orvUtl_strncpy(v->wanIfName, "ipoe0", sizeof(v->wanIfName));
  v->enblOnDemand = 0;
  v->pppTimeOut = 0;
  v->enblService = 1;
}

// Fills the caller's object, so the strings that set_credentials copies stay valid for as long as
// that object lives.
static OrvRet read_factory(OrvObject<FactoryObject> &obj)
{
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  OrvRet ret = obj.get(iid, 0);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("Could not get factory info object, ret=%d", ret);
    orvLog_error("Failed to get Factory Info ORV object");
  }
  return ret;
}

// Makes the two links independently of each other: a failure of the first does not stop the
// second, and one success is enough for an OK. For each, the ATM interface is added first and its
// service only when that worked.
int run_direct_link(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  OrvObject<FactoryObject> factory;
  if (read_factory(factory) != ORVRET_SUCCESS) {
    report_error(reply, capacity);
    return 0;
  }
  bool made = false;
  WEB_NTWK_VAR v;
  memset(&v, 0, sizeof(v));
  configure_network_link_pppoa(&v, 38, 0, "PPPoA");
  if (dalDsl_addAtmInterface_igd(&v) != ORVRET_SUCCESS) {
    orvLog_error(" Failed to configure the pppoa link");
  } else {
    configure_network_service_pppoa(&v, factory.get());
    if (dalWan_addService_igd(&v) != ORVRET_SUCCESS) {
      orvLog_error(" Failed to add the ppoa link interface");
    } else {
      orvLog_debug("PPPoA Link configured and added");
      made = true;
    }
  }
  // Zeroed again so that no name, credential or flag of the first link is carried into the second.
  memset(&v, 0, sizeof(v));
  configure_network_link_pppoa(&v, 40, 1, "EoA");
  if (dalDsl_addAtmInterface_igd(&v) != ORVRET_SUCCESS) {
    orvLog_error(" Failed to configure the ipoe link");
  } else {
    configure_network_service_ipoe(&v, factory.get());
    if (dalWan_addService_igd(&v) != ORVRET_SUCCESS) {
      orvLog_error(" Failed to add the ipoe link interface");
    } else {
      orvLog_debug("IPoE link configured and added");
      made = true;
    }
  }
  // The record held the DSL password: it does not stay on the stack.
  explicit_bzero(&v, sizeof(v));
  if (made)
    report_ok(reply, capacity);
  else
    report_error(reply, capacity);
  return 0;
}

// Takes down the PPPoA link on VCI 38 in the reverse order of its making: the service first, then
// the ATM interface under it. If the service cannot be deleted, the ATM interface is left alone.
int delete_direct_link(char *request, int len, char *reply, int capacity)
{
  FACTORY_CHECK_ARGS(request, len, reply, capacity);
  OrvObject<FactoryObject> factory;
  if (read_factory(factory) != ORVRET_SUCCESS) {
    report_error(reply, capacity);
    return 0;
  }
  WEB_NTWK_VAR v;
  memset(&v, 0, sizeof(v));
  configure_network_link_pppoa(&v, 38, 0, "PPPoA");
  configure_network_service_pppoa(&v, factory.get());
  OrvRet ret = dalWan_deleteInterface(&v);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error(" Failed to delete the service with %d", ret);
    report_error(reply, capacity);
  } else {
    // The service was named by "atm0/0.0.38", while the ATM interface is deleted under the name
    // "atm0". The VCI and the other link fields are still in v from the setup above.
    orvUtl_strncpy(v.wanL2IfName, "atm0", sizeof(v.wanL2IfName));
    ret = dalDsl_deleteAtmInterface_igd(&v);
    if (ret != ORVRET_SUCCESS) {
      orvLog_error(" Failed to delete the link with %d", ret);
      report_error(reply, capacity);
    } else {
      orvLog_debug(" Deletion of the link completed");
      report_ok(reply, capacity);
    }
  }
  // Reached on success and on both failures, since the branches above do not return: v held the
  // DSL password here too.
  explicit_bzero(&v, sizeof(v));
  return 0;
}
