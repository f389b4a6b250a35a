// The self-heal test bed.
#include "selfheal_bed.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <sstream>

using namespace orvtest;

namespace selfheal {

// The destructor body runs before the members are destroyed, so the daemon is stopped while its
// bus is still up.
SelfHealBed::~SelfHealBed() { stopDaemon(); }

bool SelfHealBed::startDaemon(const std::vector<std::string> &args, UINT32 level)
{
  // The WAN entity is made once and kept for later starts. It must exist before the wait below,
  // because settle sends its request through it.
  if (!wan)
    wan = bed.entity(EID_OVK);
  if (!wan)
    return false;
  daemon = bed.run("azoselfheal", args);
  if (!daemon)
    return false;
  // Until it is on the bus pivd answers for it with an error; once it is, its loop answers.
  return eventually([&] { return !daemon->running() || settle(level); }, 10000) && daemon->running();
}

void SelfHealBed::stopDaemon()
{
  if (daemon)
    daemon->stop();
}

bool SelfHealBed::settle(UINT32 level)
{
  // Returns false when there is no WAN entity, so a test that does not use startDaemon must set
  // wan itself. The 8000 ms outlast a daemon blocked for its full 5000 ms lock wait.
  return wan && wan->request(EID_AZOSELFHEAL, ORV_MSG_SET_LOG_LEVEL, level, nullptr, 0, 8000) == ORVRET_SUCCESS;
}

bool SelfHealBed::event(OrvMsgType type) { return wan && wan->sendEvent(type) == ORVRET_SUCCESS && settle(); }

std::string SelfHealBed::since(size_t m) const
{
  std::string l = log();
  // The bounds check matters because substr throws when the position is past the end.
  return m < l.size() ? l.substr(m) : std::string();
}

bool SelfHealBed::waitForLog(const std::string &text, int timeoutMs) const
{
  return daemon && daemon->waitForOutput(text, timeoutMs);
}

UINT32 SelfHealBed::record(const char *field) { return bed.getUint32(MDMOID_AZO_SELF_HEAL, iid(), field); }
UINT32 SelfHealBed::hijack(const char *field) { return bed.getUint32(MDMOID_AZO_HIJACK, iid(), field); }

void SelfHealBed::setRecord(const char *field, UINT32 value)
{
  EXPECT_EQ(bed.setField(MDMOID_AZO_SELF_HEAL, iid(), field, std::to_string(value)), ORVRET_SUCCESS) << field;
}

void SelfHealBed::setStatus(MdmObjectId oid, const InstanceIdStack &s, const char *status)
{
  // The DSL interface object keeps its state under a different field name from the connection
  // objects.
  const char *field = oid == MDMOID_WAN_DSL_INTF_CFG ? "status" : "connectionStatus";
  EXPECT_EQ(bed.setField(oid, s, field, status), ORVRET_SUCCESS) << oid << " " << iidText(s);
}

size_t countOf(const std::string &text, const std::string &needle)
{
  size_t n = 0;
  // Counts occurrences without overlap, so two on one line count twice and "aa" is found twice in
  // "aaaa". The needle must not be empty, or the position would never advance.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    n++;
  return n;
}

// Removes whole lines only, so the object to drop has to sit on a single line for the rest to
// remain well formed.
std::string defaultsWithout(const std::string &text)
{
  std::istringstream in(readFile(sourcePath("etc/defaults.json")));
  std::string out, line;
  while (std::getline(in, line))
    if (line.find(text) == std::string::npos)
      out += line + "\n";
  return out;
}

long cpuTicks(pid_t pid)
{
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name, which is in parentheses and may hold spaces.
  size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return -1;
  // Skips the parenthesis and the space after it, so the first word read is field 3, the process
  // state. The counter therefore starts at 3, which makes 14 and 15 the user and system times.
  std::istringstream in(stat.substr(close + 2));
  std::string f;
  long utime = -1, stime = -1;
  for (int i = 3; in >> f; i++) {
    if (i == 14)
      utime = atol(f.c_str());
    if (i == 15) {
      stime = atol(f.c_str());
      break;
    }
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

}  // namespace selfheal
