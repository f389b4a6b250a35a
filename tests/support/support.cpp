// Test support: processes, files and network namespaces.
#include "netns.h"
#include "process.h"

#include "orv_clock.h"

#include <atomic>
#include <sched.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Runs shell lines and child programs for the tests, and gives them temporary directories and
// network namespaces that go away with their objects. Namespace work is done by building ip
// command lines and passing them to sh(), whose exit status decides success. A Process instead
// forks and execs directly, sends output to two files under /tmp, and learns of the child's end
// only when running() reaps it; wait() and stop() are built on that poll. Setup failures show up
// as return values, an empty path or ok(), not as exceptions.
extern char **environ;

namespace orvtest {

void sleepMs(int ms)
{
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  // nanosleep writes the time left back into ts, so a signal only splits the sleep and does not
  // shorten it.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint64_t nowMs() { return orvClock_monoMs(); }

TempDir::TempDir(const char *prefix)
{
  std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
  char buf[256];
  snprintf(buf, sizeof(buf), "%s", tmpl.c_str());
  if (mkdtemp(buf))
    path_ = buf;
}

TempDir::~TempDir()
{
  // An empty path means mkdtemp failed; this check and the /tmp/ prefix keep rm -rf from running
  // on anything else.
  if (!path_.empty() && path_.rfind("/tmp/", 0) == 0)
    sh("rm -rf '" + path_ + "'");
}

int sh(const std::string &cmd, std::string *output)
{
  FILE *p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p)
    return -1;
  char buf[4096];
  size_t n;
  std::string out;
  // Reads to end of file before pclose, as a child with more output than the pipe holds would
  // otherwise block or die writing.
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    out.append(buf, n);
  int st = pclose(p);
  if (output)
    *output = out;
  // -1 stands for a shell ended by a signal as well as for a failed popen; exit statuses are 0 to
  // 255.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string readFile(const std::string &path)
{
  std::string s;
  FILE *f = fopen(path.c_str(), "rb");
  // A file that cannot be opened reads as empty, so callers polling /proc see a vanished process
  // as an empty string.
  if (!f)
    return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    s.append(buf, n);
  fclose(f);
  return s;
}

bool writeFile(const std::string &path, const std::string &content)
{
  FILE *f = fopen(path.c_str(), "wb");
  if (!f)
    return false;
  bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
  // fclose comes first so the file is closed even after a short write, and an error in its final
  // flush counts as failure.
  return fclose(f) == 0 && ok;
}

static std::string envOr(const char *name, const char *fallback)
{
  const char *v = getenv(name);
  // A variable set to nothing counts as unset.
  return v && *v ? v : fallback;
}

std::string binPath(const std::string &name) { return envOr("ORV_BUILD_DIR", ".") + "/bin/" + name; }
std::string sourcePath(const std::string &rel) { return envOr("ORV_SOURCE_DIR", ".") + "/" + rel; }

Process::~Process()
{
  if (pid_ > 0)
    stop(500);
  if (!outPath_.empty())
    unlink(outPath_.c_str());
  if (!errPath_.empty())
    unlink(errPath_.c_str());
}

bool Process::start(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::string &stdinFile)
{
  static std::atomic<int> counter{0};
  char buf[128];
  int c = counter++;
  snprintf(buf, sizeof(buf), "/tmp/orvproc.%d.%d.out", (int)getpid(), c);
  outPath_ = buf;
  snprintf(buf, sizeof(buf), "/tmp/orvproc.%d.%d.err", (int)getpid(), c);
  errPath_ = buf;
  std::vector<std::string> envs;
  // Inherited entries whose key is in env are dropped: with "HOME=/x" given, the inherited HOME is
  // skipped and "HOME=/x" is appended below.
  for (char **e = environ; *e; e++) {
    std::string s = *e;
    std::string key = s.substr(0, s.find('='));
    bool replaced = false;
    for (auto &x : env)
      if (x.substr(0, x.find('=')) == key)
        replaced = true;
    if (!replaced)
      envs.push_back(s);
  }
  for (auto &x : env)
    envs.push_back(x);
  // These pointers refer into argv and envs, which must stay unchanged until execve. Both arrays
  // are built before fork, so the child has no memory to allocate.
  std::vector<char *> av, ev;
  for (auto &a : argv)
    av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  for (auto &e : envs)
    ev.push_back(const_cast<char *>(e.c_str()));
  ev.push_back(nullptr);
  int outFd = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int errFd = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int inFd = open(stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    // Own process group, so that stop() reaches whatever it forks too.
    setpgid(0, 0);
    // dup2 copies do not inherit close-on-exec, so descriptors 0 to 2 survive execve while the
    // opened originals close.
    dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    // A descriptor of its own number, kept across exec.
    if (passFd_ >= 0 && passAs_ > 2 && passFd_ != passAs_)
      dup2(passFd_, passAs_);
    else if (passFd_ >= 0 && passFd_ == passAs_)
      fcntl(passAs_, F_SETFD, 0);
    execve(av[0], av.data(), ev.data());
    // A program that cannot be executed still makes start() return true; the failure appears as
    // status 127 from wait().
    _exit(127);
  }
  close(outFd);
  close(errFd);
  close(inFd);
  if (pid < 0)
    return false;
  pid_ = pid;
  status_ = -1;
  return true;
}

bool Process::running()
{
  if (pid_ <= 0)
    return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // A child killed by SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Once reaped, the pid may be reused, so it is forgotten here and kill() becomes a no-op;
    // status_ keeps the result for later wait() calls.
    pid_ = -1;
    return false;
  }
  return true;
}

int Process::wait(int timeoutMs)
{
  if (pid_ <= 0)
    return status_;
  uint64_t end = nowMs() + (uint64_t)timeoutMs;
  while (running()) {
    if (nowMs() >= end)
      return -1;
    sleepMs(5);
  }
  return status_;
}

void Process::kill(int sig)
{
  // The negative pid addresses the process group the child made with setpgid.
  if (pid_ > 0)
    ::kill(-pid_, sig);
}

int Process::stop(int graceMs)
{
  if (pid_ <= 0)
    return status_;
  kill(SIGTERM);
  int st = wait(graceMs);
  if (st == -1) {
    kill(SIGKILL);
    st = wait(5000);
  }
  return st;
}

std::string Process::out() const { return readFile(outPath_); }
std::string Process::err() const { return readFile(errPath_); }

bool Process::waitForOutput(const std::string &text, int timeoutMs) const
{
  return eventually([&] { return out().find(text) != std::string::npos || err().find(text) != std::string::npos; },
                    timeoutMs);
}

bool canUseNetns()
{
  // The probe really creates and deletes a namespace, so its result is kept for the life of the
  // test process.
  static int cached = -1;
  if (cached < 0) {
    cached = 0;
    if (geteuid() == 0 && haveProgram("ip")) {
      char name[64];
      snprintf(name, sizeof(name), "orvprobe%d", (int)getpid());
      if (sh(std::string("ip netns add ") + name) == 0) {
        cached = 1;
        sh(std::string("ip netns del ") + name);
      }
    }
  }
  return cached == 1;
}

const char *netnsSkipReason() { return "needs root and network namespaces (ip netns add failed)"; }

bool haveProgram(const std::string &name) { return sh("command -v '" + name + "' >/dev/null") == 0; }

NetNs::NetNs(const std::string &prefix)
{
  static std::atomic<int> counter{0};
  char buf[64];
  // Names stay short: interface names made from them must fit in 15 characters.
  snprintf(buf, sizeof(buf), "%s%d_%d", prefix.c_str(), (int)getpid() % 100000, counter++);
  name_ = buf;
  ok_ = sh("ip netns add " + name_) == 0 && run("ip link set lo up") == 0;
}

NetNs::~NetNs()
{
  if (name_.empty())
    return;
  // Processes are killed before the name is deleted, since ip finds them by that name and a
  // namespace outlives its name while a process is in it.
  sh("ip netns pids " + name_ + " | xargs -r kill -9");
  sh("ip netns del " + name_);
  sh("rm -rf '/etc/netns/" + name_ + "'");
}

bool NetNs::setHosts(const std::string &lines) const
{
  return sh("mkdir -p '/etc/netns/" + name_ + "'") == 0 && writeFile("/etc/netns/" + name_ + "/hosts", lines);
}

int NetNs::run(const std::string &cmd, std::string *output) const
{
  std::string quoted;
  // The command is wrapped in single quotes, so each quote inside closes the string, adds an
  // escaped quote and reopens it: it's becomes it'\''s.
  for (char c : cmd) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return sh(exec() + "sh -c '" + quoted + "'", output);
}

bool vethPair(const NetNs &a, const std::string &ifA, const std::string &addrA, const NetNs *b, const std::string &ifB,
              const std::string &addrB)
{
  std::string peerNs = b ? " netns " + b->name() : "";
  if (sh("ip link add " + ifA + " netns " + a.name() + " type veth peer name " + ifB + peerNs) != 0)
    return false;
  if (a.run("ip addr add " + addrA + " dev " + ifA + " && ip link set " + ifA + " up") != 0)
    return false;
  std::string upB = "ip addr add " + addrB + " dev " + ifB + " && ip link set " + ifB + " up";
  return b ? b->run(upB) == 0 : sh(upB) == 0;
}

}  // namespace orvtest

namespace orvtest {

EnterNetNs::EnterNetNs(const NetNs &ns)
{
  // The current namespace is opened before the switch, as it is the way back for the destructor.
  home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0)
    close(fd);
}

EnterNetNs::~EnterNetNs()
{
  if (home_ >= 0) {
    setns(home_, CLONE_NEWNET);
    close(home_);
  }
}

}  // namespace orvtest
