/* Entity ids on the bus. */
#ifndef ORV_EID_H
#define ORV_EID_H

typedef enum {
  EID_INVALID = 0,
  EID_AZOZINTUUPNP = 9,
  EID_AZODHCPC = 10,
  EID_QUD = 11,
  EID_VITALSD = 12,
  EID_FACTORY = 13,
  EID_AZOSELFHEAL = 14,
  EID_PIVD = 20,
  EID_OVK = 21,
  EID_HTTPD = 30, /* the page server */
  EID_DHCP6C = 41,
  EID_VASKD = 95,
  EID_SNOOPD = 96, /* the bridge's snooping module: captures IGMP/MLD for vaskd */
  EID_SWZEK = 100,
  EID_LANSEER = 5001,
  /* Ids from here up are free for tools and tests (orvctl, the test bed). */
  EID_ORVCTL = 6000,
  EID_TOOL_FIRST = 6000,
  EID_TOOL_LAST = 6999,
  /* The LAN DHCP server's lease hook (dnsmasq --dhcp-script), sender of ORV_MSG_DHCPD_HOST_INFO. */
  EID_DHCPD = 6400,
  /* A process of a multi-instance entity is (pid << 16) | entity, and a message may name any
   * 32-bit id: these bounds make every 32-bit value one the type holds. */
  EID_RANGE_LOW = -0x7FFFFFFF - 1,
  EID_RANGE_HIGH = 0x7FFFFFFF,
} OrvEntityId;

#endif
