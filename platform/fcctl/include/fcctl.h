/* Flow-cache statistics queries (libfcctl): traffic counters of the flows of one LAN host. */
#ifndef FCCTL_H
#define FCCTL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FCCTL_MAX_QUERIES 64

/* One query: the host it matches (IPv4 dotted text) and, after a get, its flows' counters
 * since the query was created. "tx" is traffic the gateway forwarded to the host, "rx" what it
 * forwarded from it. */
typedef struct {
  int queryIndex; /* set by create */
  char ipAddr[16];
  uint64_t txPackets;
  uint64_t txBytes;
  uint64_t rxPackets;
  uint64_t rxBytes;
} FcFlwStatsQuery;

/* Each takes an FcFlwStatsQuery (void * so that the framework can hold the calls in plain
 * function pointers). 0 on success, -1 on a bad argument or when every slot is taken. */
int fcCtlCreateFlwStatsQuery(void *query);
int fcCtlGetFlwStatsQuery(void *query);
int fcCtlDeleteFlwStatsQuery(int queryIndex);

/* Flow table of the stand-in, under the root: "<ip> <txPackets> <txBytes> <rxPackets> <rxBytes>"
 * per line gives a host's counters as they stand; hosts without a line carry a synthetic
 * television stream from the moment their query was created. */
#define FCCTL_FLOW_TABLE_FILE "/var/fcctl_flows"

#ifdef __cplusplus
}
#endif
#endif
