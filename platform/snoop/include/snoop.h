/* The bridge snooping library: per-port multicast entries in the Linux bridge's multicast
 * database, driven by the snooping controller's membership changes.
 *
 * The packet information is the 64-byte record the snooping module puts in front of each
 * IGMP/MLD packet: bridge name [16], port device name [16], port number u32, receiving ifindex
 * u32, packet length u32, MAC addresses [12], VLAN u16, reserved u16, port device ifindex u32. */
#ifndef SNOOP_H
#define SNOOP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SNOOP_IFNAME_LEN 16
#define SNOOP_IF_TABLE_LEN 10

/* Actions. */
#define SNOOP_ADD_INCLUDE 1 /* reporter added to an INCLUDE source */
#define SNOOP_DEL_INCLUDE 2 /* reporter removed from an INCLUDE source */
#define SNOOP_ADD_EXCLUDE 3 /* reporter added to an EXCLUDE source (zero source: any-source join) */
#define SNOOP_DEL_EXCLUDE 4 /* reporter removed from an EXCLUDE source */

/* Upstream interfaces the group may come from: kind 2 routed, 1 bridged port of the bridge. */
typedef struct {
  char name[SNOOP_IFNAME_LEN];
  uint32_t kind;
} snoop_if_entry;

/* Both return 0 when the bridge holds what the change asks for. A removal may name the port by
 * its number alone (no port device in the packet information). */
int snoop_update_igmp(int sock, const void *pkt_info, uint32_t port_no, uint16_t vid, uint32_t port_ifindex,
                      const uint8_t *grp, const uint8_t *src, const uint8_t *rep, int action,
                      const snoop_if_entry *if_table);
int snoop_update_mld(int sock, const void *pkt_info, uint32_t port_no, uint16_t vid, uint32_t port_ifindex,
                     const uint8_t *grp, const uint8_t *src, const uint8_t *rep, const uint8_t *macs, int action,
                     const snoop_if_entry *if_table);

/* What a test reads back: every call, in order. With SNOOP_RECORD_FILE set in the environment
 * each call is also appended to that file as one line:
 *   "<igmp|mld> action=<n> bridge=<b> port=<p> portno=<n> group=<g> source=<s> reporter=<r> result=<n>" */
typedef struct {
  int proto; /* 0 IGMP, 1 MLD */
  int action;
  char bridge[SNOOP_IFNAME_LEN + 1];
  char port[SNOOP_IFNAME_LEN + 1];
  uint32_t port_no;
  uint8_t grp[16], src[16], rep[16];
  int result;
} snoop_call;

size_t snoop_call_count(void);
const snoop_call *snoop_call_get(size_t i);
void snoop_calls_clear(void);

/* Reporters that hold (group, source) on a port of a bridge; src NULL or zero is any source.
 * exclude selects the EXCLUDE records (actions 3/4) instead of the INCLUDE ones (1/2). */
int snoop_reporter_count(int proto, const char *bridge, const char *port, const uint8_t *grp, const uint8_t *src,
                         int exclude);
/* Drops the entries that a reporter holds on a port (the host moved away): count dropped. */
int snoop_purge_reporter(int proto, const char *bridge, uint32_t port_no, const uint8_t *rep);
/* Drops every entry this library made, in the kernel too, also those an earlier process of the
 * controller made and left behind (a controller that starts calls it first). */
void snoop_flush(void);
/* Drops the entries of a bridge for one protocol (0 IGMP, 1 MLD, 2 both): the count dropped. */
int snoop_drop_bridge(int proto, const char *bridge);
/* One message the controller sends down its channel to the snooping module (the whole message,
 * header first): a purge of a reporter (types 12, 13) drops its entries on the old port, the
 * clean-up (9) drops every entry, the clean-up of an interface (8 with name and protocol) drops
 * the entries of that bridge; other types change nothing here. The count dropped, 0, or -1
 * for a message too short for what it claims. */
int snoop_kernel_notify(const void *msg, size_t len);
/* Forgets all state and the kernel socket without touching the kernel (for tests). */
void snoop_reset(void);

#ifdef __cplusplus
}
#endif
#endif
