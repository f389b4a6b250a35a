/* DAL and runtime helpers of the framework, and the gateway's platform calls. */
#ifndef ORV_DAL_H
#define ORV_DAL_H

#include "orv_mdm.h"
#include "orv_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* WAN mode (AzoWanModeObject): 1 DSL, 2 Ethernet WAN on eth0, 3 automatic. */
#define WAN_MODE_DSL 1
#define WAN_MODE_ETH 2
#define WAN_MODE_AUTO 3
/* Takes the lock itself; 0 when it cannot be read. */
int getWANmode(void);
/* The same, for a caller that holds the lock. */
int getWANmode_withoutOrvLock(void);

/* Both need the lock. The object handed back is the caller's to free. */
OrvRet dalLan_getLanDevByBridgeIfName(const char *ifName, InstanceIdStack *iidStack, LanDevObject **lanDevObj);
UBOOL8 dalEth_getEthIntfByIfName(const char *ifName, InstanceIdStack *iidStack, WanEthIntfObject **ethIntfCfg);
/* Removes the WAN connections on an interface (and nothing else). */
OrvRet dalWan_deleteInterfaceNWV(const char *ifName);

/* Parameters of the link and service calls. */
/* ntwkPrtcl: the service a link carries. */
#define NTWK_PRTCL_PPPOE 0
#define NTWK_PRTCL_PPPOA 1
#define NTWK_PRTCL_IPOE 2
typedef struct {
  SINT32 portId;
  SINT32 atmVpi;
  SINT32 atmVci;
  SINT32 encapMode;         /* 0 LLC, 1 VC-MUX */
  char linkType[BUFLEN_16]; /* "PPPoA", "EoA", "IPoA" */
  UBOOL8 enblQos;
  char schedulerAlgorithm[BUFLEN_16];
  SINT32 queueWeight;
  SINT32 grpPrecedence;
  char serviceName[BUFLEN_64];
  char wanL2IfName[BUFLEN_32]; /* "atm0/0.0.38": port/vpi.vci of the link */
  SINT32 ntwkPrtcl;
  char pppUserName[BUFLEN_256];
  char pppPassword[40];
  SINT32 pppAuthMethod;
  UBOOL8 enblNat;
  UBOOL8 enblFirewall;
  UBOOL8 enblIpv6;
  UBOOL8 enblDhcpClnt;
  char wanIpAddress[IPV4_STR_LEN];
  char dnsPrimary[IPV4_STR_LEN];
  char dnsSecondary[IPV4_STR_LEN];
  char wanIfName[IFNAMESIZ_ORV];
  UBOOL8 enblOnDemand;
  SINT32 pppTimeOut;
  UBOOL8 enblService;
} WEB_NTWK_VAR;

/* DSL links and their services, as WAN objects; each needs the lock. A link (portId, atmVpi,
 * atmVci) is a WAN connection device under the DSL WAN device with its link record; a service
 * is a PPP or IP connection below it, found through wanL2IfName. Adding what exists fails. */
OrvRet dalDsl_addAtmInterface_igd(const WEB_NTWK_VAR *webVar);
OrvRet dalDsl_deleteAtmInterface_igd(const WEB_NTWK_VAR *webVar);
OrvRet dalWan_addService_igd(const WEB_NTWK_VAR *webVar);
/* Removes the service named by wanIfName on the link of wanL2IfName. */
OrvRet dalWan_deleteInterface(const WEB_NTWK_VAR *webVar);

/* DHCPv6 client: started by pivd; returns its pid, 0 on failure. */
UINT32 rutWan_restartDhcp6c(const char *ifName, UBOOL8 dhcp6cForAddress, UBOOL8 dhcp6cForPrefixDelegation,
                            UBOOL8 isDynamicTunnel);
/* Layer-2 interface name under a WAN connection object (needs the lock). */
OrvRet rutWl2_getL2IfName(MdmObjectId oid, const InstanceIdStack *iidStack, char *l2IfName);
UBOOL8 rutTunnel_containDynamicTunnel(const char *ifName, UBOOL8 isIPv4);
/* 1 when the MAC is a station of the Wi-Fi interface. */
int rut_whetherWirelessDevice(const char *macAddr);
/* Runs a shell command line (the description names the caller for the log). */
int rut_doSystemAction(const char *from, const char *cmd);

/* Set-top box registry (AzoZintuDeviceObject). Each takes the lock unless the caller holds it.
 * It holds at most ORV_DAL_ZINTU_MAX_BOXES boxes: a new one beyond is refused with
 * ORVRET_RESOURCE_EXCEEDED. */
#define ORV_DAL_ZINTU_MAX_BOXES 64
OrvRet orvDal_updateAzoZintu(const char *ipAddr, const char *source, int add, const char *macAddr, int isZintuModel);
int orvDal_queryAzoZintu(const char *macAddr, const char *ipAddr);
int orvDal_isAzoZintu(const char *macAddr);
/* 0 (ORVRET_SUCCESS) while some box is registered, ORVRET_OBJECT_NOT_FOUND when none is. */
int orvDal_zintuDevicesConnected(void);
/* Refreshes the boxes' traffic figures; non-zero when some box is connected. */
int orvDal_updateZintuStats(void);
typedef int (*FcCtlCreateFlwStatsQueryFn)(void *query);
typedef int (*FcCtlGetFlwStatsQueryFn)(void *query);
typedef int (*FcCtlDeleteFlwStatsQueryFn)(int queryIndex);
void orvDal_initialiseFlowStatsFunctions(FcCtlCreateFlwStatsQueryFn create, FcCtlGetFlwStatsQueryFn get,
                                         FcCtlDeleteFlwStatsQueryFn del);

/* Browser redirection (AzoHijackObject): kind 1 WAN not usable, 2 firmware upgrade, 8 first connection. */
#define AZO_HIJACK_WAN_DOWN 1
#define AZO_HIJACK_UPGRADE 2
#define AZO_HIJACK_FIRST_CONNECTION 8
/* Applies the redirection kinds as NAT rules for the LAN's web requests, where the gateway's
 * page server has said where it listens ("/var/orv/hijack.conf"); elsewhere (no page server,
 * as in most tests) only the record is kept. Called by azo_rutIpt_enableDisableHijack, and by
 * the page server at its start. */
OrvRet orvHijack_applyRules(UBOOL8 wanDown, UBOOL8 upgrade, UBOOL8 firstConnection);
/* Where the page server takes the redirected requests. */
#define ORV_HIJACK_CONF "/var/orv/hijack.conf"
OrvRet azo_rutIpt_enableDisableHijack(UBOOL8 enable, UINT32 kind);

/* Prefix validity time (AzoPrefixValidityObject), seconds; 0 means none. */
OrvRet azo_getPrefixValidity(UINT32 *validityTime);
OrvRet azo_updatePrefixValidity(UINT32 validityTime);

/* Router model: 1 standard, 2 the regional variant. */
int azo_getRouterModel(void);

/* Front-panel LEDs. */
void azoLed_setFirmwareUpgradeStart(void);
void azoLed_setFirmwareUpgradeFail(void);
void azoLed_restoreLEDState(void);
void azoLed_updateWanLed(OrvMsgType msgType, const char *ifName);

/* Firmware images. */
UINT32 orvImg_validateImage(const char *imageBuf, UINT32 imageLen, void *msgHandle);
UBOOL8 orvImg_isPartialAzoImage(const char *imageBuf, UINT32 imageLen);
OrvRet orvImg_writeValidatedImage(char *imageBuf, UINT32 imageLen, UINT32 format, void *msgHandle);

#ifdef __cplusplus
}
#endif
#endif
