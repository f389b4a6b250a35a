/* The seam between a multicast router and the kernel's multicast-routing socket options
 * (MRT_* on the IGMP socket, MRT6_* on the ICMPv6 socket). By default the calls go to the
 * kernel; a backend put in place (a test's recorder, a forwarding stand-in) takes them instead. */
#ifndef MROUTE_H
#define MROUTE_H

#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*mroute_setsockopt_fn)(int fd, int level, int name, const void *val, socklen_t len);

/* Same contract as setsockopt(2): 0, or -1 with errno set. */
int mroute_setsockopt(int fd, int level, int name, const void *val, socklen_t len);
/* Puts a backend in place; NULL gives the calls back to the kernel. */
void mroute_set_backend(mroute_setsockopt_fn fn);
/* The nftables forwarding backend, taken by itself when the kernel refuses MRT_INIT or MRT6_INIT
 * and "/etc/orv/mroute.conf" holds "backend=nft". */
int mroute_nft_backend(int fd, int level, int name, const void *val, socklen_t len);
int mroute_nft_wanted(void);

#ifdef __cplusplus
}
#endif
#endif
