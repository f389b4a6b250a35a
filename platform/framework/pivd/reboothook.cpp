// The reboot hook: one child, waited for with a bound, its group killed past it.
#include "reboothook.h"

#include "childsig.h"
#include "orv_fd.h"
#include "orv_log.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace pivd {

namespace {

// Monotonic, so setting the wall clock during the hook neither stretches nor cuts its time limit.
unsigned long long nowMs()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (unsigned long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int runRebootHook(unsigned timeoutMs)
{
  const char *hook = getenv("PIVD_REBOOT_HOOK");
  if (hook == nullptr || hook[0] == '\0')
    return 0;
  if (hook[0] != '/') {
    orvLog_error("reboot: hook %s is not an absolute path: not run", hook);
    return -1;
  }
  unsigned long long started = nowMs();
  pid_t pid = fork();
  if (pid == 0) {
    defaultSignals();
    // A group of its own lets the kill below reach whatever the hook has started, without hitting
    // pivd.
    setpgid(0, 0);
    char *const argv[] = {const_cast<char *>(hook), nullptr};
    execv(hook, argv);
    // _exit skips the exit handlers and stdio buffers copied from pivd. The caller sees a failed
    // exec as status 127.
    _exit(127);
  }
  if (pid < 0) {
    orvLog_error("reboot: cannot run hook %s: %s", hook, strerror(errno));
    return -1;
  }
  setpgid(pid, pid);  // either side may come first
  // A pidfd turns readable when the child ends, so poll wakes at once; without one the loop looks
  // every 10 ms.
  OrvFd pfd((int)syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  bool ended = false;
  while (!ended) {
    // Looked at before the clock, so a hook that has ended by the time of the last check still
    // counts as ended.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      ended = true;
      break;
    }
    if (r < 0 && errno != EINTR)
      break;
    unsigned long long spent = nowMs() - started;
    if (spent >= timeoutMs)
      break;
    if (pfd) {
      struct pollfd p = {pfd.get(), POLLIN, 0};
      // Waits only for what is left: with a limit of 5000 ms and 1200 spent, at most 3800. An
      // early wake-up just goes round again.
      poll(&p, 1, (int)(timeoutMs - spent));
    } else {
      usleep(10000);
    }
  }
  pfd.reset();
  if (!ended) {
    orvLog_error("reboot: hook %s did not end within %u ms: killed", hook, timeoutMs);
    kill(-pid, SIGKILL);
    // Reaps the killed child, so no zombie is left behind; a signal during the wait only repeats
    // it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  unsigned long long took = nowMs() - started;
  if (WIFEXITED(status)) {
    orvLog_notice("reboot: hook %s ended with status %d after %llu ms", hook, WEXITSTATUS(status), took);
    return WEXITSTATUS(status);
  }
  orvLog_error("reboot: hook %s was killed by signal %d", hook, WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return -1;
}

}  // namespace pivd
