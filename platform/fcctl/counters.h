// The kernel's named nftables counters, read over nf_tables netlink.
#pragma once

#include <stdint.h>

namespace fcctl {

// Adds the packets and bytes of counter `name` of table `table` (family NFPROTO_*) to the
// totals; false when the kernel has no such counter or cannot be asked.
bool addCounter(int fd, uint8_t family, const char *table, const char *name, uint64_t *packets, uint64_t *bytes);

// A nf_tables netlink socket of the caller's network namespace (for addCounter and NfBatch);
// -1 on failure.
int openNfSocket();

}  // namespace fcctl
