// A program run at every reboot between the end of the applications and their new start.
#pragma once

namespace pivd {

// Runs the program PIVD_REBOOT_HOOK names (absolute path, no arguments), if it is set, and waits
// for it at most timeoutMs; past that its process group is killed. Where no machine reboots (the
// lab), it clears what a device loses at a reboot and the applications left in the kernel.
// Returns its exit status, -1 when it did not run or did not end well, 0 without a hook.
int runRebootHook(unsigned timeoutMs);

}  // namespace pivd
