// Port taps: a packet socket on each bridge port that reads only the IGMP and MLD frames
// arriving on it.
#pragma once

#include "channel.h"
#include "frame.h"

#include "orv_fd.h"

namespace snoopd {

struct Counters {
  uint64_t frames = 0;   // read from the taps
  uint64_t sent = 0;     // passed up
  uint64_t ignored = 0;  // not a whole IGMP/MLD packet, or too long for the channel
  uint64_t lost = 0;     // the channel refused them (vaskd not there, or its queue full)
};

// A tap on the port: ETH_P_ALL (a tap bound to one protocol on a bridge port sees nothing,
// the bridge takes the frames first) with a socket filter, outgoing frames left out.
OrvFd openTap(uint32_t ifindex);

// Reads what waits on a port's tap (at most budget frames) and passes each IGMP/MLD packet up;
// with linkLocal, the link-local groups of MLD frames are kept in the bridge too (the ingress
// rules stop the bridge from learning them).
void readTap(int fd, const PortIdentity &port, Channel &channel, Counters &counters, int budget, bool linkLocal);

}  // namespace snoopd
