// A small peer for the framework's own tests:
//   orv_testpeer echo <eid>       answers every request with wordData + 1 and its payload
//   orv_testpeer holdlock <ms>    takes the data-model lock, says "holding", keeps it ms milliseconds
//   orv_testpeer detach <file>    goes into the background, writes its pid to the file
//   orv_testpeer record <eid>     for every event, a moment later, writes "event <wordData>" into
//                                 FactoryObject.model
//   orv_testpeer stubborn <file>  ignores SIGTERM, writes its pid to the file and sleeps
//   orv_testpeer tidy <eid>       on SIGTERM writes "tidied" into FactoryObject.model, then ends
#include "orv.h"
#include "orv_owners.h"

#include <signal.h>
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

// A program that will not end on SIGTERM: only SIGKILL stops it.
static int stubborn(const char *pidFile)
{
  signal(SIGTERM, SIG_IGN);
  FILE *f = fopen(pidFile, "w");
  if (f) {
    fprintf(f, "%d\n", (int)getpid());
    fclose(f);
  }
  for (;;)
    pause();
}

// Ends on SIGTERM the way daemons do: a last data-model change first, so pivd must still serve.
static int tidy(UINT32 eid)
{
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  void *h = nullptr;
  if (orvMsg_init((OrvEntityId)eid, &h) != ORVRET_SUCCESS || orvMdm_init((OrvEntityId)eid, h, nullptr) != ORVRET_SUCCESS)
    return 1;
  int sig = 0;
  sigwait(&term, &sig);
  int status = 3;
  {
    OrvLockGuard lock(10000);
    OrvObject<FactoryObject> f;
    InstanceIdStack top = EMPTY_INSTANCE_ID_STACK;
    if (lock && f.get(top) == ORVRET_SUCCESS) {
      ORVMEM_REPLACE_STRING(f->model, "tidied");
      if (f.set(top) == ORVRET_SUCCESS)
        status = 0;
    }
  }
  orvMdm_cleanup();
  orvMsg_cleanup(&h);
  return status;
}

static int record(UINT32 eid)
{
  void *h = nullptr;
  if (orvMsg_init((OrvEntityId)eid, &h) != ORVRET_SUCCESS || orvMdm_init((OrvEntityId)eid, h, nullptr) != ORVRET_SUCCESS)
    return 1;
  for (;;) {
    OrvMsgOwner m;
    OrvRet r = orvMsg_receive(h, m.out());
    if (r == ORVRET_DISCONNECTED || (r == ORVRET_SUCCESS && m->type == ORV_MSG_TERMINATE))
      break;
    if (r != ORVRET_SUCCESS)
      continue;
    usleep(20000);  // work that takes a while
    OrvLockGuard lock(5000);
    OrvObject<FactoryObject> f;
    InstanceIdStack top = EMPTY_INSTANCE_ID_STACK;
    if (lock && f.get(top) == ORVRET_SUCCESS) {
      char text[32];
      snprintf(text, sizeof(text), "event %u", (unsigned)m->wordData);
      ORVMEM_REPLACE_STRING(f->model, text);
      f.set(top);
    }
  }
  orvMdm_cleanup();
  orvMsg_cleanup(&h);
  return 0;
}

int main(int argc, char **argv)
{
  if (argc == 3 && strcmp(argv[1], "record") == 0)
    return record((UINT32)strtoul(argv[2], nullptr, 0));
  if (argc == 3 && strcmp(argv[1], "tidy") == 0)
    return tidy((UINT32)strtoul(argv[2], nullptr, 0));
  if (argc == 3 && strcmp(argv[1], "stubborn") == 0)
    return stubborn(argv[2]);
  if (argc == 3 && strcmp(argv[1], "detach") == 0)
    return detach(argv[2]);
  if (argc == 3 && strcmp(argv[1], "echo") == 0)
    return echo((UINT32)strtoul(argv[2], nullptr, 0));
  if (argc == 3 && strcmp(argv[1], "holdlock") == 0)
    return holdLock((unsigned)strtoul(argv[2], nullptr, 0));
  fprintf(stderr, "usage: %s echo <eid> | holdlock <ms>\n", argv[0]);
  return 2;
}
