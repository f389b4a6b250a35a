/* The bus: message header, flags, message types and the client calls. */
#ifndef ORV_MSG_H
#define ORV_MSG_H

#include "orv_eid.h"
#include "orv_ret.h"
#include "orv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef UINT32 OrvMsgType;

/* Flag bits as they stand in the 16-bit flags word. */
#define ORV_MSG_FLAG_EVENT 0x8000
#define ORV_MSG_FLAG_REQUEST 0x4000
#define ORV_MSG_FLAG_RESPONSE 0x2000
#define ORV_MSG_FLAG_BOUNCE_IF_NOT_RUNNING 0x0800

typedef union {
  UINT16 all;
  struct {
    UINT16 reserved : 11;
    UINT16 bounceIfNotRunning : 1; /* 0x0800 */
    UINT16 unused : 1;
    UINT16 response : 1; /* 0x2000 */
    UINT16 request : 1;  /* 0x4000 */
    UINT16 event : 1;    /* 0x8000 */
  };
} OrvMsgFlags;

typedef struct orv_msg_header {
  OrvMsgType type;
  OrvEntityId src;
  OrvEntityId dst;
  OrvMsgFlags flags;
  UINT16 sequenceNumber;
  struct orv_msg_header *next; /* not sent; zero when sending */
  UINT32 wordData;
  UINT32 dataLength; /* payload bytes that follow the header in memory */
} OrvMsgHeader;

/* Payload of a message: the bytes right behind its header. */
#define ORV_MSG_DATA(h) ((void *)((OrvMsgHeader *)(h) + 1))

/* Largest payload the bus carries. */
#define ORV_MSG_MAX_DATA 65000

#define EMPTY_MSG_HEADER                            \
  {                                                 \
    0, EID_INVALID, EID_INVALID, {0}, 0, NULL, 0, 0 \
  }

/* Message types. */
#define ORV_MSG_SYSTEM_BOOT 0x10000250
#define ORV_MSG_WAN_LINK_UP 0x10000252
#define ORV_MSG_WAN_LINK_DOWN 0x10000253
#define ORV_MSG_WAN_CONNECTION_UP 0x10000254
#define ORV_MSG_WAN_CONNECTION_DOWN 0x10000255
#define ORV_MSG_ETH_LINK_UP 0x10000256
#define ORV_MSG_ETH_LINK_DOWN 0x10000257
#define ORV_MSG_DELAYED_MSG 0x1000025b
#define ORV_MSG_DHCPC_STATE_CHANGED 0x10000264
#define ORV_MSG_DHCPD_HOST_INFO 0x1000026a
#define ORV_MSG_SNTP_STATE_CHANGED 0x10000271
#define ORV_MSG_VASKD_RELOAD 0x10000276
#define ORV_MSG_VASKD_CTL 0x10000277
#define ORV_MSG_REGISTER_DELAYED_MSG 0x10000800
#define ORV_MSG_UNREGISTER_DELAYED_MSG 0x10000801
#define ORV_MSG_REGISTER_EVENT_INTEREST 0x10000802
#define ORV_MSG_UNREGISTER_EVENT_INTEREST 0x10000803
#define ORV_MSG_START_APP 0x10000809
#define ORV_MSG_STOP_APP 0x1000080a
#define ORV_MSG_IS_APP_RUNNING 0x1000080b
#define ORV_MSG_GET_APP_LIST 0x1000080c /* reply payload: one OrvAppInfo per running application */
#define ORV_MSG_TERMINATE 0x1000080D
#define ORV_MSG_REBOOT_SYSTEM 0x10000850
#define ORV_MSG_SET_LOG_LEVEL 0x10000860
#define ORV_MSG_SET_LOG_DESTINATION 0x10000861
#define ORV_MSG_EVENT_SNTP_SYNC 0x100008a3
#define ORV_MSG_OMCI_VASKD_MIB_RESET 0x10002252
#define ORV_MSG_WAN_MODE_CHANGED 0x20002701
#define ORV_MSG_AZO_WAN_CONNECT 0x20002800
#define ORV_MSG_AZO_WAN_DISCONNECT 0x20002801
#define ORV_MSG_AZO_WAN_TRAINING 0x20002802
#define ORV_MSG_WAN_CONNECTION_AUTH_FAIL 0x20002909
#define ORV_MSG_VITALSD_CONFIG_CHANGED 0x2000290d
#define ORV_MSG_WLAN_ASSOC 0x20002910
#define ORV_MSG_WLAN_DISASSOC 0x20002911
#define ORV_MSG_LSNET_HOST_INFO 0x20002912
#define ORV_MSG_MOVE_ETHPORT_TO_BRIDGE 0x20002914
#define ORV_MSG_DHCP6C_PPP_START 0x20002923

/* Payload of ORV_MSG_REGISTER_DELAYED_MSG; wordData is the id sent back in ORV_MSG_DELAYED_MSG. */
typedef struct {
  UINT32 delayMs;
} RegisterDelayedMsgBody;

/* Payload of the link up/down events. */
typedef struct {
  UBOOL8 isDSL;
  UBOOL8 dhcpcRequired;
  char layer2InterfaceName[16];
} linkUpDownMsgBody;

/* Payload of ORV_MSG_DHCPD_HOST_INFO (and of lanseer's own ORV_MSG_LSNET_HOST_INFO records):
 * 628 bytes, strings NUL-terminated within their fields, integers in host order. */
typedef struct {
  UBOOL8 deleteHost;
  UINT8 pad1[3];
  SINT32 leaseTimeRemaining;
  char ifName[32];
  char ipAddr[48];
  char macAddr[18];
  char addressSource[32];
  char interfaceType[32];
  char hostName[64];
  char oui[8];
  char serialNum[64];
  char productClass[64];
  char clientid[256];
  UINT8 pad2[2];
} DhcpdHostInfoMsgBody;

/* Payload of ORV_MSG_START_APP (wordData: the entity id to start). */
typedef struct {
  char args[256]; /* command-line arguments, space separated */
} OrvStartAppMsgBody;

/* One row of the reply to ORV_MSG_GET_APP_LIST. */
typedef struct {
  UINT32 eid;
  SINT32 pid;
  UINT32 connected; /* 1 when it is on the bus */
  char name[32];
} OrvAppInfo;

/* Flags of orvMsg_initWithFlags. */
#define EIF_MULTIPLE_INSTANCES 0x0001

/* Bus client calls. The handle is opaque. */
OrvRet orvMsg_init(OrvEntityId eid, void **msgHandle);
OrvRet orvMsg_initWithFlags(OrvEntityId eid, UINT32 flags, void **msgHandle);
void orvMsg_cleanup(void **msgHandle);
OrvRet orvMsg_getEventHandle(const void *msgHandle, int *eventHandle);
OrvEntityId orvMsg_getHandleEid(const void *msgHandle);
OrvRet orvMsg_send(void *msgHandle, const OrvMsgHeader *buf);
OrvRet orvMsg_sendReply(void *msgHandle, const OrvMsgHeader *msg, OrvRet retCode);
OrvRet orvMsg_sendReplyWithData(void *msgHandle, const OrvMsgHeader *msg, OrvRet retCode, const void *data,
                                UINT32 dataLength);
/* Sends a request and waits for its reply; returns the reply's wordData. Messages that arrive
 * meanwhile are kept, in order, for later receives. */
OrvRet orvMsg_sendAndGetReply(void *msgHandle, const OrvMsgHeader *buf);
OrvRet orvMsg_sendAndGetReplyWithTimeout(void *msgHandle, const OrvMsgHeader *buf, UINT32 timeoutMs);
/* As sendAndGetReply, also handing over the reply itself (the caller frees it). */
OrvRet orvMsg_sendAndGetReplyBuf(void *msgHandle, const OrvMsgHeader *buf, OrvMsgHeader **replyBuf);
OrvRet orvMsg_receive(void *msgHandle, OrvMsgHeader **buf);
OrvRet orvMsg_receiveWithTimeout(void *msgHandle, OrvMsgHeader **buf, UINT32 timeoutMs);
/* Whether pivd is gone, seen at once even while messages sent before still wait to be
 * received (those receives come first, and 9810 only after them). */
UBOOL8 orvMsg_isBusLost(const void *msgHandle);
/* A copy of a message, header and payload, allocated with orvMem_alloc. */
OrvMsgHeader *orvMsg_duplicate(const OrvMsgHeader *msg);
/* Frees every message of a received list. */
void orvMsg_freeList(OrvMsgHeader **list);

/* Socket paths of the framework, under the root. */
#define ORV_BUS_SOCKET "/var/orv/bus.sock"
#define ORV_MDM_SOCKET "/var/orv/mdm.sock"

#ifdef __cplusplus
}
#endif
#endif
