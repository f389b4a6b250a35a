// IGMP messages passed up by the bridge: checks before anything reads the message.
#include "vaskd.h"

#include "orv.h"

#include <arpa/inet.h>
#include <string.h>

int vaskd_igmp_process_input(vaskd_pkt_info *info, const uint8_t *pkt)
{
  if (info == nullptr || pkt == nullptr) {
    orvLog_error("invalid ptr rcvd\n");
    return 1;
  }
  int len = (int)(info->pkt_len > 0xFFFF ? 0xFFFF : info->pkt_len);
  if (len < 20) {
    orvLog_error("invalid length pkt rcvd \n");
    return 1;
  }
  int ihl = (pkt[0] & 0x0F) * 4;
  if (len - ihl < 8 || pkt[9] != IPPROTO_IGMP) {
    orvLog_error("invalid pkt rcvd - header corruption\n");
    return 1;
  }
  vaskd_interface_obj *ifp = info->ifindex <= 0xFFFF ? vaskd_interface_lookup_index((uint16_t)info->ifindex) : nullptr;
  if (ifp == nullptr) {
    orvLog_error("Invalid pkt rcvd. on interface index: %d name %.16s br %.16s\n", (int)info->ifindex, info->port_name,
                 info->br_name);
    return 1;
  }
  uint32_t src, dst;
  memcpy(&src, pkt + 12, 4);
  memcpy(&dst, pkt + 16, 4);
  const uint8_t *igmp = pkt + ihl;
  int igmpLen = len - ihl;
  orvLog_debug("IGMP Pkt Rcvd from src 0x%x and dst 0x%x with msg type %d and  len %d\n", ntohl(src), ntohl(dst),
               igmp[0], len);
  if (ifp->direction == VASKD_DIR_UPSTREAM) {
    orvLog_debug("Ignoring message from UPSTREAM if\n");
    return 1;
  }
  switch (igmp[0]) {
  case VASKD_IGMP_MEMBERSHIP_QUERY:
    orvLog_debug("VASKD_IGMP_MEMBERSHIP_QUERY\n");
    if (igmp[1] == 0)
      orvLog_debug("igmpv1 query \n");
    else if (igmpLen == 8)
      orvLog_debug("igmpv2 query \n");
    return 0;
  case VASKD_IGMP_V1_MEMBERSHIP_REPORT:
  case VASKD_IGMP_V2_MEMBERSHIP_REPORT:
    orvLog_debug("igmpv1 or v2 report \n");
    return vaskd_igmp_interface_membership_report_v12(ifp, src, igmp, info);
  case VASKD_IGMP_V2_LEAVE_GROUP:
    orvLog_debug("igmpv2 leave\n");
    return vaskd_igmp_interface_membership_leave_v2(ifp, src, igmp, info);
  case VASKD_IGMP_V3_MEMBERSHIP_REPORT:
    orvLog_debug("igmpv3 report\n");
    return vaskd_igmp_interface_membership_report_v3(ifp, src, igmp, igmpLen, info);
  default: orvLog_error("IGMP message type %d not supported\n", igmp[0]); return 0;
  }
}
