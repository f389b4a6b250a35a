// What a child of pivd does to its signals before it runs a program.
#pragma once

#include <signal.h>

namespace pivd {

// pivd blocks the signals it reads from its signalfd and handles others: the program gets the
// defaults and an empty mask. Only calls that are safe after fork.
inline void defaultSignals()
{
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; sig++)
    sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace pivd
