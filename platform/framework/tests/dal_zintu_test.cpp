// The set-top box registry through a real pivd: one entry per box whatever vouches for it.
#include "testbed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace orvtest;

namespace {

class ZintuRegistryTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(bed.start()) << bed.pivdLog(); }
  std::vector<InstanceIdStack> boxes() { return bed.instances(MDMOID_AZO_ZINTU_DEVICE); }
  std::string field(const InstanceIdStack &s, const char *name)
  {
    return bed.getField(MDMOID_AZO_ZINTU_DEVICE, s, name);
  }
  TestBed bed;
};

TEST_F(ZintuRegistryTest, BothSourcesShareOneEntryUntilTheLastWithdraws)
{
  ASSERT_EQ(orvDal_updateAzoZintu("192.168.1.40", "DHCP", 1, "00:1A:2B:3C:4D:5E", 0), ORVRET_SUCCESS);
  // SSDP sends the MAC in lower case; it is the same box.
  ASSERT_EQ(orvDal_updateAzoZintu("192.168.1.40", "UPNP", 1, "00:1a:2b:3c:4d:5e", 1), ORVRET_SUCCESS);
  auto all = boxes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(field(all[0], "MACAddress"), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(field(all[0], "registeredByDhcp"), "1");
  EXPECT_EQ(field(all[0], "registeredByUpnp"), "1");
  EXPECT_EQ(field(all[0], "zintuModel"), "1");
  EXPECT_EQ(orvDal_zintuDevicesConnected(), ORVRET_SUCCESS);
  EXPECT_EQ(orvDal_queryAzoZintu("00:1A:2B:3C:4D:5E", "192.168.1.40"), 1);
  EXPECT_EQ(orvDal_queryAzoZintu("00:1a:2b:3c:4d:5e", "192.168.1.41"), 0);

  // A DHCP release leaves the box registered while SSDP still vouches for it.
  ASSERT_EQ(orvDal_updateAzoZintu("192.168.1.40", "DHCP", 0, "00:1a:2b:3c:4d:5e", 0), ORVRET_SUCCESS);
  EXPECT_EQ(orvDal_isAzoZintu("00:1A:2B:3C:4D:5E"), 1);
  all = boxes();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(field(all[0], "registeredByDhcp"), "0");
  EXPECT_EQ(field(all[0], "source"), "UPNP");
  // The model flag learnt from the description is not lost with the DHCP claim.
  EXPECT_EQ(field(all[0], "zintuModel"), "1");

  ASSERT_EQ(orvDal_updateAzoZintu("192.168.1.40", "UPNP", 0, "00:1a:2b:3c:4d:5e", 0), ORVRET_SUCCESS);
  EXPECT_EQ(orvDal_isAzoZintu("00:1a:2b:3c:4d:5e"), 0);
  EXPECT_TRUE(boxes().empty());
  EXPECT_EQ(orvDal_zintuDevicesConnected(), ORVRET_OBJECT_NOT_FOUND);
  // Withdrawing what is not there changes nothing and says so.
  EXPECT_EQ(orvDal_updateAzoZintu("", "DHCP", 0, "00:1a:2b:3c:4d:5e", 0), ORVRET_OBJECT_NOT_FOUND);
}

TEST_F(ZintuRegistryTest, ANewAddressReplacesTheOldOne)
{
  ASSERT_EQ(orvDal_updateAzoZintu("192.168.1.40", "UPNP", 1, "00:1a:2b:3c:4d:5e", 1), ORVRET_SUCCESS);
  ASSERT_EQ(orvDal_updateAzoZintu("192.168.1.77", "DHCP", 1, "00:1a:2b:3c:4d:5e", 0), ORVRET_SUCCESS);
  EXPECT_EQ(orvDal_queryAzoZintu("00:1a:2b:3c:4d:5e", "192.168.1.40"), 0);
  EXPECT_EQ(orvDal_queryAzoZintu("00:1a:2b:3c:4d:5e", "192.168.1.77"), 1);
  ASSERT_EQ(orvDal_updateAzoZintu("192.168.1.41", "UPNP", 1, "00:1a:2b:3c:4d:5f", 1), ORVRET_SUCCESS);
  EXPECT_EQ(boxes().size(), 2u);
  EXPECT_EQ(orvDal_zintuDevicesConnected(), ORVRET_SUCCESS);
}

TEST_F(ZintuRegistryTest, FullRegistryRefusesNewBoxesOnly)
{
  char mac[18];
  for (int i = 0; i < ORV_DAL_ZINTU_MAX_BOXES; i++) {
    snprintf(mac, sizeof(mac), "02:00:00:00:00:%02x", i);
    ASSERT_EQ(orvDal_updateAzoZintu("192.168.1.40", "UPNP", 1, mac, 1), ORVRET_SUCCESS) << mac;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvDal_updateAzoZintu("192.168.1.41", "DHCP", 1, "02:00:00:00:01:00", 0), ORVRET_RESOURCE_EXCEEDED);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("set-top box registry full (64 boxes): 02:00:00:00:01:00 at 192.168.1.41 not registered"),
            std::string::npos)
      << log;
  EXPECT_EQ(boxes().size(), (size_t)ORV_DAL_ZINTU_MAX_BOXES);
  // A box already there is still updated, and a place that comes free is taken.
  EXPECT_EQ(orvDal_updateAzoZintu("192.168.1.42", "DHCP", 1, "02:00:00:00:00:05", 0), ORVRET_SUCCESS);
  ASSERT_EQ(orvDal_updateAzoZintu("", "UPNP", 0, "02:00:00:00:00:07", 0), ORVRET_SUCCESS);
  EXPECT_EQ(orvDal_updateAzoZintu("192.168.1.41", "DHCP", 1, "02:00:00:00:01:00", 0), ORVRET_SUCCESS);
}

TEST_F(ZintuRegistryTest, CallersHoldingTheLockAreServedToo)
{
  // azozintuupnp and lanseer call the registry under their own lock.
  OrvRet add = ORVRET_INTERNAL_ERROR;
  int query = -1, is = -1;
  ASSERT_EQ(bed.withLock([&] {
    add = orvDal_updateAzoZintu("192.168.1.40", "UPNP", 1, "00:1a:2b:3c:4d:5e", 1);
    query = orvDal_queryAzoZintu("00:1a:2b:3c:4d:5e", "192.168.1.40");
    is = orvDal_isAzoZintu("00:1a:2b:3c:4d:5e");
    EXPECT_TRUE(orvLck_isHeldByMe());
  }),
            ORVRET_SUCCESS);
  EXPECT_EQ(add, ORVRET_SUCCESS);
  EXPECT_EQ(query, 1);
  EXPECT_EQ(is, 1);
  EXPECT_FALSE(orvLck_isHeldByMe());
}

TEST_F(ZintuRegistryTest, MalformedArgumentsStoreNothing)
{
  struct Case {
    const char *ip, *source, *mac;
    int add;
  } cases[] = {
      {"192.168.1.40", "UPNP", "001a2b3c4d5e", 1},        // no colons
      {"192.168.1.40", "UPNP", "00:1a:2b:3c:4d:5g", 1},   // not hex
      {"192.168.1.40", "UPNP", " 0:1a:2b:3c:4d:5e", 1},   // a blank sscanf would take
      {"192.168.1.40", "UPNP", "00:1a:2b:3c:4d:5e:", 1},  // too long
      {"192.168.1.40", "UPNP", nullptr, 1},
      {"192.168.1.40", "TR69", "00:1a:2b:3c:4d:5e", 1},  // a source nobody withdraws for
      {"192.168.1.40", nullptr, "00:1a:2b:3c:4d:5e", 1},
      {"", "DHCP", "00:1a:2b:3c:4d:5e", 1},  // a box without an address
      {nullptr, "DHCP", "00:1a:2b:3c:4d:5e", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mac ? c.mac : "(null)") + " " + (c.source ? c.source : "(null)"));
    EXPECT_EQ(orvDal_updateAzoZintu(c.ip, c.source, c.add, c.mac, 1), ORVRET_INVALID_ARGUMENTS);
  }
  EXPECT_TRUE(boxes().empty());
  EXPECT_EQ(orvDal_queryAzoZintu(nullptr, "192.168.1.40"), 0);
  EXPECT_EQ(orvDal_queryAzoZintu("00:1a:2b:3c:4d:5e", nullptr), 0);
  EXPECT_EQ(orvDal_isAzoZintu(nullptr), 0);
}

}  // namespace
