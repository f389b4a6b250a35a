// factory: the production-line test service. Command line, framework start-up and shut-down.
#include "factory.h"

#include "orv_owners.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

// The service waits on its TCP sockets and never reads the bus; this thread does, only to see
// pivd go (9810). Then the process ends as a stop ends it (SIGTERM), whatever the serving
// thread is waiting in.
static pthread_t g_watch;
static bool g_watching;
static std::atomic<bool> g_watchStop{false};

static void *watchBus(void *)
{
  for (;;) {
    OrvMsgOwner m;
    // Timed, so that a stop of the service is seen within a fraction of a second.
    OrvRet r = orvMsg_receiveWithTimeout(msgHandle, m.out(), 200);
    if (g_watchStop.load())
      return nullptr;
    if (r == ORVRET_DISCONNECTED) {
      orvLog_error("detected exit of pivd, we also exit");
      kill(getpid(), SIGTERM);
      return nullptr;
    }
    // Nothing on the bus is for this service: what comes is dropped.
    if (r != ORVRET_SUCCESS && r != ORVRET_TIMED_OUT)
      usleep(100 * 1000);
  }
}

static void startBusWatch(void)
{
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  g_watching = pthread_create(&g_watch, &attr, watchBus, nullptr) == 0;
  if (!g_watching)
    orvLog_error("could not watch the bus: the service will not see pivd go");
  pthread_attr_destroy(&attr);
}

// The watch must be out of the bus handle before the handle is freed.
static void stopBusWatch(void)
{
  if (!g_watching)
    return;
  g_watchStop.store(true);
  pthread_join(g_watch, nullptr);
  g_watching = false;
}

// Reads the options, brings up logging, messaging and the data model in that order, and hands
// control to factory_transaction. When that returns, the three are taken down in reverse order. A
// start-up step that fails undoes the earlier ones and exits with 255.
static void usage(const char *name)
{
  printf("usage: %s [-o] [-p port_num] [-m shmid] [-v num] [-x secs]\n", name);
  printf("       m: shared memory id, -1 if standalone or not using shared mem.\n");
  printf("       v: set verbosity, where num==0 is LOG_ERROR, 1 is LOG_NOTICE, all others is LOG_DEBUG\n");
}

int main(int argc, char **argv)
{
  SINT32 shmId = -1;
  OrvLogLevel level = LOG_LEVEL_ERR;
  int c;

  orvLog_init(EID_FACTORY);
  orvLog_setLevel(LOG_LEVEL_ERR);
  opterr = 0;
  while ((c = getopt(argc, argv, "m:v:x:")) != -1) {
    switch (c) {
    case 'm': shmId = atoi(optarg); break;
    case 'v': level = orvLog_levelFromVerbosity(atoi(optarg)); break;
    default:
      orvLog_error("bad arguments, exit");
      usage(argv[0]);
      exit(255);
    }
  }
  orvLog_setLevel(level);
  orvLog_debug("Running the factory application");

  // A station that drops its connection must not end the service at the next reply.
  signal(SIGPIPE, SIG_IGN);

  OrvRet ret = orvMsg_init(EID_FACTORY, &msgHandle);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("orvMsg_init failed, ret=%d", ret);
    orvLog_cleanup();
    exit(255);
  }
  ret = orvMdm_init(EID_FACTORY, msgHandle, &shmId);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("orvMdm_init failed, ret=%d", ret);
    orvMsg_cleanup(&msgHandle);
    orvLog_cleanup();
    exit(255);
  }

  startBusWatch();
  factory_transaction();

  stopBusWatch();
  orvMdm_cleanup();
  orvMsg_cleanup(&msgHandle);
  orvLog_cleanup();
  return 0;
}
