// swzek: switch bring-up, link polling and the kit shell.
#pragma once

#include <stdint.h>
#include <sys/types.h>

extern "C" {
// Poll threads run while this is non-zero; the kit may clear it.
extern int thread_lock;
void _usleep(unsigned int usec);
}

extern pid_t swzek_ppid;
extern int zeksh_sock_conn;

// What a poll thread works on.
struct LinkPollArg {
  int unit;
  uint32_t phy_pbmp;
  uint32_t config_pbmp;
  uint16_t chip_id;
};

// Stack of the daemon's threads: they only call the kit and format short lines.
#ifndef SWZEK_THREAD_STACK
#define SWZEK_THREAD_STACK (64 * 1024)
#endif

void *link_poll_function(void *arg);
void *zekshell_start(void *arg);
