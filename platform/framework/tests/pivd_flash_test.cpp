// What pivd puts on flash and what a boot reads back: sizes, sealed secrets, damaged keys,
// objects a file leaves empty, saves in a row, and the reboot.
#include "orv_wire.h"
#include "secret.h"
#include "testbed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

using namespace orvtest;

namespace {

// Checks the flash file from both ends: what a save writes, and what the next start makes of a
// file or key that the test has altered in between. Most tests follow one path: set a field, save,
// rewrite the file on disk, restart pivd, then compare its log, the field values and the file
// after another save. The rewrite has to come before the restart, because the checks are about
// what pivd loads when it starts. Two tests go other ways, one saving from several threads and one
// asking a running pivd to reboot.
class PivdFlashTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(bed.start(1)) << bed.pivdLog(); }
  // Reads the file anew on each call, so a copy needed for a later comparison has to be kept by
  // the test.
  std::string flash() { return readFile(bed.path(ORV_FLASH_FILE)); }
  // The sealed text of the named field in the flash file.
  std::string sealedField(const std::string &doc, const std::string &field)
  {
    // The pattern includes the value's opening quote, so a field stored as null gives an empty
    // string, the same as a missing one.
    size_t p = doc.find("\"" + field + "\": \"");
    if (p == std::string::npos)
      return "";
    // Steps over the name, its two quotes, the colon, the space and the value's opening quote: for
    // ADSLPassword 12 + 5 = 17 characters.
    p += field.size() + 5;
    return doc.substr(p, doc.find('"', p) - p);
  }
  TestBed bed;
};

// True for folders as well as files, which the reboot test relies on.
bool exists(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST_F(PivdFlashTest, WhatASaveWritesABootLoadsOrTheSaveFails)
{
  ASSERT_EQ(bed.setField(MDMOID_FACTORY, iid(), "model", "small"), ORVRET_SUCCESS);
  ASSERT_EQ(bed.save(), ORVRET_SUCCESS);
  std::string before = flash();
  // 600 interfaces of 16000 characters: more than a boot loads.
  std::string big(16000, 'i');
  // Each value is accepted by itself; only the sum, 600 x 16000 = 9,600,000 characters, is too
  // much. The refusal therefore comes at the save, not at the set.
  for (int i = 0; i < 600; i++) {
    InstanceIdStack s = iid();
    ASSERT_EQ(bed.addInstance(MDMOID_LAN_DEV, s), ORVRET_SUCCESS);
    ASSERT_EQ(bed.setField(MDMOID_LAN_DEV, s, "X_QUORIN_IfName", big), ORVRET_SUCCESS);
  }
  EXPECT_EQ(bed.save(), ORVRET_RESOURCE_EXCEEDED);
  EXPECT_TRUE(bed.waitForPivdLog("a boot loads: not saved"));
  EXPECT_EQ(flash(), before);  // the last good one stays

  // A file too large for a boot (written by anything else) is kept aside, not lost.
  ASSERT_TRUE(writeFile(bed.path(ORV_FLASH_FILE), before + std::string(9u << 20, ' ')));
  ASSERT_TRUE(bed.restart(1)) << bed.pivdLog();
  // The padding is spaces after a complete document, which is still valid JSON, so size is the
  // only reason to turn the file down.
  EXPECT_TRUE(bed.waitForPivdLog("is too large"));
  EXPECT_EQ(bed.pivdLog().find("configuration loaded"), std::string::npos);
  EXPECT_FALSE(exists(bed.path(ORV_FLASH_FILE)));
  EXPECT_EQ(readFile(bed.path(ORV_FLASH_FILE ".bad")).compare(0, before.size(), before), 0);
}

// An empty list is not taken to mean that the object is gone: it still exists after the boot, with
// its default text.
TEST_F(PivdFlashTest, AnEmptySingleObjectInTheFileTakesTheDefaults)
{
  ASSERT_TRUE(writeFile(bed.path(ORV_FLASH_FILE), R"({"version": 1, "objects": {"FactoryObject": []}})"));
  ASSERT_TRUE(bed.restart(1)) << bed.pivdLog();
  EXPECT_TRUE(bed.waitForPivdLog("configuration loaded"));
  EXPECT_EQ(bed.getField(MDMOID_FACTORY, iid(), "model"), FACTORY_PLACEHOLDER_TEXT);
}

TEST_F(PivdFlashTest, TextLongerThanAFieldHoldsIsRefusedNotCut)
{
  // The two sides of the limit: one character too many, and exactly as many as fit.
  std::string tooLong(orvwire::kMaxString + 1, 'x'), fits(orvwire::kMaxString, 'y');
  EXPECT_EQ(bed.setField(MDMOID_FACTORY, iid(), "model", tooLong), ORVRET_INVALID_PARAM_VALUE);
  EXPECT_EQ(bed.getField(MDMOID_FACTORY, iid(), "model"), FACTORY_PLACEHOLDER_TEXT);
  auto p = bed.run("orvctl", {"set", "FactoryObject", "-", "model", std::string(20000, 'z')});
  EXPECT_EQ(p->wait(10000), 1);
  EXPECT_NE(p->err().find("cannot hold that value"), std::string::npos) << p->err();
  EXPECT_EQ(bed.getField(MDMOID_FACTORY, iid(), "model"), FACTORY_PLACEHOLDER_TEXT);
  EXPECT_EQ(bed.setField(MDMOID_FACTORY, iid(), "model", fits), ORVRET_SUCCESS);
  // Leaves a short, known value behind, so that the last check can tell a refused record from a
  // stored one.
  EXPECT_EQ(bed.setField(MDMOID_FACTORY, iid(), "model", "fits"), ORVRET_SUCCESS);
  // A whole record that carries one is refused too, before anything is sent.
  bed.withLock([&] {
    void *obj = nullptr;
    InstanceIdStack s = iid();
    ASSERT_EQ(orvObj_get(MDMOID_FACTORY, &s, 0, &obj), ORVRET_SUCCESS);
    FactoryObject *f = (FactoryObject *)obj;
    // The record owns its strings and orvObj_free releases them, so the old text is freed and the
    // new one comes from the same allocator.
    orvMem_free(f->model);
    f->model = orvMem_strdup(tooLong.c_str());
    EXPECT_EQ(orvObj_set(obj, &s), ORVRET_INVALID_PARAM_VALUE);
    orvObj_free(&obj);
  });
  EXPECT_EQ(bed.getField(MDMOID_FACTORY, iid(), "model"), "fits");
}

TEST_F(PivdFlashTest, ASealedValueThatWasChangedOrCutIsRefusedAndKept)
{
  ASSERT_EQ(bed.setField(MDMOID_FACTORY, iid(), "ADSLPassword", "hunter2"), ORVRET_SUCCESS);
  ASSERT_EQ(bed.save(), ORVRET_SUCCESS);
  const std::string good = flash();
  const std::string sealed = sealedField(good, "ADSLPassword");
  ASSERT_EQ(sealed.compare(0, 6, "$enc2$"), 0) << good;
  struct Row {
    const char *what;
    std::string value;
  };
  std::string flipped = sealed;
  // Picks a digit that surely differs and is still hex. Writing '0' without looking would change
  // nothing when the digit is already '0'.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == '0' ? '1' : '0';
  const Row rows[] = {
      {"changed", flipped},
      {"cut short", sealed.substr(0, sealed.size() - 8)},
      {"cut to nothing", "$enc2$"},
      {"not hex", sealed.substr(0, sealed.size() - 2) + "zz"},
  };
  // Every row starts from the good document, so the kinds of damage do not add up.
  for (const Row &r : rows) {
    std::string doc = good;
    doc.replace(doc.find(sealed), sealed.size(), r.value);
    ASSERT_TRUE(writeFile(bed.path(ORV_FLASH_FILE), doc));
    ASSERT_TRUE(bed.restart(1)) << bed.pivdLog();
    EXPECT_TRUE(bed.waitForPivdLog("FactoryObject.ADSLPassword is sealed but damaged")) << r.what;
    // Only the old secret is ruled out; what a damaged field reads as is left open here.
    EXPECT_NE(bed.getField(MDMOID_FACTORY, iid(), "ADSLPassword"), "hunter2") << r.what;
    // A save writes it back as it came, beside the other changes.
    ASSERT_EQ(bed.setField(MDMOID_FACTORY, iid(), "model", "after"), ORVRET_SUCCESS);
    ASSERT_EQ(bed.save(), ORVRET_SUCCESS) << r.what;
    EXPECT_EQ(sealedField(flash(), "ADSLPassword"), r.value) << r.what;
  }
}

TEST_F(PivdFlashTest, WithADamagedDeviceKeySecretsStaySealedAndAreNeverOverwritten)
{
  ASSERT_EQ(bed.setField(MDMOID_FACTORY, iid(), "ADSLPassword", "hunter2"), ORVRET_SUCCESS);
  ASSERT_EQ(bed.save(), ORVRET_SUCCESS);
  const std::string key = readFile(bed.path(ORV_SECRET_KEY_FILE));
  ASSERT_EQ(key.size(), 32u);
  const std::string sealed = sealedField(flash(), "ADSLPassword");
  ASSERT_TRUE(writeFile(bed.path(ORV_SECRET_KEY_FILE), key.substr(0, 10)));
  ASSERT_TRUE(bed.restart(1)) << bed.pivdLog();
  EXPECT_TRUE(bed.waitForPivdLog("is damaged: sealed values cannot be opened"));
  EXPECT_TRUE(bed.waitForPivdLog("ADSLPassword cannot be unsealed without the device key"));
  // Other changes still save; the secret is written back untouched, the key never replaced.
  ASSERT_EQ(bed.setField(MDMOID_FACTORY, iid(), "model", "saved-with-a-bad-key"), ORVRET_SUCCESS);
  ASSERT_EQ(bed.save(), ORVRET_SUCCESS);
  EXPECT_EQ(sealedField(flash(), "ADSLPassword"), sealed);
  // A fresh key in this place would make the values sealed with the old one unreadable for good,
  // even after the file is mended.
  EXPECT_EQ(readFile(bed.path(ORV_SECRET_KEY_FILE)), key.substr(0, 10));
  // A new secret cannot be sealed without a key: that save fails and says so.
  ASSERT_EQ(bed.setField(MDMOID_FACTORY, iid(), "WPSPin", "12345670"), ORVRET_SUCCESS);
  EXPECT_NE(bed.save(), ORVRET_SUCCESS);
  EXPECT_TRUE(bed.waitForPivdLog("cannot seal FactoryObject.WPSPin"));
  // With the key mended, the secret is back.
  ASSERT_TRUE(writeFile(bed.path(ORV_SECRET_KEY_FILE), key));
  ASSERT_TRUE(bed.restart(1)) << bed.pivdLog();
  EXPECT_EQ(bed.getField(MDMOID_FACTORY, iid(), "ADSLPassword"), "hunter2");
  // This value comes from the save before the refused one, so the failed save did not spoil the
  // file.
  EXPECT_EQ(bed.getField(MDMOID_FACTORY, iid(), "model"), "saved-with-a-bad-key");
}

TEST_F(PivdFlashTest, ValuesSealedTheOldWayAreReadAndSealedAnew)
{
  ASSERT_EQ(bed.save(), ORVRET_SUCCESS);  // makes the device key
  std::string key = readFile(bed.path(ORV_SECRET_KEY_FILE));
  ASSERT_EQ(key.size(), 32u);
  // The old form: "$enc$" + hex(12-byte nonce | ChaCha20 of "ORV1" + text).
  unsigned char nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The marker and text are 4 + 9 = 13 bytes. With the nonce in front that makes 25 bytes, or 50
  // hex digits after the prefix.
  std::string body = std::string("ORV1") + "oldsecret";
  pivd::chacha20Xor((const unsigned char *)key.data(), nonce, (unsigned char *)&body[0], body.size());
  std::string raw = std::string((const char *)nonce, 12) + body, old = "$enc$";
  // Unsigned matters: a negative char would widen to something like ffffff9c, and the buffer would
  // keep only "ff".
  for (unsigned char c : raw) {
    char b[3];
    snprintf(b, sizeof(b), "%02x", c);
    old += b;
  }
  std::string doc = flash();
  std::string sealed = sealedField(doc, "ADSLPassword");
  // The field may have no value yet, so there are two ways to plant the old one. Both leave the
  // rest of the document as pivd wrote it.
  if (sealed.empty()) {  // null in the file: put a value in its place
    size_t p = doc.find("\"ADSLPassword\": null");
    ASSERT_NE(p, std::string::npos) << doc;
    doc.replace(p, strlen("\"ADSLPassword\": null"), "\"ADSLPassword\": \"" + old + "\"");
  } else {
    doc.replace(doc.find(sealed), sealed.size(), old);
  }
  ASSERT_TRUE(writeFile(bed.path(ORV_FLASH_FILE), doc));
  ASSERT_TRUE(bed.restart(1)) << bed.pivdLog();
  EXPECT_TRUE(bed.waitForPivdLog("sealed the old way"));
  EXPECT_EQ(bed.getField(MDMOID_FACTORY, iid(), "ADSLPassword"), "oldsecret");
  ASSERT_EQ(bed.save(), ORVRET_SUCCESS);
  EXPECT_EQ(sealedField(flash(), "ADSLPassword").compare(0, 6, "$enc2$"), 0);
}

TEST_F(PivdFlashTest, SavesFromManyClientsAreAnsweredOnceTheirStateIsOnFlash)
{
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; t++) {
    // The thread number is copied, because the loop changes t while the threads are starting; the
    // rest is shared by reference.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        std::string v = "t" + std::to_string(t) + "-" + std::to_string(i);
        // Failures are counted, not asserted: a fatal assertion would leave only this lambda, not
        // the test. A refused set skips its save.
        if (bed.setField(MDMOID_FACTORY, iid(), "buildString", v) != ORVRET_SUCCESS ||
            orvMgm_saveConfigToFlash() != ORVRET_SUCCESS)
          failed++;
        // Answered: what this thread set, or something set after it, is on flash.
        else if (flash().find("\"buildString\": \"t") == std::string::npos)
          failed++;
      }
      orvMdm_cleanup();
    });
  }
  for (auto &t : ts)
    t.join();
  EXPECT_EQ(failed.load(), 0);
  // The last save holds the last value set.
  std::string last = bed.getField(MDMOID_FACTORY, iid(), "buildString");
  // All writers have been joined, so the value just read cannot change before this save.
  ASSERT_EQ(bed.save(), ORVRET_SUCCESS);
  EXPECT_NE(flash().find("\"buildString\": \"" + last + "\""), std::string::npos);
}

TEST(PivdRebootTest, RebootEmptiesTheVolatileFoldersAndKeepsFlashAndTheBus)
{
  TestBed bed("", "6070 sleeper boot /bin/sleep 60\n");
  ASSERT_TRUE(bed.start(1)) << bed.pivdLog();
  ASSERT_TRUE(bed.waitForPivdLog("started sleeper"));
  ASSERT_EQ(bed.setField(MDMOID_FACTORY, iid(), "model", "kept"), ORVRET_SUCCESS);
  ASSERT_EQ(bed.save(), ORVRET_SUCCESS);
  sh("mkdir -p '" + bed.root() + "/var/run/deep' '" + bed.root() + "/tmp/scratch'");
  ASSERT_TRUE(writeFile(bed.path("/var/zekshell_sock"), "stale"));
  ASSERT_TRUE(writeFile(bed.path("/var/run/deep/x.pid"), "1"));
  ASSERT_TRUE(writeFile(bed.path("/tmp/scratch/out.dat"), "x"));
  // Connected before the reboot and used again after it, which shows that the bus connection
  // survived.
  auto a = bed.entity(EID_TOOL_FIRST + 50);
  ASSERT_TRUE(a);
  EXPECT_EQ(orvUtil_sendRequestRebootMsg(a->handle()), ORVRET_SUCCESS);
  // The folders are looked at only after this line is logged; the answer to the request is not
  // taken as the end of the reboot.
  ASSERT_TRUE(bed.waitForPivdLog("reboot: starting the applications on the saved configuration", 10000))
      << bed.pivdLog();
  EXPECT_FALSE(exists(bed.path("/var/zekshell_sock")));
  EXPECT_FALSE(exists(bed.path("/var/run")));
  EXPECT_FALSE(exists(bed.path("/tmp/scratch")));
  EXPECT_TRUE(exists(bed.path(ORV_FLASH_FILE)));
  EXPECT_TRUE(exists(bed.path(ORV_BUS_SOCKET)));
  // Still the same pivd serving: the old connection works, a new one too.
  EXPECT_EQ(a->request(EID_PIVD, ORV_MSG_IS_APP_RUNNING, 6070), ORVRET_SUCCESS);
  // Uses another id, since the first entity still holds its own.
  EXPECT_TRUE(bed.entity(EID_TOOL_FIRST + 51) != nullptr);
  EXPECT_EQ(bed.getField(MDMOID_FACTORY, iid(), "model"), "kept");
}

}  // namespace
