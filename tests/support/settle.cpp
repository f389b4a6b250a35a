// Waiting until a process has handled what was sent to it: its threads and pivd's all sleep
// waiting for input, and no byte waits in any of its sockets or in the sockets it talks to.
#include "testbed.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

#include "orv_fd.h"

namespace orvtest {

namespace {

struct UnixQueue {
  uint32_t rqueue = 0;
  uint32_t peer = 0;
};

// Every UNIX socket of the calling thread's network namespace: inode -> queue and peer.
bool dumpUnixSockets(std::map<uint32_t, UnixQueue> &out)
{
  OrvFd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl)
    return false;
  struct {
    struct nlmsghdr nlh;
    struct unix_diag_req r;
  } req = {};
  req.nlh.nlmsg_len = sizeof(req);
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.r.sdiag_family = AF_UNIX;
  req.r.udiag_states = ~0u;
  req.r.udiag_show = UDIAG_SHOW_RQLEN | UDIAG_SHOW_PEER;
  if (send(nl.get(), &req, sizeof(req), 0) != (ssize_t)sizeof(req))
    return false;
  alignas(struct nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = recv(nl.get(), buf, sizeof(buf), 0);
    if (n <= 0)
      return false;
    int len = (int)n;
    for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE)
        return true;
      if (h->nlmsg_type == NLMSG_ERROR)
        return false;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(struct unix_diag_msg)))
        continue;
      const struct unix_diag_msg *m = (const struct unix_diag_msg *)NLMSG_DATA(h);
      UnixQueue q;
      int alen = (int)(h->nlmsg_len - NLMSG_LENGTH(sizeof(*m)));
      for (const struct rtattr *a = (const struct rtattr *)(m + 1); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        if (a->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(a) >= sizeof(struct unix_diag_rqlen))
          q.rqueue = ((const struct unix_diag_rqlen *)RTA_DATA(a))->udiag_rqueue;
        else if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(uint32_t))
          memcpy(&q.peer, RTA_DATA(a), sizeof(uint32_t));
      }
      out[m->udiag_ino] = q;
    }
  }
}

ino_t netnsOf(pid_t pid)
{
  struct stat st;
  std::string p = pid ? "/proc/" + std::to_string(pid) + "/ns/net" : "/proc/self/ns/net";
  return stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The same, in the namespace of pid (entering another one needs root).
bool dumpUnixSocketsIn(pid_t pid, std::map<uint32_t, UnixQueue> &out)
{
  if (netnsOf(pid) == netnsOf(0))
    return dumpUnixSockets(out);
  bool ok = false;
  std::thread t([&] {
    OrvFd ns(open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
    ok = ns && setns(ns.get(), CLONE_NEWNET) == 0 && dumpUnixSockets(out);
  });
  t.join();
  return ok;
}

// The sockets of every namespace that the program and pivd live in: a connection's two ends
// may be in different ones.
bool dumpUnixSocketsOf(pid_t pid, pid_t pivd, std::map<uint32_t, UnixQueue> &out)
{
  std::set<ino_t> done;
  for (pid_t p : {(pid_t)0, pid, pivd}) {
    if (p < 0)
      continue;
    ino_t ns = netnsOf(p);
    if (ns == 0 || !done.insert(ns).second)
      continue;
    if (!dumpUnixSocketsIn(p, out))
      return false;
  }
  return true;
}

std::set<uint32_t> socketInodes(pid_t pid)
{
  std::set<uint32_t> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (!d)
    return out;
  while (struct dirent *e = readdir(d)) {
    char target[64];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
    if (n <= 0)
      continue;
    target[n] = '\0';
    unsigned long ino;
    if (sscanf(target, "socket:[%lu]", &ino) == 1)
      out.insert((uint32_t)ino);
  }
  closedir(d);
  return out;
}

std::string fdTarget(pid_t pid, long fd)
{
  char path[64], target[256];
  snprintf(path, sizeof(path), "/proc/%d/fd/%ld", (int)pid, fd);
  ssize_t n = readlink(path, target, sizeof(target) - 1);
  if (n <= 0)
    return "";
  target[n] = '\0';
  return target;
}

// Inodes of the pipes a process holds.
std::set<uint64_t> pipeInodes(pid_t pid)
{
  std::set<uint64_t> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (!d)
    return out;
  while (struct dirent *e = readdir(d)) {
    std::string t = fdTarget(pid, strtol(e->d_name, nullptr, 10));
    unsigned long long ino;
    if (sscanf(t.c_str(), "pipe:[%llu]", &ino) == 1)
      out.insert(ino);
  }
  closedir(d);
  return out;
}

// Every process below pid (children, their children...), from the parent pids in /proc/*/stat.
std::vector<pid_t> descendants(pid_t pid)
{
  std::multimap<pid_t, pid_t> children;
  DIR *d = opendir("/proc");
  if (!d)
    return {};
  while (struct dirent *e = readdir(d)) {
    char *end = nullptr;
    long p = strtol(e->d_name, &end, 10);
    if (p <= 0 || *end != '\0')
      continue;
    std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
    size_t close = stat.rfind(')');
    int ppid = 0;
    char state;
    if (close != std::string::npos && sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2)
      children.emplace(ppid, (pid_t)p);
  }
  closedir(d);
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {pid};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// A read on descriptor fd waits for a job when it reads a pipe whose other end a program pid
// started holds (the output of a tool it runs), and for input otherwise (a peer, the kernel,
// another thread).
bool readWaitsForInput(pid_t pid, long fd)
{
  std::string t = fdTarget(pid, fd);
  unsigned long long ino;
  if (sscanf(t.c_str(), "pipe:[%llu]", &ino) != 1) {
    struct stat st;
    std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
      return true;  // a socket, an event, signal or timer descriptor, a device, a terminal
    ino = st.st_ino;
  }
  // Both ends of a pipe are one inode.
  for (pid_t child : descendants(pid))
    if (pipeInodes(child).count(ino))
      return false;
  return true;
}

// Whether a thread blocked in system call nr (first argument arg0) waits for something to do,
// not in the middle of a job: a sleep inside a handler, a child it waits for, a write that
// waits for room are work still going on. The numbers are the kernel's ABI; an unknown call
// counts as work.
bool callWaitsForInput(pid_t pid, long nr, long arg0)
{
  static const long kIdle[] = {
#ifdef SYS_poll
      SYS_poll,
#endif
#ifdef SYS_select
      SYS_select,
#endif
#ifdef SYS_epoll_wait
      SYS_epoll_wait,
#endif
#ifdef SYS_pause
      SYS_pause,
#endif
#ifdef SYS_epoll_pwait2
      SYS_epoll_pwait2,
#endif
#ifdef SYS_accept
      SYS_accept,
#endif
      SYS_ppoll,        SYS_pselect6, SYS_epoll_pwait, SYS_futex, SYS_rt_sigsuspend, SYS_rt_sigtimedwait, SYS_accept4,
  };
  static const long kRead[] = {SYS_read, SYS_readv, SYS_recvfrom, SYS_recvmsg, SYS_recvmmsg};
  for (long n : kIdle)
    if (n == nr)
      return true;
  for (long n : kRead)
    if (n == nr)
      return readWaitsForInput(pid, arg0);
  return false;
}

// Whether code address pc of pid lies in a sanitizer's runtime library: the thread sanitizer
// keeps a thread of its own that sleeps in a loop, which is no work of the program.
bool inSanitizerRuntime(pid_t pid, unsigned long pc)
{
  FILE *f = fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r");
  if (!f)
    return false;
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof(line), f)) {
    unsigned long lo, hi;
    char path[400] = "";
    if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %399s", &lo, &hi, path) < 2 || pc < lo || pc >= hi)
      continue;
    const char *base = strrchr(path, '/');
    base = base ? base + 1 : path;
    for (const char *rt : {"libtsan.", "libasan.", "libubsan.", "liblsan."})
      found = found || strncmp(base, rt, strlen(rt)) == 0;
    break;
  }
  fclose(f);
  return found;
}

// TRUE when every thread of pid sleeps (state S) in a system call that waits for input; false
// when one runs, waits on the disk or in the middle of a job, or the process is gone.
bool allThreadsIdle(pid_t pid, std::string *why)
{
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(dir.c_str());
  if (!d)
    return false;
  bool idle = true, any = false;
  while (idle) {
    struct dirent *e = readdir(d);
    if (e == nullptr)
      break;
    if (e->d_name[0] == '.')
      continue;
    std::string task = dir + "/" + e->d_name;
    std::string stat = readFile(task + "/stat");
    size_t p = stat.rfind(')');
    if (p == std::string::npos || p + 2 >= stat.size())
      continue;  // the thread just ended
    any = true;
    // "running", "-1 sp pc" outside a call, or "nr arg0 ... arg5 sp pc" (proc(5)).
    long nr = -1;
    unsigned long arg0 = 0, pc = 0;
    std::string call = readFile(task + "/syscall");
    size_t last = call.find_last_of(' ');
    if (last != std::string::npos)
      pc = strtoul(call.c_str() + last + 1, nullptr, 16);
    if (stat[p + 2] != 'S' || sscanf(call.c_str(), "%ld %lx", &nr, &arg0) != 2 || nr < 0 ||
        (!callWaitsForInput(pid, nr, (long)arg0) && !inSanitizerRuntime(pid, pc))) {
      idle = false;
      *why = "thread " + std::string(e->d_name) + " of " + std::to_string(pid) + " in state " + stat[p + 2] +
             ", call " + call.substr(0, call.find(' '));
    }
  }
  closedir(d);
  return any && idle;
}

bool quiet(pid_t pid, pid_t pivd, std::string *why)
{
  if (!allThreadsIdle(pid, why) || (pivd > 0 && !allThreadsIdle(pivd, why)))
    return false;
  std::map<uint32_t, UnixQueue> q;
  if (!dumpUnixSocketsOf(pid, pivd, q)) {
    *why = "no socket dump";
    return false;
  }
  // No byte waits for the program or for pivd, nor in the other end of the program's own
  // connections (what it sent and pivd has not yet read).
  for (uint32_t ino : socketInodes(pid)) {
    auto it = q.find(ino);
    if (it == q.end())
      continue;  // not a UNIX socket
    auto peer = q.find(it->second.peer);
    if (it->second.rqueue || (it->second.peer && peer != q.end() && peer->second.rqueue)) {
      *why = "bytes wait in socket " + std::to_string(ino) + " of " + std::to_string(pid) + " or its peer";
      return false;
    }
  }
  if (pivd > 0)
    for (uint32_t ino : socketInodes(pivd)) {
      auto it = q.find(ino);
      if (it != q.end() && it->second.rqueue) {
        *why = "bytes wait in socket " + std::to_string(ino) + " of pivd";
        return false;
      }
    }
  return true;
}

}  // namespace

bool settlePid(pid_t pid, pid_t pivd, int timeoutMs)
{
  uint64_t end = nowMs() + (uint64_t)timeoutMs;
  int calm = 0;
  std::string why;
  while (nowMs() < end) {
    calm = quiet(pid, pivd, &why) ? calm + 1 : 0;
    // A few quiet looks in a row: a thread between two steps is caught by one of them.
    if (calm >= 3)
      return true;
    usleep(1000);
  }
  fprintf(stderr, "settle: %d not settled within %d ms, last: %s\n", (int)pid, timeoutMs, why.c_str());
  return false;
}

}  // namespace orvtest
