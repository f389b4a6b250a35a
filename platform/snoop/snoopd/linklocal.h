// Link-local-scope IPv6 groups in the bridge: what the bridge would learn itself if the
// ingress rules let it, for the groups vaskd leaves aside.
#pragma once

#include "frame.h"

namespace snoopd {

// Keeps the link-local groups an MLD frame reports (or leaves) as the port's temporary
// entries, which the bridge's membership timer ages out like its own.
void keepLinkLocal(const PortIdentity &port, const Frame &frame);

}  // namespace snoopd
