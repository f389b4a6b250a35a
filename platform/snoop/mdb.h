// The Linux bridge's multicast database over rtnetlink.
#pragma once

#include <stdint.h>

namespace snoop {

// Adds or removes the entry of a port: (*, G) when src is null, (S, G) otherwise.
// 0, or a negative errno from the kernel. A temporary entry expires by the bridge's own
// membership timer unless added again.
int mdbChange(bool add, int proto, int bridgeIndex, int portIndex, uint16_t vid, const uint8_t *grp,
              const uint8_t *src, bool temporary = false);
// Makes the bridge forward by source as well as by group (IGMPv3 / MLDv2 snooping); once per bridge.
int mdbPrepareBridge(int bridgeIndex);
// Removes the port entries of every bridge that this library made, also those of an earlier
// process (the kernel keeps the library's mark on them): the count removed, or a negative errno.
int mdbSweep();
// The index of a device in the socket's namespace, 0 when there is none. Asked on the socket
// the changes use, so that a look-up makes no socket of its own.
int mdbIndex(const char *name);
// Closes the kernel socket (the next change opens one in the caller's network namespace).
void mdbClose();

}  // namespace snoop
