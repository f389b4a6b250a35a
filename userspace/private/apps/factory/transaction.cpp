// The transaction server: the listening socket, one client at a time, one request per read,
// dispatch through the command table with the write-protect and permit gates.
#include "factory.h"

#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

void *msgHandle = NULL;
int factory_app_socket = -1;
int factory_listen_socket = -1;

namespace {

void exitProcess(int status) { exit(status); }

// Background children are not waited for: the middle child ends at once and is reaped here,
// the worker is adopted and reaped by the reaper above the service (pivd, or init).
int backgroundChild(int (*body)(void *), void *ctx)
{
  pid_t mid = fork();
  if (mid < 0)
    return -1;
  if (mid == 0) {
    factory_child_init(-1);
    pid_t worker = fork();
    if (worker == 0)
      _exit(body(ctx));
    _exit(worker < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

// The lock the dispatcher holds around a handler.
OrvLockGuard *g_commandLock = nullptr;

// The command word: the text before the first comma (or line end).
int wordLength(const char *request, int len)
{
  int n = 0;
  while (n < len && request[n] != ',' && request[n] != '\n' && request[n] != '\0')
    n++;
  return n;
}

}  // namespace

FactorySeams factory_seams = {prctl_runCommandBlockingWaitStatus, backgroundChild, fork, exitProcess};

void factory_child_init(int keepFd)
{
  if (keepFd > 3)
    close_range(3, (unsigned)keepFd - 1, 0);
  if (keepFd >= 3)
    close_range((unsigned)keepFd + 1, ~0U, 0);
  else
    close_range(3, ~0U, 0);
  factory_listen_socket = -1;
  factory_app_socket = -1;
}

void factory_unlock_for_tool(void)
{
  if (g_commandLock)
    g_commandLock->release();
}

void factory_relock_after_tool(void)
{
  if (g_commandLock && g_commandLock->acquire(FACTORY_LOCK_TIMEOUT_MS) != ORVRET_SUCCESS)
    orvLog_error("Failed to take the data-model lock again, ret=%d", g_commandLock->ret());
}

int assert_handler(int condition, const char *text)
{
  if (condition > 0)
    return 1;
  char buf[1024];
  int n = snprintf(buf, sizeof(buf), "ASSERT: The validation [%s] failed at %s:%d\n", text, "transaction", __LINE__);
  if (n < 0 || (size_t)n >= sizeof(buf)) {
    orvLog_error("Failure to frame error message, [%s:%d]\n", "transaction", __LINE__);
    factory_seams.terminate(255);
    return 0;
  }
  orvLog_error("%s", buf);
  if (factory_app_socket > 0) {
    if (write(factory_app_socket, buf, (size_t)n) < 0)
      orvLog_error("write failed for buffer [%s], error:%s\n", buf, strerror(errno));
  } else {
    orvLog_error("No valid socket for notifying error message to the user");
  }
  factory_seams.terminate(255);
  return 0;
}

int find_marker(const char *request, int len)
{
  for (int i = 0; i < len; i++)
    if (request[i] == ',')
      return i;
  return len;
}

static void reply(int sock, const char *text)
{
  // Not checked: a station that has gone away is noticed at the next read.
  ssize_t w = write(sock, text, strlen(text));
  (void)w;
}

void command_lookup_operation(char *request, int len, int sock)
{
  int wlen = find_marker(request, len);
  orvLog_debug("Lookup [%.*s]\n", wlen, request);
  const OPERATIONS *op = nullptr;
  for (int i = 0; i < myops_count && op == nullptr; i++) {
    size_t rlen = strlen(myops[i].request);
    if (rlen == (size_t)wlen && memcmp(myops[i].request, request, rlen) == 0)
      op = &myops[i];
  }
  if (op == nullptr) {
    orvLog_error("No known handler for (%.*s)\n", wlen, request);
    reply(sock, "-1\n");
    return;
  }
  if (op->writeProtected) {
    FactoryGate writable = factory_writable_gate();
    if (writable != FACTORY_GATE_YES) {
      // A busy lock was logged as such: the data is not known to be protected.
      if (writable == FACTORY_GATE_NO)
        orvLog_error("Parameter (%s) is write protected \n", op->request);
      reply(sock, "-1\n");
      return;
    }
  }

  static char out[FACTORY_REPLY_SIZE];
  memset(out, 0, sizeof(out));
  FactoryGate permit;
  {
    OrvLockGuard lock(FACTORY_LOCK_TIMEOUT_MS);
    if (!lock) {
      // Every object call would be refused: say so once instead of in each of them.
      orvLog_error("Failed to take the data-model lock, ret=%d", lock.ret());
      report_error(out, FACTORY_REPLY_CAPACITY);
      // Nothing ran, so a lock another client holds too long cannot have ended the permit.
      permit = lock.ret() == ORVRET_TIMED_OUT ? FACTORY_GATE_LOCK_BUSY : factory_permit_gate();
    } else {
      g_commandLock = &lock;
      op->fn(request, len, out, FACTORY_REPLY_CAPACITY);
      g_commandLock = nullptr;
      // Read while the lock is held anyway; acted on once the reply is out.
      permit = factory_permit_gate();
    }
  }
  reply(sock, out);

  if (permit == FACTORY_GATE_NO) {
    orvLog_error("Factory permit FALSE: Terminating factory operations.");
    soft_write_prot();
    factory_seams.terminate(0);
    return;
  }
  // A lock held too long by another client is not a revoked permit; the next command checks again.
  if (permit == FACTORY_GATE_LOCK_BUSY)
    orvLog_error("Factory permit not checked: the data-model lock is busy");
  else
    orvLog_debug("Handled\n");
}

void command_add_sequence(char *request, int len, int sock)
{
  // One request per read: whatever follows the first line feed is not looked at.
  char *lf = (char *)memchr(request, '\n', (size_t)len);
  if (lf) {
    *lf = '\0';
    len = (int)(lf - request);
  }
  command_lookup_operation(request, len, sock);
}

int do_transactions(int sock)
{
  static char buf[FACTORY_REQUEST_SIZE];
  for (;;) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(sock, &rd);
    int n = select(sock + 1, &rd, nullptr, nullptr, nullptr);
    if (n < 0) {
      perror("Error Waiting for data:");
      return n;
    }
    memset(buf, 0, sizeof(buf));
    ssize_t got = read(sock, buf, sizeof(buf) - 1);
    if (got < 0) {
      // A station that reset its connection ends that connection, not the service.
      orvLog_error("read (%s)\n", strerror(errno));
      return 0;
    }
    if (got == 0) {
      orvLog_debug("Socket closed by client\n");
      return 0;
    }
    // Only the word: parameters (passwords among them) never reach the log.
    orvLog_debug("Received %d ('%.*s')\n", (int)got, wordLength(buf, (int)got), buf);
    command_add_sequence(buf, (int)got, sock);
  }
}

int factory_transaction(void)
{
  struct addrinfo hints, *res = nullptr;
  memset(&hints, 0, sizeof(hints));
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  int rc = getaddrinfo(nullptr, FACTORY_PORT, &hints, &res);
  if (rc != 0) {
    orvLog_error("getaddrinfo: %s\n", gai_strerror(rc));
    orvLog_error("Could not setup the factory transaction\n");
    return -1;
  }
  int sock = -1;
  for (struct addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    sock = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sock < 0) {
      orvLog_error("socket (%s)\n", strerror(errno));
      continue;
    }
    int one = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0)
      orvLog_error("setsockopt (%s)\n", strerror(errno));
    if (bind(sock, ai->ai_addr, ai->ai_addrlen) == 0)
      break;
    orvLog_error("bind (%s)\n", strerror(errno));
    if (close(sock) < 0)
      orvLog_error("Failed to close the socket, error:%s", strerror(errno));
    sock = -1;
  }
  freeaddrinfo(res);
  if (sock < 0) {
    orvLog_error("Could not bind\n");
    orvLog_error("Could not setup the factory transaction\n");
    return -1;
  }
  if (listen(sock, 5) < 0) {
    orvLog_error("listen (%s)\n", strerror(errno));
    close(sock);
    orvLog_error("Could not setup the factory transaction\n");
    return -1;
  }
  factory_listen_socket = sock;

  // Whether the permit is held is not known until the lock is had: wait for it.
  FactoryGate permit;
  while ((permit = factory_permit_gate()) == FACTORY_GATE_LOCK_BUSY) {
  }
  if (permit != FACTORY_GATE_YES) {
    orvLog_error("No factory permit - not allowing factory transactions\n");
    if (soft_write_prot() != 0)
      orvLog_error("Failed to protect the software");
    int c = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0 && close(c) < 0)
      orvLog_error("Failed to close socket [%d], error: %s", c, strerror(errno));
    factory_seams.terminate(0);
    return 0;
  }
  if (soft_write_unprot() != 0) {
    orvLog_error("Failed to unprotect the software");
    return -1;
  }

  int status;
  do {
    int c = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      orvLog_error("accept (%s)\n", strerror(errno));
      factory_seams.terminate(1);
      return -1;
    }
    factory_app_socket = c;
    status = do_transactions(c);
    if (close(c) < 0)
      orvLog_error("Failed to close the socket [%d], error:%s", c, strerror(errno));
    factory_app_socket = -1;
  } while (status == 0);
  return status;
}
