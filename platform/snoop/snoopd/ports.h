// The ports of the LAN bridges, read from the bridge's own folders in /sys.
#pragma once

#include "frame.h"

#include <string>
#include <vector>

namespace snoopd {

// Every port of the bridges as they stand now, in bridge order.
std::vector<PortIdentity> scanPorts(const std::vector<std::string> &bridges);

// Splits "br0,br1" into names that fit an interface name; the others are logged and left out.
std::vector<std::string> bridgeList(const char *arg);

}  // namespace snoopd
