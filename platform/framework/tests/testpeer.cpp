// A small peer for the framework's own tests:
//   orv_testpeer echo <eid>       answers every request with wordData + 1 and its payload
//   orv_testpeer holdlock <ms>    takes the data-model lock, says "holding", keeps it ms milliseconds
//   orv_testpeer detach <file>    goes into the background, writes its pid to the file
#include "orv.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int echo(UINT32 eid)
{
  void *h = nullptr;
  if (orvMsg_init((OrvEntityId)eid, &h) != ORVRET_SUCCESS)
    return 1;
  printf("echo %u up, pid %d\n", eid, (int)getpid());
  fflush(stdout);
  for (;;) {
    OrvMsgHeader *m = nullptr;
    OrvRet r = orvMsg_receive(h, &m);
    if (r == ORVRET_DISCONNECTED)
      break;
    if (r != ORVRET_SUCCESS)
      continue;
    bool quit = m->type == ORV_MSG_TERMINATE;
    if (m->flags.request)
      orvMsg_sendReplyWithData(h, m, (OrvRet)(m->wordData + 1), m + 1, m->dataLength);
    orvMem_free(m);
    if (quit)
      break;
  }
  orvMsg_cleanup(&h);
  return 0;
}

static int holdLock(unsigned ms)
{
  orvLog_initWithName((OrvEntityId)(EID_TOOL_FIRST + 2), "orv_testpeer");
  if (orvMdm_init((OrvEntityId)(EID_TOOL_FIRST + 2), nullptr, nullptr) != ORVRET_SUCCESS)
    return 1;
  if (orvLck_acquireLockTraced("holdLock") != ORVRET_SUCCESS)
    return 2;
  printf("holding\n");
  fflush(stdout);
  usleep(ms * 1000);
  orvLck_releaseLockTraced("holdLock");
  orvMdm_cleanup();
  return 0;
}

// Goes into the background as some daemons do: the launched process ends at once.
static int detach(const char *pidFile)
{
  pid_t pid = fork();
  if (pid != 0)
    return pid < 0 ? 1 : 0;
  setsid();
  FILE *f = fopen(pidFile, "w");
  if (f) {
    fprintf(f, "%d\n", (int)getpid());
    fclose(f);
  }
  sleep(300);
  return 0;
}

int main(int argc, char **argv)
{
  if (argc == 3 && strcmp(argv[1], "detach") == 0)
    return detach(argv[2]);
  if (argc == 3 && strcmp(argv[1], "echo") == 0)
    return echo((UINT32)strtoul(argv[2], nullptr, 0));
  if (argc == 3 && strcmp(argv[1], "holdlock") == 0)
    return holdLock((unsigned)strtoul(argv[2], nullptr, 0));
  fprintf(stderr, "usage: %s echo <eid> | holdlock <ms>\n", argv[0]);
  return 2;
}
