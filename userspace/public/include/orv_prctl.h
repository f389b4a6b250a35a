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

#ifdef __cplusplus
}
#endif
#endif
