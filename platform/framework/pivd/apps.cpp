// Launching, reaping and stopping the applications of the launch table.
#include "apps.h"

#include "orv_log.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

extern char **environ;

namespace pivd {

namespace {
unsigned long long monoMs()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (unsigned long long)ts.tv_sec * 1000u + (unsigned long long)ts.tv_nsec / 1000000u;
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
  // The child starts with default signal handling and an empty mask, whatever pivd blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, av.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    orvLog_error("could not start %s (%s): %s", e.name.c_str(), path.c_str(), strerror(rc));
    return 0;
  }
  RunningApp r;
  r.pid = pid;
  r.eid = e.eid;
  r.name = e.name;
  running_[pid] = r;
  orvLog_notice("started %s (entity %u), pid %d", e.name.c_str(), e.eid, (int)pid);
  return pid;
}

void Apps::startBootApps()
{
  for (const AppEntry &e : table_)
    if (e.mode == StartMode::Boot && byEid(e.eid) == nullptr)
      start(e);
}

std::vector<UINT32> Apps::reap()
{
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
      running_.erase(it);
    }
  }
  return ended;
}

bool Apps::stop(pid_t pid, unsigned long long nowMs, unsigned graceMs)
{
  auto it = running_.find(pid);
  if (it == running_.end())
    return false;
  if (!it->second.stopping) {
    kill(pid, SIGTERM);
    it->second.stopping = true;
    it->second.killAtMs = nowMs + graceMs;
  }
  return true;
}

void Apps::stopAll(unsigned long long nowMs)
{
  for (auto &kv : running_)
    stop(kv.first, nowMs);
}

long long Apps::killDue(unsigned long long nowMs)
{
  long long next = -1;
  for (auto &kv : running_) {
    RunningApp &r = kv.second;
    if (!r.stopping || r.killAtMs == 0)
      continue;
    if (r.killAtMs <= nowMs) {
      orvLog_notice("%s (pid %d) did not stop: killing it", r.name.c_str(), (int)r.pid);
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
  DIR *d = opendir("/proc");
  if (d == nullptr)
    return;
  pid_t self = getpid();
  while (struct dirent *e = readdir(d)) {
    char *end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || running_.count((pid_t)pid))
      continue;
    char path[64], buf[512];
    snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
      continue;
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const char *nameStart = strchr(buf, '(');
    const char *nameEnd = strrchr(buf, ')');
    char state;
    long ppid;
    if (nameStart == nullptr || nameEnd == nullptr || nameEnd < nameStart ||
        sscanf(nameEnd + 1, " %c %ld", &state, &ppid) != 2 || ppid != self)
      continue;
    RunningApp r;
    r.pid = (pid_t)pid;
    r.name.assign(nameStart + 1, (size_t)(nameEnd - nameStart - 1));
    running_[r.pid] = r;
  }
  closedir(d);
}

void Apps::stopAllAndWait(unsigned waitMs)
{
  unsigned long long start = monoMs();
  adoptOrphans();
  stopAll(start);
  while (!running_.empty()) {
    reap();
    unsigned long long now = monoMs();
    if (now - start >= waitMs) {
      for (auto &kv : running_)
        kill(kv.first, SIGKILL);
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
