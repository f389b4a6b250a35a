// Where a LAN host is, as the kernel knows it.
#pragma once

#include <string>

namespace fcctl {

// The MAC of ip's resolved neighbour entry; false when the kernel has none.
bool hostMac(const char *ip, unsigned char mac[6]);
// The bridge port the MAC was learnt on; empty when no bridge has it.
std::string hostPort(const unsigned char mac[6]);

}  // namespace fcctl
