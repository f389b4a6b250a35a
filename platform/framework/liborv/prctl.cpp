// Process control: signals and shell commands.
#include "orv_prctl.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Signals processes and runs command strings through /bin/sh, where the blocking run is the
// non-blocking one plus a wait, and a non-blocking caller must reap the returned pid itself.
extern char **environ;

extern "C" {

OrvRet prctl_signalProcess(pid_t pid, int sig)
{
  // kill() takes zero and negative pids as process groups or as every process, so neither may get
  // through.
  if (pid <= 0)
    return ORVRET_INVALID_ARGUMENTS;
  return kill(pid, sig) == 0 ? ORVRET_SUCCESS : ORVRET_INTERNAL_ERROR;
}

OrvRet prctl_terminateProcessForcefully(pid_t pid)
{
  if (pid <= 0)
    return ORVRET_INVALID_ARGUMENTS;
  if (kill(pid, SIGTERM) != 0)
    return errno == ESRCH ? ORVRET_SUCCESS : ORVRET_INTERNAL_ERROR;
  // Up to one second of grace, reaping our own child as soon as it ends.
  for (int i = 0; i < 100; i++) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    // For a process that is not our child waitpid fails with ECHILD, so signal 0 probes whether it
    // still exists.
    if (r == pid || (r < 0 && errno == ECHILD && kill(pid, 0) != 0))
      return ORVRET_SUCCESS;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return ORVRET_SUCCESS;
}

pid_t prctl_runCommandInShellNonBlocking(const char *cmd)
{
  if (cmd == nullptr)
    return -1;
  const char *argv[] = {"sh", "-c", cmd, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
    return -1;
  return pid;
}

int prctl_runCommandInShellBlocking(const char *cmd)
{
  pid_t pid = prctl_runCommandInShellNonBlocking(cmd);
  if (pid < 0)
    return -1;
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  // A shell that exits with 3 gives 3; one ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // extern "C"
