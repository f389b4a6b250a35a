// The qud lab.
#include "qud_lab.h"

#include "orv_img.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <time.h>

using namespace orvtest;

namespace qudtest {

// Builds a small world for qud: a network namespace, a firmware server and a status server inside
// it, signing keys, and pivd with qud on top. The constructor sets these up in order of dependence
// and stops at the first failure, leaving ok_ false and the reason in why_, so callers check ok()
// before anything else. Tests then steer the lab through files the servers and qud read, and
// through bus events. They observe it by polling the log, the firmware server's stderr and the
// recorded posts.
const char *QudLab::kModel = "AZO-GW";
// Must agree with the section header written out in ttcText and fvcText.
const char *QudLab::kModelName = "AZO-GW-16";
const char *QudLab::kRunning = "AZO-GW-16_1.0.0.img";

namespace {

// Returns the string unchanged when the text to replace is absent, with no error.
std::string replaceOnce(std::string s, const std::string &from, const std::string &to)
{
  size_t at = s.find(from);
  if (at != std::string::npos)
    s.replace(at, from.size(), to);
  return s;
}

// A zone that puts local time near 01:00, so that a test's hours of sleeping stay in one day
// unless it moves the clock past midnight on purpose.
std::string earlyMorningZone()
{
  // At 15:20 UTC, east is 1 - 15 = -14, giving "TZ=QUD14" and a local time of 01:20. At 00:20 UTC
  // it is 1, giving "TZ=QUD-1" and again 01:20.
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  int east = 1 - tm.tm_hour;  // hours to add to UTC
  // POSIX zones count west of Greenwich as positive.
  return "TZ=QUD" + std::to_string(-east);
}

}  // namespace

QudLab::QudLab(bool launchQud, const std::vector<std::string> &extraEnv)
{
  if (!canUseNetns()) {
    why_ = netnsSkipReason();
    return;
  }
  if (!haveProgram("wget") || access("/usr/bin/python3", X_OK) != 0) {
    why_ = "needs wget and /usr/bin/python3";
    return;
  }
  ns_ = std::make_unique<NetNs>("qud");
  dir_ = std::make_unique<TempDir>("qudlab");
  // Each server has a loopback address of its own, so both can listen on port 80.
  if (!ns_->ok() ||
      !ns_->setHosts("127.0.0.1 localhost\n127.0.0.2 AZO-GW-16.fw.test dl.test\n127.0.0.3 status.test\n")) {
    why_ = "could not make the namespace";
    return;
  }
  // The replacements match the text of defaults.json exactly, spacing included. The MAC set here
  // is the one the time to check request carries.
  std::string defaults = readFile(sourcePath("etc/defaults.json"));
  defaults = replaceOnce(defaults, "\"baseMac\": \"000000000000\"", "\"baseMac\": \"001122334455\"");
  defaults = replaceOnce(defaults, "\"serialNumber\": \"FFFFFFFF\", \"hardwareVersion\": \"default\"",
                         "\"serialNumber\": \"SN0001\", \"hardwareVersion\": \"default\"");
  tb_ = std::make_unique<TestBed>(defaults, launchQud ? "11 qud boot qud\n" : "");

  // Settings and the key the gateway is installed with.
  std::string www = dir_->file("www");
  sh("mkdir -p '" + path("/etc/qud") + "' '" + path("/etc/orv/img") + "' '" + www + "/timecheck' '" + www + "/fvc' '" +
     www + "/images' '" + dir_->file("posts") + "'");
  writeFile(path("/etc/qud/firmware_domain"), "fw.test\n");
  writeFile(path("/etc/qud/image_name"), std::string(kRunning) + "\n");
  std::string img = binPath("orvimg");
  // Only the first public key goes to the gateway's path. The second pair stays in the lab folder,
  // so images signed with it fail to match the installed key.
  if (sh(img + " keygen " + dir_->file("sec") + " " + path(ORV_IMG_PUBLIC_KEY_FILE)) != 0 ||
      sh(img + " keygen " + dir_->file("other.sec") + " " + dir_->file("other.pub")) != 0) {
    why_ = "orvimg keygen failed";
    return;
  }
  // Starts at 0 to agree with offset_, before any process reads it.
  writeFile(dir_->file("clock"), "0\n");

  fw_ = std::make_unique<Process>();
  status_ = std::make_unique<Process>();
  std::string exec = "/usr/bin/env";
  // The -u switch keeps Python from buffering, so the ready lines arrive at once. Both servers
  // must be listening before pivd starts, or qud's first request could be refused.
  if (!fw_->start({exec, "ip", "netns", "exec", ns_->name(), "/usr/bin/python3", "-u", "-m", "http.server", "80",
                   "--bind", "127.0.0.2", "--directory", www}) ||
      !status_->start({exec, "ip", "netns", "exec", ns_->name(), "/usr/bin/python3", "-u",
                       sourcePath("userspace/private/apps/qud/tests/status_server.py"), "127.0.0.3", "80",
                       dir_->file("posts"), dir_->file("mode")}) ||
      !fw_->waitForOutput("Serving HTTP", 10000) || !status_->waitForOutput("listening", 10000)) {
    why_ = "the HTTP servers did not start:\n" + fw_->err() + status_->err();
    return;
  }

  // The zone is worked out for each lab, from the hour at which it starts.
  std::vector<std::string> env = {"QUD_CLOCK_OFFSET_FILE=" + dir_->file("clock"), "QUD_RANDOM=0", earlyMorningZone()};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  tb_->setPivdEnv(env);
  tb_->setPivdNetns(ns_.get());
  if (!tb_->start(5)) {
    why_ = "pivd did not start:\n" + tb_->pivdLog();
    return;
  }
  ovk_ = tb_->entity(EID_TOOL_FIRST + 7);
  // Without qud in the launch table there is no such line to wait for, so having the bus entity is
  // enough.
  ok_ = ovk_ != nullptr && (!launchQud || waitFor("Model Name ===[AZO-GW-16]"));
  if (!ok_)
    why_ = "qud did not start:\n" + log();
}

// The entity goes before the test bed whose bus it uses, and the servers stop after qud can no
// longer call them. The null checks cover a constructor that returned early. The folder and the
// namespace go last, as members declared first.
QudLab::~QudLab()
{
  ovk_.reset();
  tb_.reset();
  if (fw_)
    fw_->stop();
  if (status_)
    status_->stop();
}

void QudLab::advance(long sec)
{
  // The file holds the total, not the step: advance(30) and then advance(1490) leave 1520.
  // Renaming a finished file into place means a reader sees the old number or the new one, never
  // half of one.
  offset_ += sec;
  writeFile(dir_->file("clock.new"), std::to_string(offset_) + "\n");
  rename(dir_->file("clock.new").c_str(), dir_->file("clock").c_str());
}

void QudLab::event(OrvMsgType type, UINT32 wordData, UINT32 dst) { ovk_->sendEvent(type, wordData, nullptr, 0, dst); }

void QudLab::wanUp()
{
  // Counted beforehand so that an earlier WAN up can't satisfy the wait. The clock moves only once
  // qud has logged the event; otherwise the settling wait would start after the jump.
  size_t n = count("WAN connection is up");
  event(ORV_MSG_SNTP_STATE_CHANGED, 2);
  event(ORV_MSG_WAN_CONNECTION_UP);
  if (waitFor("WAN connection is up", n + 1))
    advance(30);
}

size_t QudLab::count(const std::string &text) const
{
  // Works on one snapshot of the log. The text must not be empty, since the search moves on by its
  // length.
  std::string l = log();
  size_t n = 0;
  for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + text.size()))
    n++;
  return n;
}

bool QudLab::waitFor(const std::string &text, size_t n, int timeoutMs) const
{
  // The count covers the whole log, so lines written before the call count too. To wait for a new
  // one, take count() first and ask for one more.
  return eventually([&] { return count(text) >= n; }, timeoutMs);
}

std::vector<std::string> QudLab::requests() const
{
  std::vector<std::string> out;
  std::string l = fw_->err();
  size_t at = 0;
  // Python's server logs each request in quotes, as in "GET /fvc/ HTTP/1.1" 200 -, and the part
  // between the quotes is kept. Requests answered with 404 are included. A last line still being
  // written has no closing quote and is left for the next poll.
  while ((at = l.find("\"GET ", at)) != std::string::npos) {
    size_t end = l.find("\" ", at + 1);
    if (end == std::string::npos)
      break;
    out.push_back(l.substr(at + 1, end - at - 1));
    at = end;
  }
  return out;
}

bool QudLab::waitRequests(size_t n, int timeoutMs) const
{
  return eventually([&] { return requests().size() >= n; }, timeoutMs);
}

void QudLab::ttc(const std::string &text) { writeFile(dir_->file("www/timecheck/index.html"), text); }
// Removes the whole folder: with only index.html gone, http.server would answer 200 with a
// directory listing.
void QudLab::unserveTtc() { sh("rm -rf '" + dir_->file("www/timecheck") + "'"); }
void QudLab::fvc(const std::string &text) { writeFile(dir_->file("www/fvc/index.html"), text); }
void QudLab::serve(const std::string &name, const std::string &bytes)
{
  writeFile(dir_->file("www/images/" + name), bytes);
}
void QudLab::unserve(const std::string &name) { unlink(dir_->file("www/images/" + name).c_str()); }

std::string QudLab::image(const ImageKind &k, const std::string &name, size_t payloadLen, bool otherKey)
{
  std::string payload = dir_->file("payload"), out = dir_->file("made.img");
  // Random bytes make each payload different, even at the same length.
  sh("head -c " + std::to_string(payloadLen) + " /dev/urandom > '" + payload + "'");
  std::string key = otherKey ? dir_->file("other.sec") : dir_->file("sec");
  // A failed make marks the test as failed but doesn't stop it.
  if (sh(binPath("orvimg") + " make '" + key + "' " + k.kind + " " + k.model + " 2.0.0 '" + name + "' '" + payload +
         "' '" + out + "'") != 0)
    ADD_FAILURE() << "orvimg make failed";
  return readFile(out);
}

void QudLab::statusMode(const std::string &mode) { writeFile(dir_->file("mode"), mode + "\n"); }

std::vector<std::string> QudLab::posts() const
{
  std::vector<std::string> out;
  // Posts are numbered from 1 without gaps, so the first missing file ends the list.
  for (int i = 1;; i++) {
    std::string p = dir_->file("posts/post" + std::to_string(i));
    if (access(p.c_str(), F_OK) != 0)
      break;
    out.push_back(readFile(p));
  }
  return out;
}

bool QudLab::waitPosts(size_t n, int timeoutMs) const
{
  return eventually([&] { return posts().size() >= n; }, timeoutMs);
}

std::string QudLab::ledState() const { return readFile(path("/var/led/state")); }
std::string QudLab::ledHistory() const { return readFile(path("/var/led/history")); }

std::string QudLab::ttcText(const std::string &timetocheck, const std::string &path)
{
  return "[AZO-GW-16]\ndownloadHost=dl.test\nfirmwarePath=" + path + "\ntimetocheck=" + timetocheck + "\n";
}

std::string QudLab::fvcText(const std::string &image, const std::string &statusHost, const std::string &host,
                            const std::string &path)
{
  return "[AZO-GW-16]\ndownloadHost=" + host + "\nfirmwarePath=" + path + "\nfirmwareImage=" + image +
         "\nfirmwareSize=1000\nstatusHost=" + statusHost + "\nstatusPath=/fwstatus\n";
}

}  // namespace qudtest
