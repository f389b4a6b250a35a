// A pivd test bed with azoselfheal on it, and the framework's WAN side as a test entity
// that raises the events and sets the WAN objects.
#pragma once

#include "azo/azo_selfheal.h"
#include "testbed.h"

#include <memory>
#include <string>
#include <vector>

namespace selfheal {

// Interfaces of the factory defaults.
inline InstanceIdStack ipConn() { return orvtest::iid({2, 1, 1}); }   // eth0
inline InstanceIdStack pppConn() { return orvtest::iid({1, 1, 1}); }  // ppp0
inline InstanceIdStack dslLine() { return orvtest::iid({1}); }

// The seven events, in the order the daemon registers them.
struct NamedEvent {
  OrvMsgType type;
  const char *name;
};
constexpr NamedEvent kEvents[] = {
    {ORV_MSG_WAN_LINK_UP, "ORV_MSG_WAN_LINK_UP"},
    {ORV_MSG_WAN_LINK_DOWN, "ORV_MSG_WAN_LINK_DOWN"},
    {ORV_MSG_AZO_WAN_TRAINING, "ORV_MSG_AZO_WAN_TRAINING"},
    {ORV_MSG_WAN_CONNECTION_UP, "ORV_MSG_WAN_CONNECTION_UP"},
    {ORV_MSG_WAN_CONNECTION_DOWN, "ORV_MSG_WAN_CONNECTION_DOWN"},
    {ORV_MSG_SYSTEM_BOOT, "ORV_MSG_SYSTEM_BOOT"},
    {ORV_MSG_WAN_CONNECTION_AUTH_FAIL, "ORV_MSG_WAN_CONNECTION_AUTH_FAIL"},
};

class SelfHealBed {
public:
  // defaults: a defaults file text ("" for the gateway's own).
  explicit SelfHealBed(const std::string &defaults = "", const std::string &launch = "") : bed(defaults, launch) {}
  ~SelfHealBed();

  bool startPivd() { return bed.start(); }
  // Runs the daemon and waits until its loop answers a log-level request for level.
  bool startDaemon(const std::vector<std::string> &args = {"-m", "0", "-v", "2"}, UINT32 level = LOG_LEVEL_DEBUG);
  void stopDaemon();
  // Waits until the daemon has handled every message sent so far (a log-level request
  // goes through the same queue as the events); leaves it at level.
  bool settle(UINT32 level = LOG_LEVEL_DEBUG);
  // An event as the WAN side raises it (through pivd), then settle.
  bool event(OrvMsgType type);

  // The daemon's log, and the part of it written after a mark.
  std::string log() const { return daemon ? daemon->err() : std::string(); }
  size_t mark() const { return log().size(); }
  std::string since(size_t m) const;
  bool waitForLog(const std::string &text, int timeoutMs = 5000) const;

  // Fields of the self-heal record and the redirection state, as numbers.
  UINT32 record(const char *field);
  UINT32 hijack(const char *field);
  void setRecord(const char *field, UINT32 value);
  void setStatus(MdmObjectId oid, const InstanceIdStack &iid, const char *status);

  orvtest::TestBed bed;
  std::unique_ptr<orvtest::Entity> wan;
  std::unique_ptr<orvtest::Process> daemon;
};

// Lines of text that contain needle.
size_t countOf(const std::string &text, const std::string &needle);
// The gateway's defaults with one line dropped (every line that contains text).
std::string defaultsWithout(const std::string &text);
// utime + stime of a process, in clock ticks.
long cpuTicks(pid_t pid);

}  // namespace selfheal
