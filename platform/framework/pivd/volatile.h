// The folders a device loses at every reboot (/var, /tmp), emptied under the root prefix.
#pragma once

#include <string>

namespace pivd {

// Removes what /var and /tmp hold under ORV_ROOT, keeping the files named (pivd's own sockets)
// and the folders on their way. Nothing is removed without a root prefix: there a reboot of the
// machine does it. Returns how many entries were removed.
size_t clearVolatile(const std::string &keepA, const std::string &keepB);

}  // namespace pivd
