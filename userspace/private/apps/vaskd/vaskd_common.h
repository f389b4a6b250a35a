/* vaskd: what every part of the daemon shares (protocols, interface flags, bounds, checks). */
#ifndef VASKD_COMMON_H
#define VASKD_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#define VASKD_PROTO_IGMP 0
#define VASKD_PROTO_MLD 1
#define VASKD_PROTO_BOTH 2

#define VASKD_IFNAME_LEN 16
#define VASKD_IF_SLOTS 10

/* Protocol flags of an interface. */
#define VASKD_IGMP_PROXY_ENABLE 0x1
#define VASKD_IGMP_SNOOPING_ENABLE 0x10
#define VASKD_MLD_PROXY_ENABLE 0x100
#define VASKD_MLD_SNOOPING_ENABLE 0x1000
#define VASKD_IPV4_MCAST_ENABLE 0x10000
#define VASKD_IPV6_MCAST_ENABLE 0x100000

#define VASKD_MODE_BRIDGED 1
#define VASKD_MODE_ROUTED 2
#define VASKD_DIR_DOWNSTREAM 1
#define VASKD_DIR_UPSTREAM 2

#define VASKD_FILTER_EXCLUDE 0
#define VASKD_FILTER_INCLUDE 1

#define VASKD_NO_VIF 0xFFFF
#define VASKD_MAX_VIFS 32
#define VASKD_MAX_UPSTREAM_SRCS 24
/* Groups one host may hold on an interface when the settings name no other bound: room for a
 * few channels and picture-in-picture, and the rest of the interface's groups for the others. */
#define VASKD_DEFAULT_GROUPS_PER_HOST 8

/* Timeouts of the membership state (ms). */
#define VASKD_MEMBERSHIP_TIMEOUT_MS 260000
#define VASKD_GROUP_DELETE_MS 4000

/* Printed when an operation is handed a null object; the operation then fails. */
#define VASKD_ASSERT_FAIL(cond) \
  fprintf(stderr, " VASKD assert (%s) at %s:%d %s()\n", cond, __FILE_NAME__, __LINE__, __func__)
#define VASKD_CHECK(expr, fail) \
  do {                          \
    if (!(expr)) {              \
      VASKD_ASSERT_FAIL(#expr); \
      return fail;              \
    }                           \
  } while (0)

#endif
