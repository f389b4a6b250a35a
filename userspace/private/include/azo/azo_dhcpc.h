/* The DHCP client's lease report to ovk (ORV_MSG_DHCPC_STATE_CHANGED, 64-byte body). */
#ifndef AZO_DHCPC_H
#define AZO_DHCPC_H

#include "orv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Addresses are host-order integers: the first dotted octet is the most significant byte.
 * The seven 32-bit values are zero unless addressAssigned is 1. */
typedef struct {
  UBOOL8 addressAssigned;
  UBOOL8 isExpired;
  UBOOL8 isDSL;
  UBOOL8 vessaFound;
  UINT32 ip;
  UINT32 mask;
  UINT32 router;
  UINT32 dnsServer;
  UINT32 dnsServer1;
  UINT32 upstreamCurrRate;
  UINT32 downstreamCurrRate;
  char dhcpcInterface[32];
} AzoDhcpcStateChangedMsgBody;

#ifdef __cplusplus
static_assert(sizeof(AzoDhcpcStateChangedMsgBody) == 64, "the report is 64 bytes on the bus");
}
#endif
#endif
