// orvctl against a real pivd.
#include "testbed.h"

#include <gtest/gtest.h>

using namespace orvtest;

namespace {

// Drives the orvctl program as a separate process against a pivd started for each test, and judges
// it by exit status and printed text. The orvctl() helper joins both output streams into one
// string, so an exact comparison also shows that nothing else was printed. Where the tool's own
// word is not enough, the tests look from the other side: the bed's field reads, the flash file, a
// bus entity, or a lock taken by the test process.
class OrvctlTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(bed.start()) << bed.pivdLog(); }
  // Runs orvctl, returns its exit status; its output in *out.
  int orvctl(const std::vector<std::string> &args, std::string *out = nullptr)
  {
    auto p = bed.run("orvctl", args);
    int st = p->wait(10000);
    // Replaces the string's content, so one string serves a whole test without old output reaching
    // a later check.
    if (out)
      *out = p->out() + p->err();
    return st;
  }
  TestBed bed;
};

TEST_F(OrvctlTest, ReadsAndChangesObjects)
{
  std::string out;
  ASSERT_EQ(orvctl({"get", "FactoryObject"}, &out), 0);
  EXPECT_NE(out.find("  model = default\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  ADSLPassword = ********\n"), std::string::npos) << out;
  // The object is addressed as FactoryObject, MDMOID_FACTORY and 4200 in turn: what is set under
  // one form is read back under another.
  EXPECT_EQ(orvctl({"set", "MDMOID_FACTORY", "-", "model", "AZO-1"}), 0);
  ASSERT_EQ(orvctl({"get", "4200", "-", "model"}, &out), 0);
  EXPECT_EQ(out, "AZO-1\n");
  EXPECT_EQ(orvctl({"get", "FactoryObject", "-", "WPSPin"}, &out), 0);
  EXPECT_EQ(out, "********\n");  // never shown
  ASSERT_EQ(orvctl({"add", "LanHostEntryObject", "1"}, &out), 0);
  EXPECT_EQ(out, "1.1\n");
  EXPECT_EQ(bed.getField(MDMOID_LAN_DEV, iid({1}), "hostNumberOfEntries"), "1");
  EXPECT_EQ(orvctl({"del", "LanHostEntryObject", "1.1"}), 0);
  EXPECT_EQ(orvctl({"save"}), 0);
  EXPECT_NE(readFile(bed.path(ORV_FLASH_FILE)).find("AZO-1"), std::string::npos);
  ASSERT_EQ(orvctl({"dump", "LanEthIntfObject"}, &out), 0);
  EXPECT_NE(out.find("LanEthIntfObject 1.4\n"), std::string::npos) << out;
}

TEST_F(OrvctlTest, ControlBytesAreShownEscaped)
{
  std::string out;
  ASSERT_EQ(orvctl({"set", "FactoryObject", "-", "model", "a\x1b[2Jb\tc"}), 0);
  ASSERT_EQ(orvctl({"get", "FactoryObject", "-", "model"}, &out), 0);
  EXPECT_EQ(out, "a\\x1b[2Jb\\x09c\n");
  ASSERT_EQ(orvctl({"dump", "FactoryObject"}, &out), 0);
  EXPECT_NE(out.find("  model = a\\x1b[2Jb\\x09c\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// Status 2 goes with arguments that name nothing or cannot be read (unknown object, field or
// command, "1..2"), status 1 with well-formed requests that are refused.
TEST_F(OrvctlTest, RefusesWhatItCannotDo)
{
  std::string out;
  EXPECT_EQ(orvctl({"get", "NoSuchObject"}, &out), 2);
  EXPECT_EQ(orvctl({"get", "FactoryObject", "-", "noField"}, &out), 2);
  EXPECT_EQ(orvctl({"set", "AzoSelfHealObject", "-", "currentState", "-1"}, &out), 1);
  EXPECT_EQ(orvctl({"get", "LanDevObject", "1..2"}, &out), 2);
  EXPECT_EQ(orvctl({"del", "FactoryObject", "-"}, &out), 1);
  EXPECT_EQ(orvctl({"frobnicate"}, &out), 2);
  EXPECT_NE(out.find("usage: orvctl"), std::string::npos);
}

TEST_F(OrvctlTest, SendsAsAnEntityAndListsApplicationsAndTheLock)
{
  auto a = bed.entity(EID_TOOL_FIRST + 20);
  ASSERT_EQ(a->registerInterest(ORV_MSG_SYSTEM_BOOT), ORVRET_SUCCESS);
  EXPECT_EQ(orvctl({"--as", "21", "event", "0x10000250", "7"}), 0);
  OrvMsgHeader *m = a->receive();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ((UINT32)m->src, (UINT32)EID_OVK);
  EXPECT_EQ(m->wordData, 7u);
  orvMem_free(m);
  std::string out;
  ASSERT_EQ(orvctl({"request", "20", "0x1000080b", std::to_string(EID_TOOL_FIRST + 20)}, &out), 0);
  EXPECT_EQ(out, "0\n");
  // Types go by name as well, with or without their prefix.
  for (const char *name : {"ORV_MSG_SYSTEM_BOOT", "system_boot"}) {
    EXPECT_EQ(orvctl({"--as", "21", "event", name, "8"}), 0) << name;
    OrvMsgHeader *e = a->receive();
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->wordData, 8u);
    orvMem_free(e);
  }
  EXPECT_EQ(orvctl({"event", "NO_SUCH_MESSAGE"}, &out), 2);
  EXPECT_NE(out.find("orvctl: no message type NO_SUCH_MESSAGE"), std::string::npos) << out;
  ASSERT_EQ(orvctl({"messages"}, &out), 0);
  EXPECT_NE(out.find("0x10000800 ORV_MSG_REGISTER_DELAYED_MSG         request  4 bytes\n"), std::string::npos) << out;
  EXPECT_NE(out.find("0x10000809 ORV_MSG_START_APP                    request  up to 256 bytes\n"), std::string::npos)
      << out;
  ASSERT_EQ(orvctl({"apps"}, &out), 0);
  EXPECT_NE(out.find(std::to_string(EID_TOOL_FIRST + 20)), std::string::npos) << out;
  ASSERT_EQ(orvLck_acquireLockTraced("holding"), ORVRET_SUCCESS);
  ASSERT_EQ(orvctl({"lock"}, &out), 0);
  EXPECT_NE(out.find("lock held by framework_mdm_"), std::string::npos) << out;
  orvLck_releaseLockTraced("holding");
  ASSERT_EQ(orvctl({"lock"}, &out), 0);
  EXPECT_EQ(out, "lock is free\n");
}

}  // namespace
