/* Flow-cache statistics queries (libfcctl): traffic counters of the flows of one LAN host. */
#ifndef FCCTL_H
#define FCCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FCCTL_MAX_QUERIES 64

/* One query: the host it matches (IPv4 dotted text) and, after a get, its flows' counters
 * since the query was created. "tx" is traffic the gateway forwarded to the host (routed,
 * bridged from another LAN port, or a multicast stream out of the host's port), "rx" what it
 * forwarded from it. The kernel counts them (nftables tables "orv_fcctl" of the caller's
 * network namespace), so the caller needs CAP_NET_ADMIN. */
typedef struct {
  int queryIndex; /* set by create */
  char ipAddr[16];
  uint64_t txPackets;
  uint64_t txBytes;
  uint64_t rxPackets;
  uint64_t rxBytes;
} FcFlwStatsQuery;

/* Each takes an FcFlwStatsQuery (void * so that the framework can hold the calls in plain
 * function pointers). 0 on success, -1 on a bad argument, when every slot is taken, or when
 * the kernel's counters cannot be set up or read. */
int fcCtlCreateFlwStatsQuery(void *query);
int fcCtlGetFlwStatsQuery(void *query);
int fcCtlDeleteFlwStatsQuery(int queryIndex);

#ifdef __cplusplus
}
#endif
#endif
