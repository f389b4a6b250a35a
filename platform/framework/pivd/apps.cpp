// Launching, reaping and stopping the applications of the launch table.
#include "apps.h"

#include "childsig.h"
#include "orv_fd.h"
#include "orv_log.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

extern char **environ;

namespace pivd {

const char Apps::kAppEnv[] = "ORV_APP_EID";

namespace {

// Calls use with the pid of every process in /proc; false when /proc cannot be read.
template <class Use> bool eachProcess(Use use)
{
  DIR *d = opendir("/proc");
  if (d == nullptr)
    return false;
  while (struct dirent *e = readdir(d)) {
    char *end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (*end == '\0' && pid > 0)
      use(pid);
  }
  closedir(d);
  return true;
}

}  // namespace

// Lines: <eid> <name> <boot|demand|multi> <program> [arguments...]; '#' starts a comment.
void Apps::loadTable(const std::string &text)
{
  table_.clear();
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    lineNo++;
    size_t hash = line.find('#');
    if (hash != std::string::npos)
      line.erase(hash);
    std::istringstream ls(line);
    std::vector<std::string> words;
    std::string w;
    while (ls >> w)
      words.push_back(w);
    if (words.empty())
      continue;
    AppEntry e;
    char *end = nullptr;
    unsigned long eid = strtoul(words[0].c_str(), &end, 10);
    bool ok = words.size() >= 4 && *end == '\0' && eid > 0 && eid <= 0xFFFF;
    if (ok) {
      e.eid = (UINT32)eid;
      e.name = words[1];
      if (words[2] == "boot")
        e.mode = StartMode::Boot;
      else if (words[2] == "demand")
        e.mode = StartMode::Demand;
      else if (words[2] == "multi")
        e.mode = StartMode::Multi;
      else
        ok = false;
      e.program = words[3];
      e.args.assign(words.begin() + 4, words.end());
    }
    for (const AppEntry &x : table_)
      ok = ok && x.eid != e.eid;
    if (!ok) {
      orvLog_error("launch table line %d is not valid: skipped", lineNo);
      continue;
    }
    table_.push_back(e);
  }
}

const AppEntry *Apps::entry(UINT32 eid) const
{
  for (const AppEntry &e : table_)
    if (e.eid == (eid & 0xFFFF))
      return &e;
  return nullptr;
}

pid_t Apps::start(const AppEntry &e, const std::vector<std::string> &extraArgs)
{
  Rearm rearm{*this};
  // While everything is being stopped, nothing new comes up behind the stop.
  if (restartsHeld_) {
    orvLog_notice("not starting %s: the applications are being stopped", e.name.c_str());
    return 0;
  }
  std::string path = e.program;
  if (path.empty() || path[0] != '/')
    path = programDir_ + "/" + path;
  std::vector<std::string> argv;
  argv.push_back(path);
  argv.insert(argv.end(), e.args.begin(), e.args.end());
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char *> av;
  for (auto &a : argv)
    av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  // The entity rides in the environment, so that a daemon that goes into the background is
  // still known as that application (and a later pivd can find what an earlier one left).
  std::vector<std::string> envs;
  for (char **v = environ; *v; v++)
    if (strncmp(*v, kAppEnv, strlen(kAppEnv)) != 0 || (*v)[strlen(kAppEnv)] != '=')
      envs.push_back(*v);
  envs.push_back(std::string(kAppEnv) + "=" + std::to_string(e.eid));
  std::vector<char *> ev;
  for (auto &v : envs)
    ev.push_back(const_cast<char *>(v.c_str()));
  ev.push_back(nullptr);
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    orvLog_error("could not start %s: %s", e.name.c_str(), strerror(errno));
    return 0;
  }
  OrvFd errRead(errPipe[0]), errWrite(errPipe[1]);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe after fork from here on.
    errRead.reset();
    // No group of its own here: a daemon that calls setsid() must not be a group leader. No
    // death signal either: a daemon sees pivd go as the bus going (and logs it); what runs on
    // is stopped by the next pivd before it starts anything.
    if (getppid() != parent)
      _exit(127);
    defaultSignals();
    execve(path.c_str(), av.data(), ev.data());
    int err = errno;
    if (write(errWrite.get(), &err, sizeof(err)) < 0) {
    }
    _exit(127);
  }
  errWrite.reset();
  if (pid < 0) {
    orvLog_error("could not start %s (%s): %s", e.name.c_str(), path.c_str(), strerror(errno));
    return 0;
  }
  int err = 0;
  ssize_t n;
  do {
    n = read(errRead.get(), &err, sizeof(err));
  } while (n < 0 && errno == EINTR);
  errRead.reset();
  if (n == (ssize_t)sizeof(err)) {
    waitpid(pid, nullptr, 0);
    orvLog_error("could not start %s (%s): %s", e.name.c_str(), path.c_str(), strerror(err));
    return 0;
  }
  RunningApp r;
  r.pid = pid;
  r.eid = e.eid;
  r.name = e.name;
  r.startedMs = monoMs();
  running_[pid] = r;
  orvLog_notice("started %s (entity %u), pid %d", e.name.c_str(), e.eid, (int)pid);
  return pid;
}

void Apps::startBootApps()
{
  Rearm rearm{*this};
  restartsHeld_ = false;
  restart_.clear();
  for (const AppEntry &e : table_)
    if (e.mode == StartMode::Boot && byEid(e.eid) == nullptr)
      start(e);
}

std::vector<UINT32> Apps::reap()
{
  Rearm rearm{*this};
  std::vector<UINT32> ended;
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0)
      break;
    auto it = running_.find(pid);
    const char *name = it != running_.end() ? it->second.name.c_str() : "child";
    if (WIFEXITED(status))
      orvLog_notice("%s (pid %d) exited with status %d", name, (int)pid, WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
      orvLog_notice("%s (pid %d) was killed by signal %d", name, (int)pid, WTERMSIG(status));
    if (it != running_.end()) {
      ended.push_back(it->second.eid);
      bool launcher = !it->second.stopping && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      RunningApp r = it->second;
      running_.erase(it);
      // A launcher that ended well may have left its daemon in the background with pivd.
      if (launcher)
        adoptOrphans();
      if (!r.stopping)
        this->ended(r, monoMs());
    }
  }
  return ended;
}

// A boot application that ended without being asked to comes back, unless a daemon it left
// in the background still runs for it.
void Apps::ended(const RunningApp &r, unsigned long long nowMs)
{
  if (restartsHeld_)
    return;
  const AppEntry *e = entry(r.eid);
  if (e == nullptr || e->mode != StartMode::Boot || byEid(r.eid) != nullptr)
    return;
  scheduleRestart(*e, nowMs - r.startedMs, nowMs);
}

void Apps::scheduleRestart(const AppEntry &e, unsigned long long ranMs, unsigned long long nowMs)
{
  RestartState &st = restart_[e.eid];
  if (st.gaveUp)
    return;
  std::vector<unsigned long long> recent;
  for (unsigned long long t : st.deaths)
    if (nowMs - t < kDeathWindowMs)
      recent.push_back(t);
  recent.push_back(nowMs);
  st.deaths.swap(recent);
  if (st.deaths.size() >= kMaxDeaths) {
    st.gaveUp = true;
    st.dueMs = 0;
    orvLog_error("giving up on %s: it died %zu times in %u s", e.name.c_str(), st.deaths.size(),
                 kDeathWindowMs / 1000);
    return;
  }
  if (st.delayMs == 0 || ranMs > kQuickRunMs)
    st.delayMs = restartBaseMs_;
  unsigned delay = st.delayMs;
  st.delayMs = std::min(st.delayMs * 2, restartBaseMs_ * 30);
  st.dueMs = nowMs + delay;
  orvLog_notice("restarting %s in %u ms", e.name.c_str(), delay);
}

long long Apps::restartDue(unsigned long long nowMs)
{
  Rearm rearm{*this};
  if (restartsHeld_)
    return -1;
  long long next = -1;
  for (auto &kv : restart_) {
    RestartState &st = kv.second;
    if (st.dueMs == 0)
      continue;
    if (byEid(kv.first) != nullptr) {  // started meanwhile on request
      st.dueMs = 0;
      continue;
    }
    if (st.dueMs <= nowMs) {
      st.dueMs = 0;
      const AppEntry *e = entry(kv.first);
      // One that cannot even be started counts as one more death.
      if (e && start(*e) == 0)
        scheduleRestart(*e, 0, nowMs);
    }
    if (st.dueMs != 0 && (next < 0 || (long long)(st.dueMs - nowMs) < next))
      next = st.dueMs > nowMs ? (long long)(st.dueMs - nowMs) : 0;
  }
  return next;
}

void Apps::holdRestarts()
{
  Rearm rearm{*this};
  restartsHeld_ = true;
  for (auto &kv : restart_)
    kv.second.dueMs = 0;
}

bool Apps::cancelRestart(UINT32 eid)
{
  Rearm rearm{*this};
  auto it = restart_.find(eid & 0xFFFF);
  if (it == restart_.end() || it->second.dueMs == 0)
    return false;
  it->second.dueMs = 0;
  return true;
}

bool Apps::stop(pid_t pid, unsigned long long nowMs, unsigned graceMs)
{
  Rearm rearm{*this};
  auto it = running_.find(pid);
  if (it == running_.end())
    return false;
  if (!it->second.stopping) {
    kill(pid, SIGTERM);
    it->second.stopping = true;
    it->second.killAtMs = nowMs + graceMs;
    it->second.graceMs = graceMs;
  }
  return true;
}

void Apps::stopAll(unsigned long long nowMs)
{
  for (auto &kv : running_)
    stop(kv.first, nowMs, kStopAllGraceMs);
}

namespace {
void logKilled(const RunningApp &r)
{
  orvLog_notice("%s (pid %d) did not end within %u s of SIGTERM: killed", r.name.c_str(), (int)r.pid,
                r.graceMs / 1000);
}
}  // namespace

void Apps::useTimers(Timers &timers)
{
  timer_ = std::make_unique<Timer>(timers, [this](unsigned long long now) {
    killDue(now);
    restartDue(now);
  });
}

unsigned long long Apps::nextDue() const
{
  unsigned long long next = 0;
  auto consider = [&](unsigned long long t) {
    if (t && (next == 0 || t < next))
      next = t;
  };
  for (auto &kv : running_)
    if (kv.second.stopping)
      consider(kv.second.killAtMs);
  if (!restartsHeld_)
    for (auto &kv : restart_)
      consider(kv.second.dueMs);
  return next;
}

long long Apps::killDue(unsigned long long nowMs)
{
  Rearm rearm{*this};
  long long next = -1;
  for (auto &kv : running_) {
    RunningApp &r = kv.second;
    if (!r.stopping || r.killAtMs == 0)
      continue;
    if (r.killAtMs <= nowMs) {
      logKilled(r);
      kill(r.pid, SIGKILL);
      r.killAtMs = 0;
    } else if (next < 0 || (long long)(r.killAtMs - nowMs) < next) {
      next = (long long)(r.killAtMs - nowMs);
    }
  }
  return next;
}

// Children pivd did not start itself: daemons that went into the background and were handed
// to pivd when their launcher ended.
void Apps::adoptOrphans()
{
  Rearm rearm{*this};
  pid_t self = getpid();
  eachProcess([&](long pid) {
    if (running_.count((pid_t)pid))
      return;
    char path[64], buf[512];
    snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    OrvFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
      return;
    ssize_t n = read(fd.get(), buf, sizeof(buf) - 1);
    fd.reset();
    if (n <= 0)
      return;
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const char *nameStart = strchr(buf, '(');
    const char *nameEnd = strrchr(buf, ')');
    char state;
    long ppid;
    if (nameStart == nullptr || nameEnd == nullptr || nameEnd < nameStart ||
        sscanf(nameEnd + 1, " %c %ld", &state, &ppid) != 2 || ppid != self)
      return;
    RunningApp r;
    r.pid = (pid_t)pid;
    r.name.assign(nameStart + 1, (size_t)(nameEnd - nameStart - 1));
    long eid = appEntityOf((pid_t)pid, nullptr);
    if (eid > 0) {
      r.eid = (UINT32)eid;
      if (const AppEntry *e = entry(r.eid))
        r.name = e->name;
      orvLog_notice("%s (entity %u) went into the background as pid %d: tracked", r.name.c_str(), r.eid, (int)pid);
    }
    r.startedMs = monoMs();
    running_[r.pid] = r;
  });
}

// The entity a process was started as (from its environment), or -1. root, when given, gets
// the process's ORV_ROOT.
long Apps::appEntityOf(pid_t pid, std::string *root)
{
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/environ", (int)pid);
  OrvFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd)
    return -1;
  std::string env;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof(buf))) > 0 && env.size() < (1u << 20))
    env.append(buf, (size_t)n);
  fd.reset();
  long eid = -1;
  std::string key = std::string(kAppEnv) + "=";
  for (size_t i = 0; i < env.size();) {
    size_t end = env.find('\0', i);
    if (end == std::string::npos)
      end = env.size();
    std::string v = env.substr(i, end - i);
    if (v.compare(0, key.size(), key) == 0)
      eid = strtol(v.c_str() + key.size(), nullptr, 10);
    else if (root && v.compare(0, 9, "ORV_ROOT=") == 0)
      *root = v.substr(9);
    i = end + 1;
  }
  return eid;
}

// Applications a pivd that died left behind on this root: stopped before anything starts, so
// that two copies never run side by side.
void Apps::stopLeftovers(unsigned waitMs)
{
  const char *mine = getenv("ORV_ROOT");
  std::string myRoot = mine ? mine : "";
  std::vector<pid_t> found;
  pid_t self = getpid();
  bool listed = eachProcess([&](long pid) {
    if (pid <= 1 || pid == self || running_.count((pid_t)pid))
      return;
    std::string root;
    if (appEntityOf((pid_t)pid, &root) > 0 && root == myRoot)
      found.push_back((pid_t)pid);
  });
  if (!listed)
    return;
  for (pid_t p : found) {
    orvLog_notice("stopping pid %d, an application left running by an earlier pivd", (int)p);
    kill(p, SIGTERM);
  }
  unsigned long long until = monoMs() + waitMs;
  for (pid_t p : found) {
    while (kill(p, 0) == 0 && monoMs() < until) {
      struct timespec ts = {0, 10 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
    if (kill(p, 0) == 0)
      kill(p, SIGKILL);
  }
}

void Apps::stopAllAndWait(unsigned waitMs)
{
  Rearm rearm{*this};
  unsigned long long start = monoMs();
  holdRestarts();
  adoptOrphans();
  stopAll(start);
  while (!running_.empty()) {
    reap();
    unsigned long long now = monoMs();
    if (now - start >= waitMs) {
      for (auto &kv : running_) {
        if (kv.second.killAtMs != 0)  // not killed yet
          logKilled(kv.second);
        kill(kv.first, SIGKILL);
        kill(-kv.first, SIGKILL);  // and the group it made for itself, if it did
      }
      for (auto &kv : running_)
        waitpid(kv.first, nullptr, 0);
      running_.clear();
      break;
    }
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

const RunningApp *Apps::byPid(pid_t pid) const
{
  auto it = running_.find(pid);
  return it == running_.end() ? nullptr : &it->second;
}

const RunningApp *Apps::byEid(UINT32 eid) const
{
  for (auto &kv : running_)
    if (kv.second.eid == (eid & 0xFFFF))
      return &kv.second;
  return nullptr;
}

}  // namespace pivd
