// Running a tool with an argument vector and capturing its whole report: standard output and
// error in one file, and the raw wait status.
#include "orv_prctl.h"
#include "orv_root.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

extern "C" int prctl_runCommandBlockingWaitStatus(const char *const argv[], const char *outPath, int *waitStatus)
{
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0' || waitStatus == nullptr)
    return -1;
  const char *prog = argv[0];
  char rooted[ORV_PATH_MAX];
  struct stat st;
  if (prog[0] == '/' && orvRoot_path(prog, rooted, sizeof rooted) && stat(rooted, &st) == 0)
    prog = rooted;
  const int outFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (outPath != nullptr) {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath, outFlags, 0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  }
  // Whatever the caller ignores or blocks (SIGPIPE, SIGCHLD...), the tool gets the defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = prog[0] == '/' ? posix_spawn(&pid, prog, &fa, &attr, const_cast<char **>(argv), environ)
                          : posix_spawnp(&pid, prog, &fa, &attr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc == ENOENT || rc == ENOTDIR || rc == EACCES || rc == ENOEXEC) {
    // The same errors come from opening the output file: only a file in place means the
    // program itself was missing, and then the file holds what a shell would have said.
    if (outPath != nullptr) {
      int fd = open(outPath, outFlags | O_CLOEXEC, 0644);
      if (fd < 0)
        return -1;
      static const char msg[] = "not found\n";
      if (write(fd, msg, sizeof(msg) - 1) < 0) {
        // the status says it as well
      }
      close(fd);
    }
    *waitStatus = (rc == ENOENT || rc == ENOTDIR ? 127 : 126) << 8;
    return 0;
  }
  if (rc != 0)
    return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  *waitStatus = status;
  return 0;
}
