// Running a program with an argument vector: outside input then stays data, never shell syntax.
#include "orv_prctl.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

extern "C" int prctl_runArgvBlocking(const char *const argv[], const char *outPath, int *waitStatus)
{
  if (argv == nullptr || argv[0] == nullptr || waitStatus == nullptr)
    return -1;
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (outPath != nullptr) {
    // Result files live in shared folders: never write through a link planted there.
    posix_spawn_file_actions_addopen(&fa, 1, outPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, &attr, const_cast<char *const *>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc == ENOENT || rc == ENOTDIR || rc == EACCES || rc == ENOEXEC) {
    // The output file opened first: a failure there would have been reported the same way,
    // so only call it "not found" when the file (if any) is in place.
    if (outPath != nullptr) {
      int fd = open(outPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0)
        return -1;
      static const char msg[] = "command not found\n";
      ssize_t w = write(fd, msg, sizeof(msg) - 1);
      (void)w;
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
