// pivd's own figures: request -> reply and lock + get + release against a raw ping-pong,
// routed messages per second, how long the bus stalls while the configuration is saved, and
// pivd's private memory with 256 clients that never read what they are sent.
//   pivd_bench [label]     (run it under taskset -c 0 for the one-CPU figures)
//   pivd_bench label rr|direct|lock|lockplain   only 20000 requests -> replies (through pivd, or
//                              on a direct pair, after as many through pivd), or 20000 lock + get +
//                              release (the lock and the get in one exchange, or as two calls),
//                              to count their system calls and switches (strace -c -f, perf stat)
#include "bench_util.h"
#include "orv_direct.h"
#include "orv_lockget.h"
#include "orv_wire.h"
#include "testbed.h"

#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

using namespace orvtest;
using namespace orvbench;

namespace {

// The same between two processes, as two entities would talk over a socket pair of their own
// (handed over by pivd): a switch between processes costs more than one between threads.
double rawPingPongProcesses(int n)
{
  int sv[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
  pid_t child = fork();
  if (child == 0) {
    char buf[64];
    for (int i = 0; i < n; i++) {
      ssize_t r = recv(sv[1], buf, sizeof(buf), 0);
      if (r <= 0 || send(sv[1], buf, (size_t)r, 0) != r)
        break;
    }
    _exit(0);
  }
  std::vector<double> t;
  char buf[64] = {};
  for (int i = 0; i < n && child > 0; i++) {
    double t0 = nowUs();
    send(sv[0], buf, 24, 0);
    recv(sv[0], buf, sizeof(buf), 0);
    t.push_back(nowUs() - t0);
  }
  close(sv[0]);
  close(sv[1]);
  if (child > 0)
    waitpid(child, nullptr, 0);
  return pct(t, 0.5);
}

int rawClient(const TestBed &bed, UINT32 eid)
{
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", bed.path(ORV_BUS_SOCKET).c_str());
  orvwire::BusHello hello = {orvwire::kBusMagic, eid, getpid(), 0, "bench"};
  orvwire::HelloReply reply = {};
  if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0 ||
      send(fd, &hello, sizeof(hello), 0) != (ssize_t)sizeof(hello) ||
      recv(fd, &reply, sizeof(reply), 0) != (ssize_t)sizeof(reply) || reply.result != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one message with len bytes of filler. It waits up to 5 seconds for room in the socket,
// then sends without blocking, so a stuck peer costs a bounded wait and gives false.
bool rawSend(int fd, UINT32 src, UINT32 dst, UINT16 flags, size_t len)
{
  OrvMsgHeader h = EMPTY_MSG_HEADER;
  h.type = 0x20006010;
  h.src = (OrvEntityId)src;
  h.dst = (OrvEntityId)dst;
  h.flags.all = flags;
  h.dataLength = (UINT32)len;
  // Static so that its buffer is reused from call to call; for that reason only one thread may
  // call this function.
  static std::string d;
  d.assign(orvwire::kMsgHeaderSize, '\0');
  orvwire::encodeMsgHeader(&h, (UINT8 *)&d[0]);
  d.append(len, 'm');
  struct pollfd p = {fd, POLLOUT, 0};
  // MSG_NOSIGNAL turns a closed peer into a failed send, where SIGPIPE would end the benchmark.
  return poll(&p, 1, 5000) == 1 && send(fd, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == (ssize_t)d.size();
}

}  // namespace

int main(int argc, char **argv)
{
  const char *label = argc > 1 ? argv[1] : "";
  TestBed bed;
  if (!startBed(bed))
    return 1;
  const UINT32 A = EID_TOOL_FIRST + 30, B = EID_TOOL_FIRST + 31, C = EID_TOOL_FIRST + 32;
  auto a = bed.entity(A), b = bed.entity(B);
  const int n = 20000;
  std::string only = argc > 2 ? argv[2] : "";
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  // The lock and a get as two calls (two round trips), or in one exchange.
  auto lockGetPlain = [&] {
    orvLck_acquireLockTraced("bench");
    void *o = nullptr;
    orvObj_get(MDMOID_FACTORY, &s, 0, &o);
    orvObj_free(&o);
    orvLck_releaseLockTraced("bench");
  };
  auto lockGetOne = [&] {
    void *o = nullptr;
    OrvRet got;
    orvLck_acquireLockAndGetTraced("bench", 0xFFFFFFFF, MDMOID_FACTORY, &s, 0, &o, &got);
    orvObj_free(&o);
    orvLck_releaseLockTraced("bench");
  };
  if (only == "lock" || only == "lockplain") {
    for (int i = 0; i < n; i++)
      only == "lock" ? lockGetOne() : lockGetPlain();
    return 0;
  }
  double raw = only.empty() ? rawPingPong(n) : 0;
  double rawProcesses = only.empty() ? rawPingPongProcesses(n) : 0;

  // request -> reply, with a server thread answering.
  std::atomic<bool> serving{true};
  std::thread server([&] {
    while (serving) {
      OrvMsgHeader *m = nullptr;
      if (orvMsg_receiveWithTimeout(b->handle(), &m, 200) != ORVRET_SUCCESS)
        continue;
      if (m->flags.request)
        orvMsg_sendReply(b->handle(), m, ORVRET_SUCCESS);
      orvMem_free(m);
    }
  });
  OrvMsgHeader req = benchMessage(A, B, true);
  std::vector<double> rt;
  for (int i = 0; i < n; i++) {
    double t0 = nowUs();
    orvMsg_sendAndGetReply(a->handle(), &req);
    rt.push_back(nowUs() - t0);
  }
  double viaPivd = pct(rt, 0.5);
  // The same from a third entity on a direct pair of its own (A's go on through pivd).
  double direct = 0;
  auto c = bed.entity(C);
  if (only.empty() || only == "direct") {
    if (orvMsg_openDirect(c->handle(), (OrvEntityId)B) != ORVRET_SUCCESS)
      fprintf(stderr, "no direct pair\n");
    OrvMsgHeader creq = req;
    creq.src = (OrvEntityId)C;
    std::vector<double> dt;
    for (int i = 0; i < n; i++) {
      double t0 = nowUs();
      orvMsg_sendAndGetReply(c->handle(), &creq);
      dt.push_back(nowUs() - t0);
    }
    direct = pct(dt, 0.5);
  }
  if (only == "rr" || only == "direct") {
    serving = false;
    server.join();
    printf("%-56s %10.1f us\n",
           only == "rr" ? "request -> reply through pivd, median" : "request -> reply on a direct pair, median",
           only == "rr" ? viaPivd : direct);
    return 0;
  }

  // The same for as long with nothing else going on, then while the default data model is
  // saved again and again in another thread: the stall is what the saves add.
  std::vector<double> quiet;
  double quietEnd = nowUs() + 2e6;
  while (nowUs() < quietEnd) {
    double t0 = nowUs();
    orvMsg_sendAndGetReply(a->handle(), &req);
    quiet.push_back(nowUs() - t0);
  }
  std::atomic<bool> saving{true};
  std::atomic<int> saves{0};
  std::thread saver([&] {
    while (saving) {
      if (orvMgm_saveConfigToFlash() == ORVRET_SUCCESS)
        saves++;
    }
    orvMdm_cleanup();
  });
  std::vector<double> during;
  double end = nowUs() + 2e6;
  while (nowUs() < end) {
    double t0 = nowUs();
    orvMsg_sendAndGetReply(a->handle(), &req);
    during.push_back(nowUs() - t0);
  }
  saving = false;
  saver.join();
  serving = false;
  server.join();
  size_t flashBytes = readFile(bed.path(ORV_FLASH_FILE)).size();

  // Routed messages per second: one entity to another, the receiver reading as fast as it can.
  const int flood = 200000;
  std::atomic<int> got{0};
  std::thread sink([&] {
    for (;;) {
      OrvMsgHeader *m = nullptr;
      if (orvMsg_receiveWithTimeout(b->handle(), &m, 1000) != ORVRET_SUCCESS)
        break;
      orvMem_free(m);
      if (++got == flood)
        break;
    }
  });
  double t0 = floodEvents(a->handle(), A, B, flood);
  sink.join();
  double rate = got / ((nowUs() - t0) / 1e6);

  // lock + get + release, in one exchange and as two calls.
  std::vector<double> lk, lkPlain;
  for (int i = 0; i < 10000; i++) {
    double t1 = nowUs();
    lockGetOne();
    double t2 = nowUs();
    lockGetPlain();
    lk.push_back(t2 - t1);
    lkPlain.push_back(nowUs() - t2);
  }
  double lock = pct(lk, 0.5), lockPlain = pct(lkPlain, 0.5);
  long idleKb = rssAnonKb(bed.pivdPid());

  // 256 clients at once that send themselves 65000-byte messages and never read.
  std::vector<int> bad;
  for (UINT32 i = 0; i < 250; i++) {
    int fd = rawClient(bed, EID_TOOL_FIRST + 100 + i);
    if (fd >= 0)
      bad.push_back(fd);
  }
  for (int round = 0; round < 80; round++)
    for (size_t i = 0; i < bad.size(); i++)
      rawSend(bad[i], EID_TOOL_FIRST + 100 + (UINT32)i, EID_TOOL_FIRST + 100 + (UINT32)i, 0x8000, ORV_MSG_MAX_DATA);
  sleepMs(500);
  long floodKb = rssAnonKb(bed.pivdPid());
  for (int fd : bad)
    close(fd);
  sleepMs(1000);
  long afterKb = rssAnonKb(bed.pivdPid());

  printf("%s\n", label);
  printf("%-56s %10.1f us\n", "raw UNIX seqpacket ping-pong, median", raw);
  printf("%-56s %10.1f us  (%.2fx raw)\n", "raw ping-pong between two processes, median", rawProcesses,
         rawProcesses / raw);
  printf("%-56s %10.1f us  (%.2fx raw; goal <= 2.5x)\n", "request -> reply on a direct pair, median", direct,
         direct / raw);
  printf("%-56s %10.1f us  (%.2fx raw)\n", "request -> reply through pivd, median", viaPivd, viaPivd / raw);
  printf("%-56s %10.0f /s   (goal >= 150000)\n", "routed messages, one entity to another", rate);
  printf("%-56s %10.1f us  (%.2fx raw; goal <= 2x)\n", "lock + object get + release, median", lock, lock / raw);
  printf("%-56s %10.1f us  (%.2fx raw)\n", "  the same as two calls (lock, then get), median", lockPlain,
         lockPlain / raw);
  printf("%-56s %10.1f us  (%d saves of %zu bytes; p99 %.1f us)\n", "request -> reply while saving, max",
         pct(during, 1.0), saves.load(), flashBytes, pct(during, 0.99));
  printf("%-56s %10.1f us  (p99 %.1f us)\n", "request -> reply with no save, max", pct(quiet, 1.0), pct(quiet, 0.99));
  printf("%-56s %10.1f us  (goal: <= one request -> reply)\n", "  stall the saves add (max with - max without)",
         std::max(0.0, pct(during, 1.0) - pct(quiet, 1.0)));
  // The max is one sample of two seconds' worth: the p99 shows what the saves add, apart from
  // what the machine itself adds now and then.
  printf("%-56s %10.1f us  (goal: <= one request -> reply)\n", "  stall the saves add at p99 (with - without)",
         std::max(0.0, pct(during, 0.99) - pct(quiet, 0.99)));
  printf("%-56s %10ld kB\n", "pivd RssAnon, default data model, idle", idleKb);
  printf("%-56s %10ld kB  (%zu clients, 80 x 65000 bytes each to itself)\n", "pivd RssAnon, clients that never read",
         floodKb, bad.size());
  printf("%-56s %10ld kB\n", "pivd RssAnon once they left", afterKb);
  return 0;
}
