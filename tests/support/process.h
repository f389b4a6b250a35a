// Test support: run a program under test and look at what it printed.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace orvtest {

// A fresh directory under /tmp, removed (with its contents) on destruction.
class TempDir {
public:
  explicit TempDir(const char *prefix = "orvtest");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &rel) const { return path_ + "/" + rel; }

private:
  std::string path_;
};

// A child process whose standard output and error go to files.
class Process {
public:
  Process() = default;
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  // argv[0] is the path of the program. env entries "NAME=value" are added
  // to (or replace in) the test's own environment. Returns false if it could not start.
  bool start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
             const std::string &stdinFile = "");
  // The next start() hands fd to the program as descriptor childFd (fd -1: none).
  void passFd(int fd, int childFd)
  {
    passFd_ = fd;
    passAs_ = childFd;
  }
  pid_t pid() const { return pid_; }
  bool running();
  // Waits up to timeoutMs; returns the exit status, 128+signal, or -1 on time-out.
  int wait(int timeoutMs = 10000);
  void kill(int sig = SIGTERM);
  // SIGTERM, a grace period, then SIGKILL; returns the status as wait() does.
  int stop(int graceMs = 2000);
  std::string out() const;
  std::string err() const;
  // Waits until the output (stdout + stderr) contains text.
  bool waitForOutput(const std::string &text, int timeoutMs = 5000) const;

private:
  pid_t pid_ = -1;
  int status_ = -1;
  int passFd_ = -1, passAs_ = -1;
  std::string outPath_, errPath_;
};

// Runs a shell command line, returns its exit status; output goes to *output when given.
int sh(const std::string &cmd, std::string *output = nullptr);
std::string readFile(const std::string &path);
bool writeFile(const std::string &path, const std::string &content);
// Path of a built program: $ORV_BUILD_DIR/bin/<name>.
std::string binPath(const std::string &name);
// Path in the source tree: $ORV_SOURCE_DIR/<rel>.
std::string sourcePath(const std::string &rel);
// Polls pred every 10 ms until it holds or timeoutMs passes.
template <class F> bool eventually(F pred, int timeoutMs = 5000);
void sleepMs(int ms);
uint64_t nowMs();
// Running: there, and not a zombie waiting to be reaped.
inline bool processRunning(pid_t pid)
{
  std::string st = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t p = st.rfind(')');
  return kill(pid, 0) == 0 && p != std::string::npos && p + 2 < st.size() && st[p + 2] != 'Z';
}
// How many times what stands in text (overlapping ones too).
inline size_t occurrences(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    n++;
  return n;
}

template <class F> bool eventually(F pred, int timeoutMs)
{
  uint64_t end = nowMs() + (uint64_t)timeoutMs;
  for (;;) {
    if (pred())
      return true;
    if (nowMs() >= end)
      return false;
    sleepMs(10);
  }
}

}  // namespace orvtest
