// Applications: the launch table and the processes pivd started.
#pragma once

#include "orv_eid.h"
#include "orv_types.h"
#include "timers.h"

#include <sys/types.h>

#include <map>
#include <memory>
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
  unsigned graceMs = 0;             // the time it was given after its SIGTERM
  unsigned long long startedMs = 0;
};

// A boot application that died on its own: when it comes back, and how often it died lately.
struct RestartState {
  unsigned long long dueMs = 0;  // 0: none pending
  unsigned delayMs = 0;          // the back-off the next quick death gets
  std::vector<unsigned long long> deaths;
  bool gaveUp = false;
};

class Apps {
public:
  // Its kills and restarts run from the loop's timers from now on (without, through killDue
  // and restartDue alone).
  void useTimers(Timers &timers);
  // Parses the launch table; lines with errors are logged and skipped.
  void loadTable(const std::string &text);
  void setProgramDir(const std::string &dir) { programDir_ = dir; }
  const AppEntry *entry(UINT32 eid) const;
  const std::vector<AppEntry> &table() const { return table_; }

  // Starts the application; extraArgs are appended. Returns its pid, or 0.
  pid_t start(const AppEntry &e, const std::vector<std::string> &extraArgs = {});
  // Starts the boot applications; what gave up before gets a fresh chance.
  void startBootApps();
  // Reaps ended children, logging each; returns the entity ids of the ones that ended.
  std::vector<UINT32> reap();
  // SIGTERM now, SIGKILL after graceMs if it is still there.
  bool stop(pid_t pid, unsigned long long nowMs, unsigned graceMs = 2000);
  // Every application, as at a reboot or a shutdown: kStopAllGraceMs of grace each.
  void stopAll(unsigned long long nowMs);
  static constexpr unsigned kStopAllGraceMs = 3000;
  // Sends the SIGKILLs that are due; returns ms until the next one (or -1).
  long long killDue(unsigned long long nowMs);
  // When killDue or restartDue next has something to do (the earlier), 0 when neither has.
  unsigned long long nextDue() const;
  // Waits (blocking) up to waitMs for every child to end, then kills what is left; children
  // that went into the background are stopped too.
  void stopAllAndWait(unsigned waitMs);
  void adoptOrphans();
  // Starts the boot applications whose back-off is over; returns ms until the next (or -1).
  long long restartDue(unsigned long long nowMs);
  // No restarts and no starts until startBootApps (reboot, shutdown); pending ones are dropped.
  void holdRestarts();
  // Drops a pending restart of the entity; true if there was one.
  bool cancelRestart(UINT32 eid);
  // The first back-off (doubling up to 30 times that); short only in tests.
  void setRestartBaseMs(unsigned ms) { restartBaseMs_ = ms ? ms : 1000; }
  static constexpr unsigned kQuickRunMs = 60000;  // a longer run resets the back-off
  static constexpr unsigned kDeathWindowMs = 120000;
  static constexpr size_t kMaxDeaths = 5;
  // Stops what a pivd before this one left running on the same root.
  void stopLeftovers(unsigned waitMs);
  // The environment entry that names the entity of a started process.
  static const char kAppEnv[];
  static long appEntityOf(pid_t pid, std::string *root);

  const RunningApp *byPid(pid_t pid) const;
  const RunningApp *byEid(UINT32 eid) const;
  const std::map<pid_t, RunningApp> &running() const { return running_; }

private:
  // Moves the timer to nextDue() when the calling mutator returns, whichever way.
  struct Rearm {
    Apps &a;
    ~Rearm()
    {
      if (a.timer_)
        a.timer_->at(a.nextDue());
    }
  };
  std::unique_ptr<Timer> timer_;

  void ended(const RunningApp &r, unsigned long long nowMs);
  void scheduleRestart(const AppEntry &e, unsigned long long ranMs, unsigned long long nowMs);

  std::vector<AppEntry> table_;
  std::string programDir_;
  std::map<pid_t, RunningApp> running_;
  std::map<UINT32, RestartState> restart_;
  bool restartsHeld_ = false;
  unsigned restartBaseMs_ = 1000;
};

}  // namespace pivd
