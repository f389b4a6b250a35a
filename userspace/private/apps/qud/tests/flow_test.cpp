// qud's road against real servers: time to check, version control file, image, result post.
#include "qud_lab.h"

#include <gtest/gtest.h>

#include <regex>

using namespace orvtest;
using namespace qudtest;

namespace {

#define LAB(lab)                  \
  QudLab lab;                     \
  if (!lab.ok()) {                \
    if (!canUseNetns())           \
      GTEST_SKIP() << lab.why();  \
    FAIL() << lab.why();          \
  }

std::string field(QudLab &lab, const char *name) { return lab.bed().getField(MDMOID_QUD, iid(), name); }

// The datetime qud put in its last post, from its log.
std::string lastPostTime(const QudLab &lab)
{
  std::string l = lab.log();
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
  EXPECT_TRUE(std::regex_match(lastPostTime(lab), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")));
  // The whole request is also printed.
  EXPECT_NE(lab.log().find("\n\n" + want + "\n\n"), std::string::npos);
  for (const char *line : {"Attempt 0 of 3 to post result to server..", "result post succeeded",
                           "getTTC() returned QUD_SERVER_REQUEST_OK(0)", "getFVC() returned QUD_SERVER_REQUEST_OK(0)",
                           "Image name from qud object [AZO-GW-16_1.0.0.img] actual image name in FVC[AZO-GW-16_1.0.0.img]",
                           "Firmware is already up to date, posting ok"})
    EXPECT_NE(lab.log().find(line), std::string::npos) << line;
  EXPECT_EQ(field(lab, "dailyChecksCount"), "1");
  EXPECT_EQ(lab.count("Attempt "), 1u);
  EXPECT_EQ(lab.count("Downloading new firmware"), 0u);
}

}  // namespace
