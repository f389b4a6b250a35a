// The simulator's device side, behind board_open / board_ioctl / board_close.
#pragma once

#include "qvnboard.h"

namespace boardsim {

int open();
int ioctl(int fd, unsigned long request, BOARD_IOCTL_PARMS *parms);
int close(int fd);

}  // namespace boardsim
