// qud's road against real servers: time to check, version control file, image, result post.
#include "qud_lab.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvtest;
using namespace qudtest;

namespace {

#define LAB(lab)                 \
  QudLab lab;                    \
  if (!lab.ok()) {               \
    if (!canUseNetns())          \
      GTEST_SKIP() << lab.why(); \
    FAIL() << lab.why();         \
  }

#define LAB_WITH(lab, ...)       \
  QudLab lab(true, __VA_ARGS__); \
  if (!lab.ok()) {               \
    if (!canUseNetns())          \
      GTEST_SKIP() << lab.why(); \
    FAIL() << lab.why();         \
  }

// Reads the stored object through the test bed, so it shows what qud saved and not what it holds
// in memory.
std::string field(QudLab &lab, const char *name) { return lab.bed().getField(MDMOID_QUD, iid(), name); }

// The datetime qud put in its last post, from its log.
std::string lastPostTime(const QudLab &lab)
{
  std::string l = lab.log();
  // The search runs from the end, so after several posts the latest time is found. The label is 15
  // characters long and the time after it 19; with no post logged the result is empty.
  size_t at = l.rfind("Current time = ");
  return at == std::string::npos ? "" : l.substr(at + 15, 19);
}

TEST(QudFlow, SameImagePostsResultZeroAndSleepsLong)
{
  LAB(lab);
  lab.ttc(QudLab::ttcText("0"));
  lab.fvc(QudLab::fvcText(QudLab::kRunning));
  lab.wanUp();
  ASSERT_TRUE(lab.waitPosts(1)) << lab.log();
  ASSERT_TRUE(lab.waitFor("Firmware already up to date, sleeping for 64800000 milliseconds")) << lab.log();

  auto req = lab.requests();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0], "GET /timecheck/?mac=001122334455&firmwareVersion=1.0.0&model=AZO-GW-16&product=azodsl HTTP/1.1");
  EXPECT_EQ(req[1], "GET /fvc/ HTTP/1.1");

  std::string body = "serialno=SN0001&datetime=" + lastPostTime(lab) + "&mac=001122334455&fwver=1.0.0&status=0\r\n";
  std::string want = "POST /fwstatus HTTP/1.0 \r\nAccept:*/*\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n"
                     "Content-Type: application/x-www-form-urlencoded\r\nHost: status.test\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(lab.posts()[0], want);
  // "%Y-%m-%d %H:%M:%S"
  std::string t = lastPostTime(lab), shape = "dddd-dd-dd dd:dd:dd";
  ASSERT_EQ(t.size(), shape.size());
  for (size_t i = 0; i < t.size(); i++)
    EXPECT_TRUE(shape[i] == 'd' ? isdigit((unsigned char)t[i]) != 0 : t[i] == shape[i]) << t;
  // The whole request is also printed.
  EXPECT_NE(lab.log().find("\n\n" + want + "\n\n"), std::string::npos);
  for (const char *line :
       {"Attempt 0 of 3 to post result to server..", "result post succeeded",
        "getTTC() returned QUD_SERVER_REQUEST_OK(0)", "getFVC() returned QUD_SERVER_REQUEST_OK(0)",
        "Image name from qud object [AZO-GW-16_1.0.0.img] actual image name in FVC[AZO-GW-16_1.0.0.img]",
        "Firmware is already up to date, posting ok"})
    EXPECT_NE(lab.log().find(line), std::string::npos) << line;
  EXPECT_EQ(field(lab, "dailyChecksCount"), "1");
  EXPECT_EQ(lab.count("Attempt "), 1u);
  EXPECT_EQ(lab.count("Downloading new firmware"), 0u);
}

// An image name containing "repair" in mixed case is handled like the running image: result 0 and
// the long sleep, although the name differs from the running one.
TEST(QudFlow, RepairImageIsNeverDownloaded)
{
  LAB(lab);
  lab.statusMode("lower");  // a status line in lower case is success as well
  lab.ttc(QudLab::ttcText("0"));
  lab.fvc(QudLab::fvcText("AZO-GW-16_RePaIr_2.0.img"));
  // The image is really on offer, so a download would succeed and show up as a third request.
  lab.serve("AZO-GW-16_RePaIr_2.0.img", "never fetched");
  lab.wanUp();
  ASSERT_TRUE(lab.waitFor("Firmware already up to date, sleeping for")) << lab.log();
  ASSERT_EQ(lab.posts().size(), 1u);
  EXPECT_NE(lab.posts()[0].find("&status=0\r\n"), std::string::npos);
  EXPECT_EQ(lab.requests().size(), 2u);
  EXPECT_EQ(lab.count("Attempt "), 1u);
  EXPECT_EQ(lab.count("result post succeeded"), 1u);
}

// A newer partial image: downloaded, checked, recorded, written, and the gateway rebooted;
// the restarted qud reports the upgrade.
TEST(QudFlow, NewerPartialImageIsFlashedAndRebooted)
{
  LAB(lab);
  const std::string name = "AZO-GW-16_2.0.0.img";
  // The 300000-byte payload is far larger than in the refusal cases below, so the flash comparison
  // covers an image of some size.
  std::string img = lab.image({"partial", QudLab::kModel}, name, 300000);
  lab.serve(name, img);
  lab.ttc(QudLab::ttcText("0"));
  lab.fvc(QudLab::fvcText(name));
  lab.wanUp();
  // The three waits follow the order of events: qud asks for the reboot, the request is seen, and
  // the restarted qud finds the saved record. The first and last get 30 seconds because they span
  // the download and the restart.
  ASSERT_TRUE(lab.waitFor("sending reboot message now!", 1, 30000)) << lab.log();
  ASSERT_TRUE(lab.waitFor("reboot requested by qud")) << lab.log();
  ASSERT_TRUE(lab.waitFor("Upgrade completed", 1, 30000)) << lab.log();

  EXPECT_EQ(readFile(lab.path("/flash/img/active.img")), img);
  // What was saved before the write, as the restarted qud read it.
  EXPECT_NE(lab.log().find("Daily check counter value is 0 and Qud FVC Name=" + name), std::string::npos) << lab.log();
  // Polled, because the log line waited for above does not tell that the cleared flag has already
  // been stored.
  EXPECT_TRUE(eventually([&] { return lab.bed().getField(MDMOID_QUD, iid(), "upgradePerformed") == "0"; }));
  EXPECT_EQ(lab.bed().getField(MDMOID_QUD, iid(), "statusHost"), "status.test");
  EXPECT_EQ(lab.bed().getField(MDMOID_QUD, iid(), "statusPath"), "/fwstatus");
  auto req = lab.requests();
  // Open upwards, since the restarted qud may send requests of its own; the third request is the
  // one that matters here.
  ASSERT_GE(req.size(), 3u);
  EXPECT_EQ(req[2], "GET /images/" + name + " HTTP/1.1");
  EXPECT_TRUE(lab.posts().empty()) << "a completed upgrade is not posted";
}

// An image whose own name differs from the name the server offers it under: once written and
// running, the same image offered again is recognised as installed, posted as result 0 and
// never written twice.
TEST(QudFlow, AnInstalledImageIsNeverWrittenTwice)
{
  LAB(lab);
  const std::string offered = "AZO-GW-16_2.0.0.img";
  std::string img = lab.image({"partial", QudLab::kModel}, "AZO-GW-16_2.0.0-build7.img", 5000);
  lab.serve(offered, img);
  lab.ttc(QudLab::ttcText("0"));
  lab.fvc(QudLab::fvcText(offered));
  lab.wanUp();
  ASSERT_TRUE(lab.waitFor("sending reboot message now!", 1, 30000)) << lab.log();
  ASSERT_TRUE(lab.waitFor("Upgrade completed", 1, 30000)) << lab.log();
  ASSERT_EQ(readFile(lab.path("/flash/img/active.img")), img);
  // The restarted qud is offered the same image under the same name.
  lab.wanUp();
  ASSERT_TRUE(lab.waitFor("Firmware already up to date, sleeping for", 1, 30000)) << lab.log();
  EXPECT_EQ(lab.count("sending reboot message now!"), 1u) << lab.log();
  EXPECT_EQ(lab.count("image written to"), 1u);
  EXPECT_NE(lab.log().find("Image " + offered + " is the one installed, not writing it again"), std::string::npos);
  ASSERT_EQ(lab.posts().size(), 1u);
  EXPECT_NE(lab.posts()[0].find("&status=0\r\n"), std::string::npos);
  EXPECT_EQ(lab.ledState(), "normal\n");
  EXPECT_EQ(lab.bed().getField(MDMOID_QUD, iid(), "upgradePerformed"), "0");
}

// The data-model lock held by another client for longer than one of qud's waits while the image
// is validated: the image is not taken for an invalid one, it is written once the lock is free.
TEST(QudFlow, ABusyLockDuringValidationIsWaitedFor)
{
  TempDir wrap("qudwrap");
  std::string held = wrap.file("held"), go = wrap.file("go");
  // The image download waits for the test to take the lock first.
  writeFile(wrap.file("wget"), "#!/bin/sh\ncase \"$*\" in *\"/images/\"*) : > '" + held + "'; n=0; while [ ! -e '" +
                                   go +
                                   "' ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done;; esac\n"
                                   "exec /usr/bin/wget \"$@\"\n");
  chmod(wrap.file("wget").c_str(), 0755);
  LAB_WITH(lab, {"PATH=" + wrap.path() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")});
  const std::string name = "AZO-GW-16_2.0.0.img";
  std::string img = lab.image({"partial", QudLab::kModel}, name, 5000);
  lab.serve(name, img);
  lab.ttc(QudLab::ttcText("0"));
  lab.fvc(QudLab::fvcText(name));
  lab.wanUp();
  ASSERT_TRUE(eventually([&] { return access(held.c_str(), F_OK) == 0; }, 30000)) << lab.log();
  ASSERT_EQ(lab.bed().withLock([&] {
    writeFile(go, "");
    // Past qud's wait of 5 s for the lock, unless it gives up on the image sooner.
    eventually([&] { return lab.count("Invalid image!") > 0; }, 8000);
  }),
            ORVRET_SUCCESS);
  ASSERT_TRUE(lab.waitFor("sending reboot message now!", 1, 30000)) << lab.log();
  EXPECT_EQ(lab.count("Invalid image!"), 0u);
  EXPECT_EQ(lab.count("Upgrade failed"), 0u);
  EXPECT_EQ(readFile(lab.path("/flash/img/active.img")), img);
  EXPECT_TRUE(lab.posts().empty());
}

// Every refused image is posted as result 3 with the LED restored and the flash untouched;
// a failed download as result 2. One day per case keeps the daily limit away.
TEST(QudFlow, RefusedImagesAndFailedDownloads)
{
  LAB(lab);
  const std::string name = "AZO-GW-16_2.0.0.img";
  const std::string good = lab.image({"partial", QudLab::kModel}, name, 5000);
  struct Case {
    const char *what;
    std::string bytes;
    int status;
    const char *led;
    const char *log;
  } cases[] = {
      {"full image", lab.image({"full", QudLab::kModel}, name, 5000), 3, "normal",
       "ITS FULL AN IMAGE,NOT ALLOWED TO WRITE VIA QUD !!!!"},
      {"bad signature", good.substr(0, good.size() - 1) + (char)(good.back() ^ 1), 3, "normal",
       "image refused: bad signature"},
      {"payload one byte short", good.substr(0, 180 + 4999) + good.substr(good.size() - 64), 3, "normal",
       "image refused: bad length"},
      {"payload one byte long", good.substr(0, 180 + 5000) + "x" + good.substr(good.size() - 64), 3, "normal",
       "image refused: bad length"},
      {"wrong model", lab.image({"partial", "OTHER-GW"}, name, 5000), 3, "normal", "image refused: wrong model"},
      {"signed by another key", lab.image({"partial", QudLab::kModel}, name, 5000, true), 3, "normal",
       "image refused: bad signature"},
      {"truncated header", good.substr(0, 100), 3, "normal", "image refused: bad length"},
      {"empty file", "", 3, "normal", "Invalid image!"},
      {"download fails", "<unserved>", 2, "normal", "Firmware download FAILED !"},
  };
  lab.ttc(QudLab::ttcText("0"));
  lab.fvc(QudLab::fvcText(name));
  size_t n = 0;
  for (const Case &c : cases) {
    if (c.bytes == "<unserved>")
      lab.unserve(name);
    else
      lab.serve(name, c.bytes);
    if (n == 0)
      lab.wanUp();
    else
      lab.advance(86400);
    ASSERT_TRUE(lab.waitPosts(n + 1, 30000)) << c.what << "\n" << lab.log();
    ASSERT_TRUE(lab.waitFor("Going to SLEEP state", n + 1)) << c.what;
    std::string post = lab.posts()[n];
    EXPECT_NE(post.find("&status=" + std::to_string(c.status) + "\r\n"), std::string::npos) << c.what << "\n" << post;
    EXPECT_GE(lab.count(c.log), 1u) << c.what;
    EXPECT_EQ(lab.ledState(), std::string(c.led) + "\n") << c.what;
    EXPECT_EQ(access(lab.path("/flash/img/active.img").c_str(), F_OK), -1) << c.what << ": flash written";
    EXPECT_EQ(lab.bed().getField(MDMOID_QUD, iid(), "upgradePerformed"), "0") << c.what;
    n++;
  }
  // Each case started the upgrade LED and gave it back.
  EXPECT_EQ(lab.count("Upgrade failed, posting error code 3 to server"), n - 1);
  EXPECT_EQ(lab.count("No firmware image available"), 1u);
  std::string h = lab.ledHistory(), pair = "upgrade-start\nrestore\n", all;
  for (size_t i = 0; i < n; i++)
    all += pair;
  EXPECT_EQ(h, all);
}

// A flash write that fails: result 3, the upgrade-fail LED, and the record already saved.
TEST(QudFlow, FailedFlashWrite)
{
  // The image itself is valid, so qud gets past its checks and saves the record; the obstacle lies
  // in the flash path alone.
  LAB(lab);
  const std::string name = "AZO-GW-16_2.0.0.img";
  lab.serve(name, lab.image({"partial", QudLab::kModel}, name, 5000));
  lab.ttc(QudLab::ttcText("0"));
  lab.fvc(QudLab::fvcText(name));
  // The flash folder cannot be made.
  sh("mkdir -p '" + lab.path("/flash") + "' && touch '" + lab.path("/flash/img") + "'");
  // core.1 is a directory and core.2 a plain file, so both kinds of removal are exercised; keep
  // shows that neighbours without the core name survive.
  sh("mkdir -p '" + lab.path("/var/auxfs/core.1") + "' && touch '" + lab.path("/var/auxfs/core.2") + "' '" +
     lab.path("/var/auxfs/keep") + "'");
  lab.wanUp();
  ASSERT_TRUE(lab.waitPosts(1, 30000)) << lab.log();
  EXPECT_NE(lab.posts()[0].find("&status=3\r\n"), std::string::npos);
  ASSERT_TRUE(lab.waitFor("Going to SLEEP state"));
  EXPECT_GE(lab.count("Error Writing Image to Flash"), 1u);
  EXPECT_EQ(lab.ledState(), "upgrade-failed\n");
  // The flag and the new name are saved before the write and are not taken back when it fails.
  EXPECT_EQ(lab.bed().getField(MDMOID_QUD, iid(), "upgradePerformed"), "1");
  EXPECT_EQ(lab.bed().getField(MDMOID_QUD, iid(), "FVCName"), name);
  EXPECT_EQ(lab.count("reboot requested"), 0u);
  // Unlike a refused image, a failed write ends with upgrade-fail and no restore, so the LED keeps
  // showing the failure.
  EXPECT_EQ(lab.ledHistory(), "upgrade-start\nupgrade-fail\n");
  // Old core files go before the write; nothing else there does.
  EXPECT_NE(access(lab.path("/var/auxfs/core.1").c_str(), F_OK), 0);
  EXPECT_NE(access(lab.path("/var/auxfs/core.2").c_str(), F_OK), 0);
  EXPECT_EQ(access(lab.path("/var/auxfs/keep").c_str(), F_OK), 0);
}

}  // namespace
