/* vaskd's channel to the kernel's snooping: messages, and the packet information before a packet. */
#ifndef VASKD_CHANNEL_H
#define VASKD_CHANNEL_H

#include "vaskd_common.h"

struct vaskd_pkt_info {
  char br_name[VASKD_IFNAME_LEN];
  char port_name[VASKD_IFNAME_LEN];
  uint32_t port_no;
  uint32_t ifindex;
  uint32_t pkt_len;
  uint8_t macs[12]; /* destination and source MAC of the frame */
  uint16_t vid;     /* VLAN of the frame, 0 = none */
  uint16_t reserved;
  uint32_t port_ifindex; /* ifindex of the bridge port device */
};
static_assert(offsetof(vaskd_pkt_info, port_no) == 32, "packet information layout");
static_assert(offsetof(vaskd_pkt_info, macs) == 44, "packet information layout");
static_assert(offsetof(vaskd_pkt_info, vid) == 56, "packet information layout");
static_assert(offsetof(vaskd_pkt_info, port_ifindex) == 60, "packet information layout");

/* ---- netlink channel (netlink.cpp) ---- */
#define VASKD_NL_TYPE 5
#define VASKD_NL_HDR_LEN 20
#define VASKD_NL_BUF_LEN 2064
enum {
  VASKD_MSG_REGISTER = 1,
  VASKD_MSG_IGMP_PKT = 2,
  VASKD_MSG_MLD_PKT = 4,
  VASKD_MSG_ADMISSION = 6,
  VASKD_MSG_IF_CHANGE = 8,
  VASKD_MSG_MC_CLEANUP = 9,
  VASKD_MSG_UPLINK_INDICATION = 11,
  VASKD_MSG_IGMP_PURGE_REPORTER = 12,
  VASKD_MSG_MLD_PURGE_REPORTER = 13,
};
/* Where the channel goes when the kernel has no snooping netlink family (rooted paths). */
#define VASKD_NL_KERNEL_PATH "/var/snoop/kernel.sock"
#define VASKD_NL_DAEMON_PATH "/var/snoop/vaskd.sock"
int vaskd_netlink_init(void);
void vaskd_netlink_send_registration(void);
int vaskd_netlink_recv_mesg(void);
int vaskd_netlink_send_mesg(uint16_t type, const void *payload, uint16_t len);
/* Handles one received message of len bytes (4-byte aligned; the packet length in its packet
 * information may be lowered to what arrived). */
int vaskd_netlink_dispatch(uint8_t *msg, size_t len);

#endif
