// factory: the production-line test service. Command line, framework start-up and shut-down.
#include "factory.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>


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
  // Silences getopt's own messages; bad options are reported through the log and usage instead.
  opterr = 0;
  while ((c = getopt(argc, argv, "m:v:x:")) != -1) {
    switch (c) {
    case 'm':
      shmId = atoi(optarg);
      break;
    case 'v':
      level = orvLog_levelFromVerbosity(atoi(optarg));
      break;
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
  // Needs the handle that orvMsg_init has just filled in, so the two cannot change places.
  ret = orvMdm_init(EID_FACTORY, msgHandle, &shmId);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("orvMdm_init failed, ret=%d", ret);
    orvMsg_cleanup(&msgHandle);
    orvLog_cleanup();
    exit(255);
  }

  factory_transaction();

  orvMdm_cleanup();
  orvMsg_cleanup(&msgHandle);
  orvLog_cleanup();
  return 0;
}
