// Framework figures, side by side: a raw UNIX socket ping-pong against a request and reply
// through pivd, routed messages per second, lock + get + release, pivd's private memory.
#include "bench_util.h"
#include "testbed.h"

#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

using namespace orvtest;
using namespace orvbench;

int main()
{
  TestBed bed;
  if (!startBed(bed))
    return 1;
  const UINT32 A = EID_TOOL_FIRST + 30, B = EID_TOOL_FIRST + 31;
  auto a = bed.entity(A), b = bed.entity(B);
  const int n = 20000;

  double raw = rawPingPong(n);

  std::thread server([&] {
    for (int i = 0; i < n; i++) {
      OrvMsgHeader *m = nullptr;
      if (orvMsg_receive(b->handle(), &m) != ORVRET_SUCCESS)
        break;
      orvMsg_sendReply(b->handle(), m, ORVRET_SUCCESS);
      orvMem_free(m);
    }
  });
  std::vector<double> rt;
  OrvMsgHeader req = benchMessage(A, B, true);
  for (int i = 0; i < n; i++) {
    double t0 = nowUs();
    orvMsg_sendAndGetReply(a->handle(), &req);
    rt.push_back(nowUs() - t0);
  }
  server.join();
  double viaPivd = median(rt);

  const int flood = 200000;
  // pivd drops what a receiver's queue cannot hold rather than hold up the sender: count what
  // arrives, and stop once nothing more comes.
  int got = 0;
  double last = 0;
  std::thread sink([&] {
    for (; got < flood; got++) {
      OrvMsgHeader *m = nullptr;
      if (orvMsg_receiveWithTimeout(b->handle(), &m, 1000) != ORVRET_SUCCESS)
        break;
      last = nowUs();
      orvMem_free(m);
    }
  });
  double t0 = floodEvents(a->handle(), A, B, flood);
  sink.join();
  double rate = got / ((last - t0) / 1e6);
  if (got < flood)
    printf("routed messages: %d of %d arrived, the rest dropped for a slow receiver\n", got, flood);

  std::vector<double> lk;
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  for (int i = 0; i < 10000; i++) {
    double t1 = nowUs();
    orvLck_acquireLockTraced("bench");
    void *o = nullptr;
    orvObj_get(MDMOID_FACTORY, &s, 0, &o);
    orvObj_free(&o);
    orvLck_releaseLockTraced("bench");
    lk.push_back(nowUs() - t1);
  }

  printf("%-48s %10.1f us\n", "raw UNIX seqpacket ping-pong, median", raw);
  printf("%-48s %10.1f us  (%.1fx raw; goal <= 3x)\n", "request -> reply through pivd, median", viaPivd,
         viaPivd / raw);
  printf("%-48s %10.0f /s   (goal >= 100000)\n", "routed messages, one entity to another", rate);
  printf("%-48s %10.1f us  (goal <= 50)\n", "lock + object get + release, median", median(lk));
  printf("%-48s %10ld kB  (goal <= 2048)\n", "pivd RssAnon with the default data model", rssAnonKb(bed.pivdPid()));
  return 0;
}
