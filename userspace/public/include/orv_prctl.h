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

/* Runs a program with an argument vector, no shell, so that arguments from outside can never
 * become commands. argv[0] is looked up on PATH; an absolute argv[0] is taken under the root
 * prefix when it exists there (tools the gateway installs, such as /bin/arpscan), else as given.
 * outPath, when not NULL, receives standard output (created or truncated, not rooted: pass the
 * rooted path). Blocking: the exit status, 128+signal when killed, -1 when it could not run. */
int prctl_runCommandBlocking(const char *const argv[], const char *outPath);
/* Same, without waiting; returns the child's pid or -1. */
pid_t prctl_runCommandNonBlocking(const char *const argv[], const char *outPath);
/* As prctl_runCommandBlocking, for callers that capture a tool's whole report and must tell an
 * exit status from a signal: standard output and error both go to outPath (a symbolic link
 * there is refused, as result files live in shared folders), the child starts with default
 * signal handling, and *waitStatus gets the status as waitpid gives it. A program that cannot
 * be found or executed still counts as run, with exit status 127 (126), as a shell reports it.
 * Returns 0 when it ran, -1 when no process could be made. */
int prctl_runCommandBlockingWaitStatus(const char *const argv[], const char *outPath, int *waitStatus);

#ifdef __cplusplus
}
#endif
#endif
