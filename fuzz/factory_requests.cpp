// What a test station may send to the factory service: arbitrary bytes, read by read, through
// the cut at the line feed, the word lookup and every handler's parameter parsing, against a
// real pivd in a root of its own, with the board and the tools faked in-process.
#include "factory.h"
#include "qvnboard.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char **environ;

namespace {

char g_root[] = "/dev/shm/factory-fuzz.XXXXXX";
pid_t g_pivd = -1;
int g_pair[2] = {-1, -1};
bool g_terminated = false;

int removeEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }
void tearDown()
{
  if (g_pivd > 0) {
    kill(g_pivd, SIGTERM);
    waitpid(g_pivd, nullptr, 0);
  }
  nftw(g_root, removeEntry, 8, FTW_DEPTH | FTW_PHYS);
}

// The board: every request answered, a descriptor that select finds readable at once.
int fakeOpen(const char *, int) { return open("/dev/null", O_RDONLY | O_CLOEXEC); }
int fakeIoctl(int, unsigned long, BOARD_IOCTL_PARMS *p)
{
  p->result = 0;
  return 0;
}
int fakeClose(int fd) { return close(fd); }
const BoardOps kBoard = {fakeOpen, fakeIoctl, fakeClose};

// The tools: each run writes a plausible report into its result file.
int fakeRun(const char *const argv[], const char *outPath, int *status)
{
  if (outPath) {
    FILE *f = fopen(outPath, "w");
    if (f == nullptr)
      return -1;
    if (strcmp(argv[0], "wl") == 0 && argv[1] && strcmp(argv[1], "counters") == 0)
      fputs("txframe 1 txbyte 2 txretrans 3 txerror 4\nrxframe 5 rxbyte 6 rxerror 7\n", f);
    else
      for (int i = 0; argv[i]; i++)
        fprintf(f, "%s%s", argv[i], argv[i + 1] ? " " : " ran\n");
    fclose(f);
  }
  *status = 0;
  return 0;
}
// Background children run in place: their code is fuzzed too, and nothing is left behind.
int inlineBackground(int (*body)(void *), void *ctx)
{
  body(ctx);
  return 0;
}
pid_t noFork() { return -1; }
void recordTerminate(int) { g_terminated = true; }

bool copyFile(const char *from, const char *to)
{
  FILE *in = fopen(from, "rb"), *out = fopen(to, "wb");
  bool ok = in && out;
  char buf[8192];
  size_t n;
  while (ok && (n = fread(buf, 1, sizeof(buf), in)) > 0)
    ok = fwrite(buf, 1, n, out) == n;
  if (in)
    fclose(in);
  if (out)
    fclose(out);
  return ok;
}

void setUp()
{
  if (mkdtemp(g_root) == nullptr)
    abort();
  atexit(tearDown);
  setenv("ORV_ROOT", g_root, 1);
  std::string r = g_root;
  for (const char *d : {"/etc", "/etc/orv", "/var", "/tmp", "/flash"})
    mkdir((r + d).c_str(), 0755);
  if (!copyFile(ORV_FUZZ_SOURCE_DIR "/etc/defaults.json", (r + "/etc/orv/defaults.json").c_str()))
    abort();
  fclose(fopen((r + "/etc/orv/launch.conf").c_str(), "w"));
  const char *argv[] = {ORV_FUZZ_PIVD, "-v", "0", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, (r + "/pivd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (posix_spawn(&g_pivd, argv[0], &fa, nullptr, const_cast<char **>(argv), environ) != 0)
    abort();
  posix_spawn_file_actions_destroy(&fa);
  bool up = false;
  for (int i = 0; i < 500 && !up; i++) {
    up = orvMdm_init(EID_FACTORY, nullptr, nullptr) == ORVRET_SUCCESS;
    if (!up)
      usleep(10000);
  }
  if (!up)
    abort();
  orvLog_setLevel(LOG_LEVEL_ERR);
  // Errors are what most inputs produce: into a file under the root, off the fuzzer's output.
  mkdir((r + "/var/log").c_str(), 0755);
  orvLog_setDestination(LOG_DEST_TELNET);
  board_setOps(&kBoard);
  factory_seams = {fakeRun, inlineBackground, noFork, recordTerminate};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pair) != 0)
    abort();
  fcntl(g_pair[1], F_SETFL, O_NONBLOCK);
  factory_app_socket = g_pair[0];
}

// Every reply is one line-feed-terminated text that fits the reply buffer.
void checkReplies()
{
  static char buf[1 << 16];
  ssize_t n = read(g_pair[1], buf, sizeof(buf));
  if (n <= 0)
    __builtin_trap();
  if (buf[n - 1] != '\n' || n >= FACTORY_REPLY_SIZE)
    __builtin_trap();
}

void restorePermit()
{
  OrvLockGuard lock(5000);
  OrvObject<FactoryObject> obj;
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  if (!lock || obj.get(iid) != ORVRET_SUCCESS)
    abort();
  if (orvUtl_strcmp(obj->factoryPermit, FACTORY_PERMIT_GRANTED) != 0) {
    orvMem_free(obj->factoryPermit);
    obj->factoryPermit = orvMem_strdup(FACTORY_PERMIT_GRANTED);
    obj.set(iid);
  }
}

}  // namespace

// Reads are separated by a NUL byte in the input (a read never carries one past the text).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool ready = (setUp(), true);
  (void)ready;
  static char buf[FACTORY_REQUEST_SIZE];
  size_t pos = 0;
  int reads = 0;
  while (pos < size && reads < 16 && !g_terminated) {
    const uint8_t *end = (const uint8_t *)memchr(data + pos, 0, size - pos);
    size_t n = (end ? (size_t)(end - data) : size) - pos;
    if (n > FACTORY_REQUEST_SIZE - 1)
      n = FACTORY_REQUEST_SIZE - 1;
    if (n > 0) {
      memset(buf, 0, sizeof(buf));
      memcpy(buf, data + pos, n);
      command_add_sequence(buf, (int)n, g_pair[0]);
      checkReplies();
    }
    pos += n + 1;
    reads++;
  }
  if (g_terminated) {
    g_terminated = false;
    restorePermit();
  }
  static unsigned inputs;
  if (++inputs % 1024 == 0)
    truncate((std::string(g_root) + ORV_LOG_FILE).c_str(), 0);
  return 0;
}
