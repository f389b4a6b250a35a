// Whether waiting for an answer should spin for a moment before sleeping.
#pragma once

#include <sched.h>

// Spinning saves a wake-up only while the peer runs on another CPU at the same time. With one
// CPU (a one-core device, or a process pinned to one) the spin holds the CPU the peer needs to
// answer, and loses. Decided once per process.
inline bool orvSpin_worthwhile()
{
  static const bool worth = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
      return false;
    return CPU_COUNT(&set) > 1;
  }();
  return worth;
}
