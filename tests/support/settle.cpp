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
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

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

// Where a thread sleeps when it waits for something to do, not in the middle of a job (a sleep
// inside a handler, a child it waits for).
bool waitsForInput(const std::string &wchan)
{
  static const char *const kIdle[] = {"poll_schedule_timeout", "do_select", "ep_poll", "do_epoll_wait", "futex",
                                      "__skb_wait_for_more_packets", "__skb_recv", "unix_", "inet_csk_accept",
                                      "sigsuspend", "do_sigtimedwait", "sys_pause", "__x64_sys_pause"};
  for (const char *w : kIdle)
    if (wchan.rfind(w, 0) == 0)
      return true;
  return false;
}

// TRUE when every thread of pid sleeps (state S) waiting for input; false when one runs, waits
// on the disk or in the middle of a job, or the process is gone.
bool allThreadsIdle(pid_t pid)
{
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(dir.c_str());
  if (!d)
    return false;
  bool idle = true, any = false;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.')
      continue;
    std::string task = dir + "/" + e->d_name;
    std::string stat = readFile(task + "/stat");
    size_t p = stat.rfind(')');
    if (p == std::string::npos || p + 2 >= stat.size())
      continue;
    any = true;
    if (stat[p + 2] != 'S' || !waitsForInput(readFile(task + "/wchan")))
      idle = false;
  }
  closedir(d);
  return any && idle;
}

bool quiet(pid_t pid, pid_t pivd)
{
  if (!allThreadsIdle(pid) || (pivd > 0 && !allThreadsIdle(pivd)))
    return false;
  std::map<uint32_t, UnixQueue> q;
  if (!dumpUnixSocketsOf(pid, pivd, q))
    return false;
  for (uint32_t ino : socketInodes(pid)) {
    auto it = q.find(ino);
    if (it == q.end())
      continue;  // not a UNIX socket
    if (it->second.rqueue)
      return false;
    auto peer = q.find(it->second.peer);
    if (it->second.peer && peer != q.end() && peer->second.rqueue)
      return false;
  }
  return true;
}

}  // namespace

bool settlePid(pid_t pid, pid_t pivd, int timeoutMs)
{
  uint64_t end = nowMs() + (uint64_t)timeoutMs;
  int calm = 0;
  while (nowMs() < end) {
    calm = quiet(pid, pivd) ? calm + 1 : 0;
    // A few quiet looks in a row: a thread between two steps is caught by one of them.
    if (calm >= 3)
      return true;
    usleep(1000);
  }
  return false;
}

}  // namespace orvtest
