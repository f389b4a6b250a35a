// A small peer for the framework's own tests:
//   orv_testpeer echo <eid>       answers every request with wordData + 1 and its payload
//   orv_testpeer holdlock <ms>    takes the data-model lock, says "holding", keeps it ms milliseconds
//   orv_testpeer detach <file>    goes into the background, writes its pid to the file
//   orv_testpeer record <eid>     for every event, a moment later, writes "event <wordData>" into
//                                 FactoryObject.model
//   orv_testpeer stubborn <file>  ignores SIGTERM, writes its pid to the file and sleeps
//   orv_testpeer tidy <eid>       on SIGTERM writes "tidied" into FactoryObject.model, then ends
//   orv_testpeer waits <kind>     threads that wait for input in every way a daemon does; kind adds
//                                 one that is busy: "none", "sleep" (a sleep inside a job), "child"
//                                 (reads the output of a tool it runs), "unread" (a byte waits in
//                                 a socket it holds)
#include "orv.h"
#include "orv_owners.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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
  if (orvMsg_init((OrvEntityId)eid, &h) != ORVRET_SUCCESS ||
      orvMdm_init((OrvEntityId)eid, h, nullptr) != ORVRET_SUCCESS)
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
  if (orvMsg_init((OrvEntityId)eid, &h) != ORVRET_SUCCESS ||
      orvMdm_init((OrvEntityId)eid, h, nullptr) != ORVRET_SUCCESS)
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

// Threads that each block in one of the calls a daemon idles in; none of them ever wakes.
static int waits(const char *kind)
{
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  int p[2], sp[2];
  if (pipe(p) != 0 || socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp) != 0)
    return 1;
  int ev = eventfd(0, 0), ep = epoll_create1(0);
  int udp = socket(AF_INET, SOCK_DGRAM, 0), tcp = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in lo = {};
  lo.sin_family = AF_INET;
  lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (ev < 0 || ep < 0 || udp < 0 || tcp < 0 || bind(udp, (struct sockaddr *)&lo, sizeof(lo)) != 0 ||
      bind(tcp, (struct sockaddr *)&lo, sizeof(lo)) != 0 || listen(tcp, 1) != 0)
    return 1;
  struct epoll_event ee = {};
  ee.events = EPOLLIN;
  ee.data.fd = p[0];
  epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ee);
  static std::mutex m;
  static std::condition_variable cv;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    struct pollfd f = {p[0], POLLIN, 0};
    poll(&f, 1, -1);
  });
  threads.emplace_back([&] {
    struct pollfd f = {sp[0], POLLIN, 0};
    ppoll(&f, 1, nullptr, nullptr);
  });
  threads.emplace_back([&] {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(p[0], &r);
    select(p[0] + 1, &r, nullptr, nullptr, nullptr);
  });
  threads.emplace_back([&] { epoll_wait(ep, &ee, 1, -1); });
  threads.emplace_back([&] {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk);
  });
  threads.emplace_back([&] {
    uint64_t v;
    (void)!read(ev, &v, sizeof(v));
  });
  threads.emplace_back([&] {
    char c;
    (void)!read(p[0], &c, 1);
  });
  threads.emplace_back([&] {
    char c;
    (void)!recv(sp[0], &c, 1, 0);
  });
  threads.emplace_back([&] {
    char c;
    (void)!recvfrom(udp, &c, 1, 0, nullptr, nullptr);
  });
  threads.emplace_back([&] { (void)!accept(tcp, nullptr, nullptr); });
  threads.emplace_back([&] {
    siginfo_t si;
    sigwaitinfo(&sigs, &si);
  });
  if (strcmp(kind, "sleep") == 0) {
    threads.emplace_back([] {
      for (;;)
        sleep(60);
    });
  } else if (strcmp(kind, "child") == 0) {
    FILE *tool = popen("exec sleep 60", "r");
    threads.emplace_back([tool] {
      char line[64];
      (void)!fgets(line, sizeof(line), tool);
    });
  } else if (strcmp(kind, "unread") == 0) {
    int u[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, u) != 0 || write(u[1], "x", 1) != 1)
      return 1;
  } else if (strcmp(kind, "none") != 0) {
    return 2;
  }
  printf("waiting\n");
  fflush(stdout);
  pause();
  return 0;
}

int main(int argc, char **argv)
{
  if (argc == 3 && strcmp(argv[1], "waits") == 0)
    return waits(argv[2]);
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
