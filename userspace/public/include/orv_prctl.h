/* Process control. */
#ifndef ORV_PRCTL_H
#define ORV_PRCTL_H

#include <sys/types.h>
#include "orv_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sends signal sig to pid. */
OrvRet prctl_signalProcess(pid_t pid, int sig);
/* SIGTERM, then SIGKILL if the process is still there after a short grace; reaps it when it is a child. */
OrvRet prctl_terminateProcessForcefully(pid_t pid);
/* Runs cmd through /bin/sh -c and waits for it; returns the shell's exit status, -1 when it could not run. */
int prctl_runCommandInShellBlocking(const char *cmd);
/* Same, without waiting; returns the child's pid or -1. */
pid_t prctl_runCommandInShellNonBlocking(const char *cmd);
/* Runs a program with an argument vector, never through a shell: argv[0] is looked up on PATH
 * unless it holds a '/'. Standard output and error go to outPath (created or truncated; a
 * symbolic link there is refused) or stay the caller's when outPath is NULL. The child starts
 * with default signal handling. Waits for it and stores its wait status in *waitStatus; a
 * program that cannot be found or executed counts as run, with exit status 127 (126 when not
 * executable), as a shell reports it. Returns 0 when it ran, -1 when no process could be made. */
int prctl_runArgvBlocking(const char *const argv[], const char *outPath, int *waitStatus);

#ifdef __cplusplus
}
#endif
#endif
