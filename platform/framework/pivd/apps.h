// Applications: the launch table and the processes pivd started.
#pragma once

#include "orv_eid.h"
#include "orv_types.h"

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace pivd {

enum class StartMode { Boot, Demand, Multi };

struct AppEntry {
  UINT32 eid = 0;
  std::string name;
  std::string program;  // absolute, or relative to the program folder
  std::vector<std::string> args;
  StartMode mode = StartMode::Demand;
};

struct RunningApp {
  pid_t pid = 0;
  UINT32 eid = 0;
  std::string name;
  bool stopping = false;
  unsigned long long killAtMs = 0;  // when a stop turns into SIGKILL
};

class Apps {
public:
  // Parses the launch table; lines with errors are logged and skipped.
  void loadTable(const std::string &text);
  void setProgramDir(const std::string &dir) { programDir_ = dir; }
  const AppEntry *entry(UINT32 eid) const;
  const std::vector<AppEntry> &table() const { return table_; }

  // Starts the application; extraArgs are appended. Returns its pid, or 0.
  pid_t start(const AppEntry &e, const std::vector<std::string> &extraArgs = {});
  void startBootApps();
  // Reaps ended children, logging each; returns the entity ids of the ones that ended.
  std::vector<UINT32> reap();
  // SIGTERM now, SIGKILL after graceMs if it is still there.
  bool stop(pid_t pid, unsigned long long nowMs, unsigned graceMs = 2000);
  void stopAll(unsigned long long nowMs);
  // Sends the SIGKILLs that are due; returns ms until the next one (or -1).
  long long killDue(unsigned long long nowMs);
  // Waits (blocking) up to waitMs for every child to end, then kills what is left; children
  // that went into the background are stopped too.
  void stopAllAndWait(unsigned waitMs);
  void adoptOrphans();
  // Stops what a pivd before this one left running on the same root.
  void stopLeftovers(unsigned waitMs);
  // The environment entry that names the entity of a started process.
  static const char kAppEnv[];
  static long appEntityOf(pid_t pid, std::string *root);

  const RunningApp *byPid(pid_t pid) const;
  const RunningApp *byEid(UINT32 eid) const;
  const std::map<pid_t, RunningApp> &running() const { return running_; }

private:
  std::vector<AppEntry> table_;
  std::string programDir_;
  std::map<pid_t, RunningApp> running_;
};

}  // namespace pivd
