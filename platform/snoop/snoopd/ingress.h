// Keeps the bridge from learning memberships itself: on each port a netdev ingress rule drops
// IGMP reports and leaves and MLD reports and dones after the port's tap has seen them (taps
// run before the ingress hook), so every database entry comes from vaskd. Queries and
// neighbour discovery pass.
#pragma once

#include "frame.h"

namespace snoopd {

// A table of our own, emptied of anything an earlier run left.
bool ingressStart();
bool ingressAdd(const PortIdentity &port);
void ingressRemove(const PortIdentity &port);
// Removes the table and with it every rule.
void ingressStop();
// Whether nft can be given this device name inside a quoted string.
bool ingressNameUsable(const char *name);

}  // namespace snoopd
