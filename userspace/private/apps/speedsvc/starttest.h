// Test start, on either side.
#pragma once

#include "search.h"

#include <netinet/in.h>
#include <stdint.h>

namespace speedsvc {

// The sending side sends the start packet to peer; both sides get the
// expected sending time in seconds. -1 when the start packet could not be
// sent (errno set); allocation failure and short sends end the program.
int64_t __startTest(int udpSock, const struct sockaddr_in *peer, const TestParams &params, bool sends);

}  // namespace speedsvc
