// Link events: a port that joins or leaves a bridge, a bridge that comes or goes.
#pragma once

#include "orv_fd.h"

namespace snoopd {

// An rtnetlink socket that hears every link change.
OrvFd linksOpen();
// Drains what waits; true when any link changed (the ports are then read again).
bool linksChanged(int fd);

}  // namespace snoopd
