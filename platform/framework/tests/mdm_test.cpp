// The data model through a real pivd: walks, add and delete, strings, flash.
#include "testbed.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

using namespace orvtest;

namespace {

// Drives the data model of a running pivd through the client calls and the bed's helpers. Tests
// that need several calls on one object or walk run them inside bed.withLock, while single reads
// and changes go through helpers such as getField and setField. The persistence tests change
// values, save, then restart or crash pivd and look at what the next start loads. Instance stacks
// go both ways: an add takes the parent's identity and leaves the new instance's in its place,
// which the following steps build on.
class MdmTest : public BedTest {};

std::vector<std::string> texts(const std::vector<InstanceIdStack> &v)
{
  std::vector<std::string> out;
  for (auto &s : v)
    out.push_back(iidText(s));
  return out;
}

TEST_F(MdmTest, WalksAddAndDelete)
{
  EXPECT_EQ(texts(bed.instances(MDMOID_LAN_ETH_INTF)), (std::vector<std::string>{"1.1", "1.2", "1.3", "1.4"}));
  // A top-level single object is walked once: its empty stack must not restart the walk.
  EXPECT_EQ(texts(bed.instances(MDMOID_FACTORY)), (std::vector<std::string>{""}));
  EXPECT_EQ(bed.deleteInstance(MDMOID_LAN_ETH_INTF, iid({1, 2})), ORVRET_SUCCESS);
  InstanceIdStack s = iid({1});
  ASSERT_EQ(bed.addInstance(MDMOID_LAN_ETH_INTF, s), ORVRET_SUCCESS);
  // The number of the deleted 1.2 is not given out again: the new interface comes after the
  // highest one, 1.4.
  EXPECT_EQ(iidText(s), "1.5");
  EXPECT_EQ(texts(bed.instances(MDMOID_LAN_ETH_INTF)), (std::vector<std::string>{"1.1", "1.3", "1.4", "1.5"}));
  // Walk under one parent, over the whole tree, and through a single object under a multi one.
  s = iid({});
  ASSERT_EQ(bed.addInstance(MDMOID_WAN_DEV, s), ORVRET_SUCCESS);
  EXPECT_EQ(iidText(s), "3");
  // Each level starts from a copy of its parent's stack, because the add extends the stack it is
  // given: 3 becomes 3.1, then 3.1.1.
  InstanceIdStack conn = s;
  ASSERT_EQ(bed.addInstance(MDMOID_WAN_CONN_DEVICE, conn), ORVRET_SUCCESS);
  InstanceIdStack ip = conn;
  ASSERT_EQ(bed.addInstance(MDMOID_WAN_IP_CONN, ip), ORVRET_SUCCESS);
  EXPECT_EQ(iidText(ip), "3.1.1");
  std::vector<std::string> under3, all;
  bed.withLock([&] {
    InstanceIdStack parent = iid({3}), cur = EMPTY_INSTANCE_ID_STACK;
    void *o;
    while (orvObj_getNextInSubTree(MDMOID_WAN_IP_CONN, &parent, &cur, &o) == ORVRET_SUCCESS) {
      under3.push_back(iidText(cur));
      orvObj_free(&o);
    }
    // The cursor still stands at the end of the first walk; without the reset the next one would
    // not start at the beginning.
    cur = EMPTY_INSTANCE_ID_STACK;
    OrvRet r;
    while ((r = orvObj_getNext(MDMOID_WAN_DSL_INTF_CFG, &cur, &o)) == ORVRET_SUCCESS) {
      all.push_back(iidText(cur));
      orvObj_free(&o);
    }
    EXPECT_EQ(r, ORVRET_NO_MORE_INSTANCES);
    EXPECT_EQ(o, nullptr);
  });
  EXPECT_EQ(under3, (std::vector<std::string>{"3.1.1"}));
  // The DSL configuration is a single object under each WAN device that has one, so it carries the
  // device's own identity. Number 3 came with the device added above, without an add of its own.
  EXPECT_EQ(all, (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(bed.getField(MDMOID_WAN_DEV, iid({3}), "WANConnectionNumberOfEntries"), "1");
  // Deleting the device takes its connections with it.
  EXPECT_EQ(bed.deleteInstance(MDMOID_WAN_DEV, iid({3})), ORVRET_SUCCESS);
  EXPECT_EQ(texts(bed.instances(MDMOID_WAN_IP_CONN)), (std::vector<std::string>{"2.1.1"}));
  // A second delete finds nothing, while the single factory object cannot be deleted at all: two
  // different codes.
  EXPECT_EQ(bed.deleteInstance(MDMOID_WAN_DEV, iid({3})), ORVRET_OBJECT_NOT_FOUND);
  EXPECT_EQ(bed.deleteInstance(MDMOID_FACTORY, iid()), ORVRET_INVALID_ARGUMENTS);
}

TEST_F(MdmTest, StringsAreReplacedAndFreed)
{
  bed.withLock([&] {
    InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
    FactoryObject *f = nullptr;
    ASSERT_EQ(orvObj_get(MDMOID_FACTORY, &s, 0, (void **)&f), ORVRET_SUCCESS);
    EXPECT_STREQ(f->model, FACTORY_PLACEHOLDER_TEXT);
    ORVMEM_REPLACE_STRING(f->model, "AZO-9000");
    // A null string must come back from pivd as null, not as an empty string.
    ORVMEM_REPLACE_STRING(f->buildString, nullptr);
    ASSERT_EQ(orvObj_set(f, &s), ORVRET_SUCCESS);
    orvObj_free((void **)&f);
    // Freeing also clears the caller's pointer, so the second get starts from null.
    EXPECT_EQ(f, nullptr);
    ASSERT_EQ(orvObj_get(MDMOID_FACTORY, &s, 0, (void **)&f), ORVRET_SUCCESS);
    EXPECT_STREQ(f->model, "AZO-9000");
    EXPECT_EQ(f->buildString, nullptr);
    orvObj_free((void **)&f);
  });
}

TEST_F(MdmTest, FactoryDefaultsHoldThePlaceholders)
{
  EXPECT_EQ(bed.getField(MDMOID_FACTORY, iid(), "serialNumber"), FACTORY_PLACEHOLDER_SERIAL);
  EXPECT_EQ(bed.getField(MDMOID_FACTORY, iid(), "baseMac"), FACTORY_PLACEHOLDER_MAC);
  std::string pin = bed.getField(MDMOID_FACTORY, iid(), "WPSPin");
  // This has to be fatal: the digits are indexed below, up to pin[7].
  ASSERT_EQ(pin, FACTORY_PLACEHOLDER_WPSPIN);
  int sum = 0;
  for (int i = 0; i < 7; i++)
    sum += (pin[i] - '0') * (i % 2 ? 1 : 3);
  EXPECT_EQ((10 - sum % 10) % 10, pin[7] - '0');  // the WPS check digit
  std::string permit = bed.getField(MDMOID_FACTORY, iid(), "factoryPermit");
  // Only the first seven characters of the permit are compared, which is why the loop below
  // requires both markers to be exactly seven capital letters.
  EXPECT_NE(permit.compare(0, 7, FACTORY_PERMIT_REVOKED), 0);
  EXPECT_NE(permit.compare(0, 7, FACTORY_PERMIT_WRITE_PROTECTED), 0);
  for (const char *m : {FACTORY_PERMIT_REVOKED, FACTORY_PERMIT_WRITE_PROTECTED}) {
    EXPECT_EQ(strlen(m), 7u);
    EXPECT_TRUE(std::all_of(m, m + 7, [](char c) { return c >= 'A' && c <= 'Z'; }));
  }
}

TEST_F(MdmTest, SavedObjectsSurviveARestartAndRuntimeOnesDoNot)
{
  ASSERT_EQ(bed.setField(MDMOID_FACTORY, iid(), "model", "kept"), ORVRET_SUCCESS);
  ASSERT_EQ(bed.setField(MDMOID_FACTORY, iid(), "ADSLPassword", "hunter2"), ORVRET_SUCCESS);
  // The connection object itself is saved but this field is not: after the restart it reads
  // "Disconnected" again, although "Connected" was set before the save.
  ASSERT_EQ(bed.setField(MDMOID_WAN_IP_CONN, iid({2, 1, 1}), "connectionStatus", "Connected"), ORVRET_SUCCESS);
  InstanceIdStack host = iid({1});
  ASSERT_EQ(bed.addInstance(MDMOID_LAN_HOST_ENTRY, host), ORVRET_SUCCESS);
  InstanceIdStack conn = iid({1});
  ASSERT_EQ(bed.addInstance(MDMOID_WAN_CONN_DEVICE, conn), ORVRET_SUCCESS);
  ASSERT_EQ(bed.save(), ORVRET_SUCCESS);
  // The file is read directly, since getField returns the password in clear and would not show how
  // it is stored.
  std::string flash = readFile(bed.path(ORV_FLASH_FILE));
  EXPECT_EQ(flash.find("hunter2"), std::string::npos);  // secrets are sealed
  EXPECT_NE(flash.find("\"ADSLPassword\": \"$enc2$"), std::string::npos);
  ASSERT_TRUE(bed.restart()) << bed.pivdLog();
  EXPECT_TRUE(bed.waitForPivdLog("configuration loaded from"));
  EXPECT_EQ(bed.getField(MDMOID_FACTORY, iid(), "model"), "kept");
  EXPECT_EQ(bed.getField(MDMOID_FACTORY, iid(), "ADSLPassword"), "hunter2");
  EXPECT_EQ(bed.getField(MDMOID_WAN_IP_CONN, iid({2, 1, 1}), "connectionStatus"), "Disconnected");
  EXPECT_TRUE(bed.instances(MDMOID_LAN_HOST_ENTRY).empty());
  // 1.2 is the connection device added above, so added instances are kept as well as changed
  // fields.
  EXPECT_EQ(texts(bed.instances(MDMOID_WAN_CONN_DEVICE)), (std::vector<std::string>{"1.1", "1.2", "2.1"}));
}

TEST_F(MdmTest, DamagedFlashBootsOnTheDefaults)
{
  ASSERT_EQ(bed.setField(MDMOID_FACTORY, iid(), "model", "lost"), ORVRET_SUCCESS);
  ASSERT_EQ(bed.save(), ORVRET_SUCCESS);
  std::string flash = readFile(bed.path(ORV_FLASH_FILE));
  // Half of a valid file stands for a write that was cut short.
  ASSERT_TRUE(writeFile(bed.path(ORV_FLASH_FILE), flash.substr(0, flash.size() / 2)));
  ASSERT_TRUE(bed.restart()) << bed.pivdLog();
  EXPECT_TRUE(bed.waitForPivdLog("is damaged"));
  EXPECT_EQ(bed.getField(MDMOID_FACTORY, iid(), "model"), FACTORY_PLACEHOLDER_TEXT);
  // The damaged file is set aside byte for byte under another name, so its content is not lost
  // when pivd falls back to the defaults.
  EXPECT_EQ(readFile(bed.path(ORV_FLASH_FILE ".bad")), flash.substr(0, flash.size() / 2));
}

TEST_F(MdmTest, KilledWhileSavingLeavesOldOrNewFlash)
{
  for (int round = 0; round < 6; round++) {
    std::atomic<bool> stop{false};
    std::atomic<int> saved{0};
    std::thread saver([&] {
      for (int i = 0; !stop; i++) {
        // The long text changes its letter on each pass, so each save has new content and a
        // sizeable file to write.
        if (bed.setField(MDMOID_FACTORY, iid(), "buildString",
                         "round" + std::to_string(round) + "-" + std::string(2000, 'a' + i % 26)) != ORVRET_SUCCESS ||
            orvMgm_saveConfigToFlash() != ORVRET_SUCCESS)
          break;
        saved++;
      }
      orvMdm_cleanup();  // this thread's connection
    });
    // At least one save is on flash before the crash, however loaded the machine is.
    eventually([&] { return saved > 0; }, 10000);
    // The delay grows from 0 to 185 ms over the six rounds, so that the crash falls at different
    // moments of a save.
    sleepMs(round * 37);
    bed.crash();
    stop = true;
    saver.join();
    // Checked only after the join: a fatal assertion returns from the test, and destroying a
    // thread that is still joinable would end the whole process.
    ASSERT_GT(saved.load(), 0);
    ASSERT_TRUE(bed.start()) << bed.pivdLog();
    EXPECT_TRUE(bed.waitForPivdLog("configuration loaded from")) << bed.pivdLog();
    EXPECT_EQ(bed.pivdLog().find("damaged"), std::string::npos);
    // Only the prefix is compared, because either the last finished save or the one under way may
    // be on flash. Both start with "round"; the default text would mean that the saves were lost.
    EXPECT_EQ(bed.getField(MDMOID_FACTORY, iid(), "buildString").compare(0, 5, "round"), 0);
  }
}

TEST_F(MdmTest, WrongRequestsAreRefused)
{
  bed.withLock([&] {
    void *o = nullptr;
    // No LAN device 9 exists, and the same stack is used below for the factory object, which has
    // only the empty identity.
    InstanceIdStack s = iid({9});
    EXPECT_EQ(orvObj_get(MDMOID_LAN_DEV, &s, 0, &o), ORVRET_OBJECT_NOT_FOUND);
    EXPECT_EQ(orvObj_get(4999, &s, 0, &o), ORVRET_INVALID_ARGUMENTS);
    FactoryObject f = {};
    // The set call takes no object id of its own, so the type has to be in the object itself.
    f._oid = MDMOID_FACTORY;
    EXPECT_EQ(orvObj_set(&f, &s), ORVRET_OBJECT_NOT_FOUND);
    // The refused gets must leave the caller's pointer null, so that there is nothing to free.
    EXPECT_EQ(o, nullptr);
  });
}

}  // namespace
