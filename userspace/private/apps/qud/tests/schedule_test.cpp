// qud's scheduling against real servers: time to check, retries, the daily limit, the WAN
// check, the result post's attempts, and what server values may not do.
#include "qud_lab.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvtest;
using namespace qudtest;

namespace {

#define LAB_WITH(lab, ...)       \
  QudLab lab(__VA_ARGS__);       \
  if (!lab.ok()) {               \
    if (!canUseNetns())          \
      GTEST_SKIP() << lab.why(); \
    FAIL() << lab.why();         \
  }

const std::string kTtcLine =
    "GET /timecheck/?mac=001122334455&firmwareVersion=1.0.0&model=AZO-GW-16&product=azodsl HTTP/1.1";
const std::string kFvcLine = "GET /fvc/ HTTP/1.1";

TEST(QudSchedule, TimeToCheck1500GoesToTheFvcAnd1501BackToTheTtc)
{
  LAB_WITH(lab, true);
  lab.ttc(QudLab::ttcText("1500"));
  lab.fvc(QudLab::fvcText(QudLab::kRunning));
  lab.wanUp();
  ASSERT_TRUE(lab.waitFor("Time to check = 1500, going to SLEEP state")) << lab.log();
  // The clock also runs on by itself meanwhile: stop a few seconds short.
  lab.advance(1490);
  sleepMs(2500);
  EXPECT_EQ(lab.requests().size(), 1u) << "woke before the time to check";
  lab.advance(10);
  ASSERT_TRUE(lab.waitRequests(2));
  EXPECT_EQ(lab.requests()[1], kFvcLine);
  ASSERT_TRUE(lab.waitFor("Firmware already up to date, sleeping for"));

  // The next day (past the long sleep): 1501 sleeps and asks for the time to check again.
  lab.ttc(QudLab::ttcText("1501"));
  lab.advance(86400);
  ASSERT_TRUE(lab.waitFor("Time to check = 1501, going to SLEEP state")) << lab.log();
  lab.advance(1501);
  ASSERT_TRUE(lab.waitRequests(4)) << lab.log();
  auto req = lab.requests();
  EXPECT_EQ(req[2], kTtcLine);
  EXPECT_EQ(req[3], kTtcLine);
}

// Two failed FVC requests in a row lead back to the TTC; the attempt count starts again
// only when a TTC says 0.
TEST(QudSchedule, TwoFvcFailuresGoBackToTheTtc)
{
  LAB_WITH(lab, true);
  lab.ttc(QudLab::ttcText("0", "/nofvc/"));
  lab.wanUp();
  ASSERT_TRUE(lab.waitFor("No FVC available")) << lab.log();
  EXPECT_NE(lab.log().find("getFVC() returned QUD_SERVER_REQUEST_COMMAND_FAILED(1)"), std::string::npos);
  lab.advance(60);  // the short sleep, at its shortest
  ASSERT_TRUE(lab.waitFor("No FVC available", 2)) << lab.log();
  lab.advance(60);
  ASSERT_TRUE(lab.waitRequests(4)) << lab.log();
  auto req = lab.requests();
  EXPECT_EQ(req[0], kTtcLine);
  EXPECT_EQ(req[1], "GET /nofvc/ HTTP/1.1");
  EXPECT_EQ(req[2], "GET /nofvc/ HTTP/1.1");
  EXPECT_EQ(req[3], kTtcLine);
  // That TTC said 0: the FVC gets two tries again.
  ASSERT_TRUE(lab.waitFor("No FVC available", 3));
  lab.advance(60);
  ASSERT_TRUE(lab.waitRequests(5));
  EXPECT_EQ(lab.requests()[4], "GET /nofvc/ HTTP/1.1");
  EXPECT_TRUE(lab.posts().empty());
}

// At most three TTC requests a day; the counter returns to 0 when the date changes.
TEST(QudSchedule, FourthTtcOfADayWaitsForTheNextDay)
{
  LAB_WITH(lab, true);
  lab.ttc(QudLab::ttcText("1501"));
  lab.wanUp();
  for (int i = 1; i <= 3; i++) {
    ASSERT_TRUE(lab.waitFor("Time to check = 1501, going to SLEEP state", (size_t)i)) << lab.log();
    EXPECT_EQ(lab.bed().getField(MDMOID_QUD, iid(), "dailyChecksCount"), std::to_string(i));
    lab.advance(1501);
  }
  ASSERT_TRUE(lab.waitFor("Daily checks > MAX_CHECKS, sleeping for 64800000 milliseconds")) << lab.log();
  EXPECT_EQ(lab.requests().size(), 3u);
  size_t resets = lab.count("Resetting daily checks counter to 0");
  lab.advance(86400);
  ASSERT_TRUE(lab.waitFor("Resetting daily checks counter to 0", resets + 1)) << lab.log();
  ASSERT_TRUE(lab.waitRequests(4)) << lab.log();
  EXPECT_EQ(lab.requests()[3], kTtcLine);
  EXPECT_TRUE(eventually([&] { return lab.bed().getField(MDMOID_QUD, iid(), "dailyChecksCount") == "1"; }));
}

// A TTC that fails still counts, unless the download tool itself failed.
TEST(QudSchedule, FailedTtcOutcomes)
{
  LAB_WITH(lab, true);
  lab.ttc("[OTHER]\ndownloadHost=x\n");
  lab.wanUp();
  ASSERT_TRUE(lab.waitFor("No TTC available, Daily count 1 sleeping for 64800000 milliseconds")) << lab.log();
  EXPECT_NE(lab.log().find("getTTC() returned QUD_SERVER_REQUEST_CONTENT_ERROR(4)"), std::string::npos);
  EXPECT_NE(lab.log().find("Could not find model section in TTC file!"), std::string::npos);
  // No file at all (404): the tool fails and the day's count stays.
  lab.unserveTtc();
  lab.advance(64800);
  ASSERT_TRUE(lab.waitFor("getTTC() returned QUD_SERVER_REQUEST_COMMAND_FAILED(1)")) << lab.log();
  ASSERT_TRUE(lab.waitFor("No TTC available, Daily count 1 sleeping for 64800000 milliseconds", 2)) << lab.log();
  EXPECT_EQ(lab.bed().getField(MDMOID_QUD, iid(), "dailyChecksCount"), "1");
}

TEST(QudSchedule, WanDownRetriesThenADayThenBootExits)
{
  LAB_WITH(lab, true);
  lab.event(ORV_MSG_SNTP_STATE_CHANGED, 2);
  ASSERT_TRUE(lab.waitFor("SNTP state is now synchronized.")) << lab.log();
  struct Step {
    const char *line;
    long wait;
  } steps[] = {
      {"Connection is down, sleeping for 60000 ms for active connection (attempt 1)", 60},
      {"Connection is down, sleeping for 120000 ms for active connection (attempt 2)", 120},
      {"Connection is down, sleeping for 240000 ms for active connection (attempt 3)", 240},
      // From the fourth on, about a day, less half the interval reached.
      {"Connection is down, sleeping for 64560000 ms for active connection (attempt 4)", 0},
  };
  for (const Step &s : steps) {
    ASSERT_TRUE(lab.waitFor(s.line)) << lab.log();
    lab.advance(s.wait);
  }
  EXPECT_TRUE(lab.requests().empty());
  // While sleeping, the WAN coming up does not block or change the action.
  lab.event(ORV_MSG_WAN_CONNECTION_UP);
  ASSERT_TRUE(lab.waitFor("WAN connection is up. Current mode 4"));
  lab.event(ORV_MSG_WAN_CONNECTION_DOWN);
  ASSERT_TRUE(lab.waitFor("WAN connection is down. Mode 4"));
  lab.event(ORV_MSG_SNTP_STATE_CHANGED, 7);
  ASSERT_TRUE(lab.waitFor("SNTP state is now unknown."));

  // The boot event is sent to qud itself: it registers no interest in it.
  lab.event(ORV_MSG_SYSTEM_BOOT, 0, EID_QUD);
  ASSERT_TRUE(lab.waitFor("system booted, exiting until WAN UP")) << lab.log();
  ASSERT_TRUE(lab.waitFor("QUD shutting down..."));
  ASSERT_TRUE(lab.waitFor("qud (pid")) << lab.log();
  EXPECT_NE(lab.log().find("exited with status 0"), std::string::npos) << lab.log();
  // The object went to flash on the way out.
  EXPECT_NE(readFile(lab.path("/flash/orv_config.json")).find("QudObject"), std::string::npos);
}

// The status server's answers: anything but a 200 OK is a failure, tried three times with a
// wait between, during which the bus is served; a WAN coming up ends a wait at once.
TEST(QudSchedule, ResultPostAttempts)
{
  struct Case {
    const char *what;
    const char *mode;
    const char *statusHost;
    const char *log;
  } cases[] = {
      {"500", "500", "status.test", "result post failed"},
      {"empty answer", "empty", "status.test", "HTTP post failed"},
      {"connection refused", "ok", "127.0.0.4", "connect failed"},
      {"unknown host", "ok", "nowhere.test", "error calling getaddrinfo()"},
  };
  for (const Case &c : cases) {
    LAB_WITH(lab, true);
    lab.statusMode(c.mode);
    lab.ttc(QudLab::ttcText("0"));
    lab.fvc(QudLab::fvcText(QudLab::kRunning, c.statusHost));
    lab.wanUp();
    ASSERT_TRUE(lab.waitFor("Attempt 0 of 3 to post result to server..")) << c.what << lab.log();
    ASSERT_TRUE(lab.waitFor(c.log, 1)) << c.what << lab.log();
    // Served while waiting.
    lab.event(ORV_MSG_SNTP_STATE_CHANGED, 1);
    ASSERT_TRUE(lab.waitFor("SNTP state is now unsynchronized.")) << c.what;
    EXPECT_EQ(lab.count("Attempt 1 of 3"), 0u) << c.what << ": no wait";
    lab.advance(60);
    ASSERT_TRUE(lab.waitFor("Attempt 1 of 3 to post result to server..")) << c.what;
    ASSERT_TRUE(lab.waitFor(c.log, 2)) << c.what;
    // A WAN up event ends this wait without the clock moving past it.
    size_t ups = lab.count("WAN connection is up");
    lab.event(ORV_MSG_WAN_CONNECTION_UP);
    ASSERT_TRUE(lab.waitFor("WAN connection is up", ups + 1)) << c.what;
    lab.advance(25);  // its settling wait
    ASSERT_TRUE(lab.waitFor("Attempt 2 of 3 to post result to server..")) << c.what << lab.log();
    ASSERT_TRUE(lab.waitFor(c.log, 3)) << c.what;
    lab.advance(60);
    ASSERT_TRUE(lab.waitFor("Firmware already up to date, sleeping for")) << c.what;
    EXPECT_EQ(lab.count("Attempt 3 of 3"), 0u) << c.what;
    EXPECT_EQ(lab.posts().size(), std::string(c.statusHost) == "status.test" ? 3u : 0u) << c.what;
  }
}

// Links planted in the shared temporary folder while qud sleeps before its FVC request: the
// download and the tool's output go to qud's own folder, never through them.
TEST(QudSchedule, DownloadsNeverFollowLinksPlantedInTmp)
{
  LAB_WITH(lab, true);
  lab.ttc(QudLab::ttcText("1500"));
  lab.fvc(QudLab::fvcText(QudLab::kRunning));
  lab.wanUp();
  ASSERT_TRUE(lab.waitFor("Time to check = 1500, going to SLEEP state")) << lab.log();
  sh("mkdir -p '" + lab.path("/tmp") + "'");
  std::vector<std::string> victims;
  for (const char *f : {"fvc", "fvcstat", "img", "dlstat"}) {
    std::string victim = lab.path(std::string("/etc/victim-") + f);
    ASSERT_TRUE(writeFile(victim, "keep\n"));
    std::string at = lab.path(std::string("/tmp/") + f);
    unlink(at.c_str());
    ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0);
    victims.push_back(victim);
  }
  lab.advance(1500);
  ASSERT_TRUE(lab.waitFor("Firmware already up to date, sleeping for")) << lab.log();
  for (const std::string &v : victims)
    EXPECT_EQ(readFile(v), "keep\n") << v << " was written through a link";
  struct stat st;
  ASSERT_EQ(lstat(lab.path("/var/qud").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(readFile(lab.path("/var/qud/fvc")).find("firmwareImage=" + std::string(QudLab::kRunning)),
            std::string::npos);
}

// Server values with blanks, ';', '$(...)', quotes or '../' reach wget as one URL argument and
// write nothing outside qud's own folder.
TEST(QudSchedule, ServerValuesNeverChangeTheCommand)
{
  TempDir wrap("qudwrap");
  std::string argLog = wrap.file("args");
  writeFile(wrap.file("wget"),
            "#!/bin/sh\n{ echo \"argc=$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --end; } >> '" +
                argLog + "'\nexec /usr/bin/wget \"$@\"\n");
  chmod(wrap.file("wget").c_str(), 0755);
  LAB_WITH(lab, true, {"PATH=" + wrap.path() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")});
  const std::string image = "x y;touch pwned1;$(touch pwned2)`touch pwned3`'\"../../../../../../etc/qudpwn";
  lab.ttc(QudLab::ttcText("0"));
  lab.fvc(QudLab::fvcText(image));
  lab.wanUp();
  ASSERT_TRUE(lab.waitPosts(1, 30000)) << lab.log();
  EXPECT_NE(lab.posts()[0].find("&status=2\r\n"), std::string::npos) << "the odd name is simply not found";

  // The next day the TTC names a host that is a whole command line.
  lab.ttc("[AZO-GW-16]\ndownloadHost=dl.test;touch pwned4 $(touch pwned5) '\"\nfirmwarePath=/fvc/ "
          "../x\ntimetocheck=0\n");
  lab.advance(86400);
  // wget has to give up on that host name first: slow on a loaded machine.
  ASSERT_TRUE(lab.waitFor("No FVC available", 1, 60000)) << lab.log();

  std::string args = readFile(argLog);
  std::vector<std::string> urls;
  size_t at = 0;
  while ((at = args.find("argc=", at)) != std::string::npos) {
    size_t end = args.find("--end\n", at);
    ASSERT_NE(end, std::string::npos);
    std::string call = args.substr(at, end - at);
    EXPECT_EQ(call.substr(0, 7), "argc=7\n") << call;
    urls.push_back(call.substr(call.rfind("\n--\n") + 4));
    at = end;
  }
  ASSERT_EQ(urls.size(), 5u) << args;
  EXPECT_EQ(urls[2], "http://dl.test/images/" + image + "\n");
  EXPECT_EQ(urls[4], "http://dl.test;touch pwned4 $(touch pwned5) '\"/fvc/ ../x\n");
  std::string found;
  sh("find '" + lab.path("") + "' \\( -name 'pwned*' -o -name qudpwn \\); ls /tmp | grep -E 'pwned|qudpwn'", &found);
  EXPECT_EQ(found, "");
  EXPECT_NE(access("/etc/qudpwn", F_OK), 0);
  for (int i = 1; i <= 5; i++)
    EXPECT_NE(access(("pwned" + std::to_string(i)).c_str(), F_OK), 0);
}

}  // namespace
