// What the framework's benches share: the clock in microseconds, percentiles, the raw socket
// ping-pong every figure is set against, and a process's private memory.
#pragma once

#include "orv_clock.h"
#include "testbed.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace orvbench {

inline double nowUs() { return orvClock_monoNs() / 1e3; }

inline double pct(std::vector<double> v, double p)
{
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

inline double median(std::vector<double> v) { return pct(std::move(v), 0.5); }

// n 24-byte exchanges on a socket pair with an echo thread: the median round trip.
inline double rawPingPong(int n)
{
  int sv[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
  std::thread echo([&] {
    char buf[64];
    for (int i = 0; i < n; i++) {
      ssize_t r = recv(sv[1], buf, sizeof(buf), 0);
      if (r <= 0 || send(sv[1], buf, (size_t)r, 0) != r)
        break;
    }
  });
  std::vector<double> t;
  char buf[64] = {};
  for (int i = 0; i < n; i++) {
    double t0 = nowUs();
    send(sv[0], buf, 24, 0);
    recv(sv[0], buf, sizeof(buf), 0);
    t.push_back(nowUs() - t0);
  }
  echo.join();
  close(sv[0]);
  close(sv[1]);
  return median(t);
}

inline long rssAnonKb(pid_t pid)
{
  std::string s = orvtest::readFile("/proc/" + std::to_string(pid) + "/status");
  size_t p = s.find("RssAnon:");
  return p == std::string::npos ? -1 : atol(s.c_str() + p + 8);
}

// A request (0x20006000) or an event (0x20006001) from one entity to another.
inline OrvMsgHeader benchMessage(UINT32 src, UINT32 dst, bool request)
{
  OrvMsgHeader h = EMPTY_MSG_HEADER;
  h.type = request ? 0x20006000 : 0x20006001;
  h.src = (OrvEntityId)src;
  h.dst = (OrvEntityId)dst;
  if (request)
    h.flags.request = 1;
  else
    h.flags.event = 1;
  return h;
}

// Sends n events from src to dst as fast as the handle takes them; returns when it began (us).
inline double floodEvents(void *handle, UINT32 src, UINT32 dst, int n)
{
  OrvMsgHeader ev = benchMessage(src, dst, false);
  double t0 = nowUs();
  for (int i = 0; i < n; i++)
    orvMsg_send(handle, &ev);
  return t0;
}

// Starts pivd on the bed with the default data model; says why not where it does not start.
inline bool startBed(orvtest::TestBed &bed)
{
  if (bed.start(0))
    return true;
  fprintf(stderr, "pivd did not start:\n%s\n", bed.pivdLog().c_str());
  return false;
}

}  // namespace orvbench
