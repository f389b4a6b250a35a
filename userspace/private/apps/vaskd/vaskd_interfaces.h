/* vaskd's interfaces: the tree's interfaces added and refreshed, discovery, and the kernel's and
 * the bridge's answers about an interface. */
#ifndef VASKD_INTERFACES_H
#define VASKD_INTERFACES_H

#include "vaskd_tree.h"

/* ---- interfaces: add, update, clean-up (interface.cpp) ---- */
void vaskd_interface_cleanup(vaskd_interface_obj *ifp, int remove, int notify, int proto);
void vaskd_cleanup_memberships(vaskd_interface_obj *upstream, int proto);
/* ipv4: the 16-byte socket-address area of discovery; ipv6: an IPv6 socket address. */
vaskd_interface_obj *vaskd_interface_add(const void *ipv4, const void *ipv6, const char *name, uint16_t ifindex,
                                         uint32_t mode);
int vaskd_interface_update(vaskd_interface_obj *ifp, const void *ipv4, const void *ipv6, const char *name,
                           uint16_t ifindex, uint32_t mode);
/* Per-interface socket set-up (proxy_init.cpp). */
int vaskd_igmp_interface_init(vaskd_interface_obj *ifp);
int vaskd_mld_interface_init(vaskd_interface_obj *ifp);

/* ---- discovery (ifinfo.cpp) ---- */
struct vaskd_ifinfo {
  char name[VASKD_IFNAME_LEN];
  uint16_t ifindex;
  uint32_t mode;
  uint8_t ipv4[16]; /* socket-address area; the address at bytes 4-7, 0 when none */
  uint8_t ipv6[28]; /* IPv6 socket address, all zero when none */
  vaskd_ifinfo *next;
};
vaskd_ifinfo *vaskd_get_ifinfo(int required, int excluded);
/* The scan over an open interface list in the form of /proc/net/dev (null: the kernel's). */
vaskd_ifinfo *vaskd_get_ifinfo_file(FILE *dev, int required, int excluded);
void vaskd_free_ifinfo(vaskd_ifinfo *list);
/* One row of the kernel's IPv6 address list (/proc/net/if_inet6). */
struct vaskd_if_inet6 {
  char text[40]; /* the address, as inet_pton reads it */
  unsigned ifindex, plen, scope, flags;
};
/* Hands each row to visit until it returns non-zero: then 0; -1 when none did or there is no list. */
int vaskd_walk_if_inet6(int (*visit)(const vaskd_if_inet6 *row, void *ctx), void *ctx);
/* out: an IPv6 socket address (28 bytes). 0, or -1. */
int vaskd_get_ipv6_addr_by_ifidx(int ifindex, void *out);

/* ---- kernel queries on interfaces (ifquery.cpp, bridge.cpp) ---- */
int vaskd_ifname_to_index(int sock, const char *name);
/* name: 16 characters. 0, or -1 when there is none. */
int vaskd_ifindex_to_name(int sock, int ifindex, char *name);
int vaskd_get_interface_flags(const char *name);
int vaskd_set_interface_flags(const char *name, int flags);
int vaskd_is_valid_ipaddr(const char *name);
int vaskd_is_wan_interface(const char *name);
int vaskd_is_bridge_interface(const char *name);
int vaskd_bridge_includes_wan_interface(const char *bridge);
int vaskd_wan_is_bridge_member(int ifindex);
/* True when ifindex is among the bridge's (first 24) ports. */
int vaskd_is_bridge_member(const char *bridge, int ifindex);
/* Bridge-control question of the platform: LAN-to-LAN multicast of a bridge (proto 0/1). */
int vaskd_is_bridge_lan_to_lan_mcast_enabled(const char *bridge, int proto);

/* ---- the refresh (refresh.cpp) ---- */
void vaskd_update_interface_info(void);
/* Runs a program with an argument vector (no shell), output and errors to /dev/null; the
 * refresh's firewall and bridge commands all go through the runner in place. */
typedef int (*vaskd_command_fn)(const char *const argv[]);
extern vaskd_command_fn vaskd_command_runner;
int vaskd_exec_command(const char *const argv[]);

#endif
