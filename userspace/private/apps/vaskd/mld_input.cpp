// MLD messages passed up by the bridge: checks before anything reads the message.
#include "vaskd.h"

#include "orv.h"

#include <arpa/inet.h>
#include <string.h>

namespace {

constexpr int kIpv6HeaderLen = 40;
constexpr int kMldOffset = 48;    // after the IPv6 header and one 8-byte hop-by-hop header
constexpr int kMldMinLen = 8;     // type, code, checksum and four more bytes
constexpr int kMldGroupEnd = 24;  // end of the multicast address of a query, report or done

}  // namespace

int vaskd_mld_process_input(vaskd_pkt_info *info, const uint8_t *pkt)
{
  if (info == nullptr || pkt == nullptr) {
    orvLog_debug("invalid ptr rcvd\n");
    return 1;
  }
  int len = (int)(info->pkt_len > 0xFFFF ? 0xFFFF : info->pkt_len);
  // Shorter than the headers and an MLD message: nothing to read.
  if (len < kIpv6HeaderLen || len < kMldOffset + kMldMinLen) {
    orvLog_debug("invalid length pkt rcvd \n");
    return 1;
  }
  char srcText[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, pkt + 8, srcText, sizeof(srcText)) == nullptr) {
    orvLog_debug("wrong address");
    return 1;
  }
  if (pkt[kIpv6HeaderLen] != IPPROTO_ICMPV6) {
    orvLog_debug("non-mld next header pkt rcvd \n");
    return 1;
  }
  vaskd_interface_obj *ifp = info->ifindex <= 0xFFFF ? vaskd_interface_lookup_index((uint16_t)info->ifindex) : nullptr;
  if (ifp == nullptr) {
    orvLog_debug("invalid interface pkt rcvd on %d\n", (int)info->ifindex);
    return 1;
  }
  const uint8_t *mld = pkt + kMldOffset;
  int mldLen = len - kMldOffset;
  orvLog_debug("MLD Pkt Rcvd from src 0x%s with msg type %d and  len %d\n", srcText, mld[0], len);
  char grpText[INET6_ADDRSTRLEN] = "";
  if (mld[0] >= VASKD_MLD_LISTENER_QUERY && mld[0] <= VASKD_MLD_V1_LISTENER_DONE) {
    if (mldLen < kMldGroupEnd) {
      orvLog_debug("invalid length pkt rcvd \n");
      return 1;
    }
    if (inet_ntop(AF_INET6, mld + 8, grpText, sizeof(grpText)) == nullptr)
      grpText[0] = '\0';
  }
  switch (mld[0]) {
  case VASKD_MLD_LISTENER_QUERY:
    orvLog_debug(mldLen == 24 ? "MLD v1 query" : "MLD v2 query");
    orvLog_debug("Group Address %s\n", grpText);
    return 0;
  case VASKD_MLD_V1_LISTENER_REPORT:
    orvLog_debug("MLDv1 Report");
    orvLog_debug("Group Address %s\n", grpText);
    vaskd_mld_interface_membership_report_v1(ifp, pkt + 8, mld, info);
    return 0;
  case VASKD_MLD_V1_LISTENER_DONE:
    orvLog_debug("MLDv1 Done");
    orvLog_debug("Group Address %s\n", grpText);
    vaskd_mld_interface_membership_leave_v1(ifp, pkt + 8, mld, info);
    return 0;
  case VASKD_MLD_V2_LISTENER_REPORT:
    orvLog_debug("MLDv2 report");
    vaskd_mld_interface_membership_report_v2(ifp, pkt + 8, mld, mldLen, info);
    return 0;
  default: orvLog_debug("Unknown MLD message type \n"); return 0;
  }
}
