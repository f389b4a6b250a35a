// Process control: programs run with an argument vector, never through a shell.
#include "orv_prctl.h"
#include "orv_root.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program directly from an argument vector, with its standard output optionally sent to a
// file, and either returns the pid for the caller to reap or waits and returns a shell-like
// status.
extern char **environ;

extern "C" {

pid_t prctl_runCommandNonBlocking(const char *const argv[], const char *outPath)
{
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0')
    return -1;
  const char *prog = argv[0];
  char rooted[ORV_PATH_MAX];
  struct stat st;
  // The rooted copy is used only if it exists; argv[0] still reaches the program as the caller
  // wrote it.
  if (prog[0] == '/' && orvRoot_path(prog, rooted, sizeof rooted) && stat(rooted, &st) == 0)
    prog = rooted;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (outPath)
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  // An absolute path is run as is; any other name is searched for in PATH.
  int rc = prog[0] == '/' ? posix_spawn(&pid, prog, &fa, nullptr, const_cast<char **>(argv), environ)
                          : posix_spawnp(&pid, prog, &fa, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int prctl_runCommandBlocking(const char *const argv[], const char *outPath)
{
  pid_t pid = prctl_runCommandNonBlocking(argv, outPath);
  if (pid < 0)
    return -1;
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  // Follows the shell convention: a program ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status))
    return 128 + WTERMSIG(status);
  // posix_spawn reports a failed exec as exit status 127 from the child.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // extern "C"
