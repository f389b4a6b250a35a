// IGMP queries: general, group-specific and group-and-source-specific, and the query tick that
// drives the general queries of both protocols.
#include "vaskd.h"

#include "orv.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

namespace {

// Internet checksum over big-endian 16-bit words. The checksum field must still be zero when this
// runs: a message of 11 64 followed by six zero bytes sums to 0x1164 and gives 0xEE9B.
uint16_t inetChecksum(const uint8_t *p, size_t n)
{
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2)
    sum += (uint32_t)(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a word padded with zero.
  if (n & 1)
    sum += (uint32_t)(p[n - 1] << 8);
  // One fold can carry again, hence the loop: 0x1FFFF becomes 0x10000 and then 1.
  while (sum >> 16)
    sum = (sum & 0xFFFF) + (sum >> 16);
  return (uint16_t)~sum;
}

bool isZero4(const uint8_t *a) { return a == nullptr || (a[0] | a[1] | a[2] | a[3]) == 0; }

}  // namespace

// Sends one query on ifp. No group makes it general, a group alone group-specific, and a group
// with sources group-and-source-specific, the last in version 3 only. The result is 0 both when
// the query is not wanted on this interface and after a logged send error; 1 means that no memory
// was left for the sources.
int vaskd_igmp_membership_query(vaskd_interface_obj *ifp, const uint8_t *grp, const uint8_t *srcs, int n, int sflag,
                                int leave)
{
  if (ifp == nullptr || ifp->ipv4_addr == 0 || ifp->direction == VASKD_DIR_UPSTREAM)
    return 0;
  if (!(ifp->proto_flags & VASKD_IGMP_SNOOPING_ENABLE))
    return 0;
  if (!(ifp->mode & VASKD_MODE_ROUTED) && !vaskd_is_bridge_lan_to_lan_mcast_enabled(ifp->name, VASKD_PROTO_IGMP))
    return 0;
  if (leave && router.igmp_config.fast_leave)
    return 0;
  const vaskd_igmp_config &c = router.igmp_config;
  // A negative count would turn into a huge size below, and a count without a list would read from
  // null.
  if (n < 0 || srcs == nullptr)
    n = 0;
  // Holds a version 3 query without sources, so the heap is needed only when there are some. Two
  // sources make 12 + 8 = 20 bytes. Versions 1 and 2 send 8 bytes and drop the sources; receivers
  // tell the versions apart by this length.
  uint8_t small[12];
  uint8_t *msg = small;
  size_t len = 8;
  if (c.default_version == 3) {
    len = 12 + 4 * (size_t)n;
    if (n > 0) {
      msg = (uint8_t *)calloc(1, len);
      if (msg == nullptr)
        return 1;
    }
  }
  memset(msg, 0, len);
  msg[0] = VASKD_IGMP_MEMBERSHIP_QUERY;
  // Version 1 has no response time, so its field stays 0.
  msg[1] = c.default_version == 1 ? 0 : (uint8_t)c.query_resp_interval;
  if (!isZero4(grp))
    memcpy(msg + 4, grp, 4);
  if (c.default_version == 3) {
    // The low three bits carry the robustness value and 0x08 is the suppress flag: robustness 2
    // with sflag set gives 0x0A.
    msg[8] = (uint8_t)((uint8_t)c.robustness | (sflag ? 0x08 : 0));
    msg[9] = (uint8_t)c.query_interval;
    // The count goes out high byte first, so 300 sources become 0x01 0x2C.
    msg[10] = (uint8_t)(n >> 8);
    msg[11] = (uint8_t)n;
    if (n > 0)
      memcpy(msg + 12, srcs, 4 * (size_t)n);
  }
  // Comes after the last write to the message, as any later change would invalidate the sum.
  uint16_t sum = inetChecksum(msg, len);
  msg[2] = (uint8_t)(sum >> 8);
  msg[3] = (uint8_t)sum;

  in_addr ifa;
  ifa.s_addr = ifp->ipv4_addr;
  // The outgoing interface is a setting of the socket, which all interfaces share, so it is set
  // again before each send.
  if (setsockopt(router.igmp_sock, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof(ifa)) != 0)
    orvLog_error("can't set IP_MULTICAST_IF\n");
  sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  if (!isZero4(grp))
    memcpy(&to.sin_addr, grp, 4);
  else
    to.sin_addr.s_addr = htonl(0xE0000001);
  if (sendto(router.igmp_sock, msg, len, 0, (sockaddr *)&to, sizeof(to)) < 0)
    orvLog_error("sendto failed with err %d: %s\n", errno, strerror(errno));
  if (msg != small)
    free(msg);
  return 0;
}

// Passes leave as 1, so fast_leave in the configuration suppresses the query. Returns 1 without a
// group.
int vaskd_igmp_leave_membership_query(vaskd_interface_obj *ifp, vaskd_group_obj *gp, const void *srcs, int n)
{
  if (gp == nullptr)
    return 1;
  return vaskd_igmp_membership_query(ifp, gp->addr, (const uint8_t *)srcs, n, 0, 1);
}

void vaskd_igmp_timer_querier(void *ifp) { ((vaskd_interface_obj *)ifp)->igmp_querier = 1; }

// Takes the role from the configuration, so with is_querier off the interface stays silent for
// MLD, whereas the IGMP counterpart sets the role unconditionally.
void vaskd_mld_timer_querier(void *ifp) { ((vaskd_interface_obj *)ifp)->mld_querier = router.mld_config.is_querier; }

// Sends the general queries on routed downstream interfaces, then arms itself for the next tick.
// IGMP's intervals set the pace for MLD too.
void vaskd_process_query_timer(void *)
{
  for (vaskd_interface_obj *ifp = router.interfaces; ifp; ifp = ifp->next) {
    if (ifp->direction != VASKD_DIR_DOWNSTREAM || !(ifp->mode & VASKD_MODE_ROUTED))
      continue;
    // An interface that is not the querier sends nothing in this tick; it takes the role now and
    // queries from the next tick on.
    if (ifp->igmp_querier == 1)
      vaskd_igmp_membership_query(ifp, nullptr, nullptr, 0, 0, 0);
    else
      vaskd_igmp_timer_querier(ifp);
    if (ifp->mld_querier == 1)
      vaskd_mld_membership_query(ifp, nullptr, nullptr, 0, 0, 0);
    else
      vaskd_mld_timer_querier(ifp);
  }
  // Counted before the comparison: with startup_query_count 2, ticks 1 and 2 use the startup
  // interval and tick 3 the normal one.
  vaskd_query_ticks++;
  const vaskd_igmp_config &c = router.igmp_config;
  uint32_t period = (uint32_t)vaskd_query_ticks > c.startup_query_count ? c.query_interval : c.startup_query_interval;
  // A period of 0 would run the tick on every pass of a real-time loop: one second at least.
  if (period == 0)
    period = 1;
  // The presence check keeps a second copy of the tick from being queued. The period is in seconds
  // and the timer takes milliseconds.
  if (!orvTmr_isEventPresent(tmrHandle, vaskd_process_query_timer, nullptr) &&
      orvTmr_set(tmrHandle, vaskd_process_query_timer, nullptr, period * 1000, "vaskd_process_query_timer") !=
          ORVRET_SUCCESS)
    orvLog_error("setting query timer failed");
}
