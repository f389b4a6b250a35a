// DSL links and their services as WAN objects: what the link calls accept, refuse and leave.
#include "orv_owners.h"
#include "testbed.h"

#include <gtest/gtest.h>
#include <string.h>

using namespace orvtest;

namespace {

// Drives the DSL link and WAN service calls with filled WEB_NTWK_VAR records against a running
// pivd, then compares the objects left in the data model with the counts taken before. The two
// helpers build the records, and a table of steps is run in order under one lock, each step
// building on what earlier ones made or removed.
WEB_NTWK_VAR link(int vci, const char *type)
{
  WEB_NTWK_VAR v;
  memset(&v, 0, sizeof(v));
  v.atmVci = vci;
  snprintf(v.linkType, sizeof(v.linkType), "%s", type);
  return v;
}

// Names its link through the layer-2 name, whose last number is the VCI: "atm0/0.0.38" belongs to
// link(38, ...). The user name and the DHCP flag are set for every protocol.
WEB_NTWK_VAR service(const char *l2, int prtcl, const char *ifName)
{
  WEB_NTWK_VAR v = link(0, "");
  snprintf(v.wanL2IfName, sizeof(v.wanL2IfName), "%s", l2);
  v.ntwkPrtcl = prtcl;
  snprintf(v.wanIfName, sizeof(v.wanIfName), "%s", ifName);
  snprintf(v.pppUserName, sizeof(v.pppUserName), "user");
  v.enblDhcpClnt = 1;
  return v;
}

TEST(DalDslLink, LinksAndServicesAreMadeOnceAndRemovedWithTheirLink)
{
  TestBed bed;
  ASSERT_TRUE(bed.start());
  size_t devices = bed.instances(MDMOID_WAN_CONN_DEVICE).size();
  size_t ppp = bed.instances(MDMOID_WAN_PPP_CONN).size();
  OrvLockGuard lock(5000);
  ASSERT_TRUE(lock);
  // The order matters: a repeat is denied only because the first call succeeded, and IPoE on VCI
  // 38 is refused because that link exists as PPPoA. A duplicate gives REQUEST_DENIED, a bad value
  // INVALID_ARGUMENTS, a missing target OBJECT_NOT_FOUND.
  struct Step {
    const char *what;
    WEB_NTWK_VAR v;
    OrvRet (*call)(const WEB_NTWK_VAR *);
    OrvRet ret;
  } steps[] = {
      {"PPPoA link", link(38, "PPPoA"), dalDsl_addAtmInterface_igd, ORVRET_SUCCESS},
      {"the same link again", link(38, "PPPoA"), dalDsl_addAtmInterface_igd, ORVRET_REQUEST_DENIED},
      {"a reserved VCI", link(31, "PPPoA"), dalDsl_addAtmInterface_igd, ORVRET_INVALID_ARGUMENTS},
      {"an unknown link type", link(41, "ATM"), dalDsl_addAtmInterface_igd, ORVRET_INVALID_ARGUMENTS},
      {"EoA link", link(40, "EoA"), dalDsl_addAtmInterface_igd, ORVRET_SUCCESS},
      {"IPoE on the PPPoA link", service("atm0/0.0.38", NTWK_PRTCL_IPOE, "ipoe0"), dalWan_addService_igd,
       ORVRET_INVALID_ARGUMENTS},
      {"PPPoA service", service("atm0/0.0.38", NTWK_PRTCL_PPPOA, "pppoa0"), dalWan_addService_igd, ORVRET_SUCCESS},
      {"a second service", service("atm0/0.0.38", NTWK_PRTCL_PPPOA, "pppoa1"), dalWan_addService_igd,
       ORVRET_REQUEST_DENIED},
      {"a service without a link", service("atm0/0.0.39", NTWK_PRTCL_PPPOA, "x"), dalWan_addService_igd,
       ORVRET_OBJECT_NOT_FOUND},
      {"a malformed layer-2 name", service("atm0/0.38", NTWK_PRTCL_PPPOA, "x"), dalWan_addService_igd,
       ORVRET_INVALID_ARGUMENTS},
      {"IPoE service", service("atm0/0.0.40", NTWK_PRTCL_IPOE, "ipoe0"), dalWan_addService_igd, ORVRET_SUCCESS},
      {"a service of another name", service("atm0/0.0.38", NTWK_PRTCL_PPPOA, "other"), dalWan_deleteInterface,
       ORVRET_OBJECT_NOT_FOUND},
      {"the PPPoA service", service("atm0/0.0.38", NTWK_PRTCL_PPPOA, "pppoa0"), dalWan_deleteInterface,
       ORVRET_SUCCESS},
      {"the PPPoA link", link(38, "PPPoA"), dalDsl_deleteAtmInterface_igd, ORVRET_SUCCESS},
      {"the PPPoA link again", link(38, "PPPoA"), dalDsl_deleteAtmInterface_igd, ORVRET_OBJECT_NOT_FOUND},
  };
  for (const Step &s : steps)
    EXPECT_EQ(s.call(&s.v), s.ret) << s.what;
  // The lock is given up before the results are read back through bed.
  lock.release();
  // Left: the EoA link with its IP connection.
  EXPECT_EQ(bed.instances(MDMOID_WAN_CONN_DEVICE).size(), devices + 1);
  // The PPPoA service was added and deleted again, so the count is back where it began.
  EXPECT_EQ(bed.instances(MDMOID_WAN_PPP_CONN).size(), ppp);
  bool found = false;
  for (auto &s : bed.instances(MDMOID_WAN_IP_CONN))
    if (bed.getField(MDMOID_WAN_IP_CONN, s, "X_QUORIN_IfName") == "ipoe0") {
      found = true;
      // DHCP comes from enblDhcpClnt = 1, and the name from the protocol and the numbers 0 and 40
      // of "atm0/0.0.40".
      EXPECT_EQ(bed.getField(MDMOID_WAN_IP_CONN, s, "addressingType"), "DHCP");
      EXPECT_EQ(bed.getField(MDMOID_WAN_IP_CONN, s, "name"), "ipoe_0_40");
    }
  EXPECT_TRUE(found);
  // Deleting the last link takes its service along.
  WEB_NTWK_VAR eoa = link(40, "EoA");
  // The outer check is for the lock, the inner one for the deletion, which does not run if the
  // lock is not obtained.
  ASSERT_EQ(bed.withLock([&] { EXPECT_EQ(dalDsl_deleteAtmInterface_igd(&eoa), ORVRET_SUCCESS); }), ORVRET_SUCCESS);
  EXPECT_EQ(bed.instances(MDMOID_WAN_CONN_DEVICE).size(), devices);
}

}  // namespace
