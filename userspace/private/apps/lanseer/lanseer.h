// lanseer: the LAN device list (keyed by MAC) and its mirror in the data model's host table.
// Two threads share the list: the main thread (bus, refresh) and the neighbour listener.
// deviceListMutex is always taken before the data-model lock.
#pragma once

#include "orv.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/time.h>

typedef enum {
  DEVICE_ENTRY_CREATED = 0,
  DEVICE_ENTRY_REFRESHED = 1,
  DEVICE_ENTRY_TEST_REACHABILITY = 2,
  DEVICE_ENTRY_REACHABILITY_CONFIRMED = 3,
  DEVICE_ENTRY_NOT_ACTIVE = 4,
} DeviceState;

typedef struct {
  char IP[16];
  char HostName[64];
  UINT32 hostNameResolvedTime;
  char addressSource[8];
  DeviceState state;
  UINT32 lastActiveTime;
} AzoIP4LanDevice;

typedef struct AzoIP6AddressList {
  char IP[48];
  char addressSource[16];
  DeviceState state;
  UINT32 lastActiveTime;
  struct AzoIP6AddressList *Next;
} AzoIP6AddressList_t;

typedef struct {
  char HostName[64];
  UINT32 hostNameResolvedTime;
  UINT32 NumberIP6Address;
  AzoIP6AddressList_t *ip6AddrList;
} AzoIP6LanDevice;

typedef struct AzoLanDeviceList {
  char MAC[18];
  char ifName[8];
  char interfaceType[128];
  DeviceState state;
  UINT32 lastActiveTime;
  AzoIP4LanDevice LanIP4Entry;
  AzoIP6LanDevice LanIP6Entry;
  int numberOfNetBiosRetries;
  struct AzoLanDeviceList *Next;
} AzoLanDeviceList_t;

#define LANSEER_BRIDGE "br0"
#define LANSEER_LOCK_TIMEOUT_MS 60000
#define LANSEER_REFRESH_SECS 60
#define LANSEER_PROBE_AGE_SECS 55
#define LANSEER_MAX_NETBIOS_RETRIES 4
#define LANSEER_HOST_INFO_LEN 628

static_assert(sizeof(DhcpdHostInfoMsgBody) == LANSEER_HOST_INFO_LEN, "host-info record layout");

// Process-wide state.
extern AzoLanDeviceList_t *gAzoLanDeviceListHead;
extern pthread_mutex_t deviceListMutex;
extern struct timeval gCurrTime;
extern void *msgHandle;
extern int logLevel;
extern pthread_t neighbourThreadId;

// Seams: the wall clock, the command runner, select, the interface-name look-up of a netlink
// message and the applying of a neighbour event. They hold the real ones (seams.cpp); tests and
// fuzz targets replace fields before the part that calls them runs.
typedef void (*LanseerClockFn)(struct timeval *tv);
typedef int (*LanseerRunFn)(const char *desc, const char *const argv[], const char *outPath);
typedef int (*LanseerSelectFn)(int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv);
typedef const char *(*LanseerIfNameFn)(unsigned index, char *buf);
typedef void (*LanseerApplyFn)(const char *ipAddr, const char *macAddr, UBOOL8 isDelete, int family);
struct LanseerSeams {
  LanseerClockFn clock;
  LanseerRunFn run;
  LanseerSelectFn select;
  LanseerIfNameFn ifName;
  LanseerApplyFn apply;
};
extern LanseerSeams gLanseerSeams;
// Sets gCurrTime from the clock.
void lanseer_updateCurrTime(void);
// Seconds of the clock now (not stored in gCurrTime).
UINT32 lanseer_nowSecs(void);
// Runs a program with an argument vector (never a shell); stdout to outPath (rooted) when given.
int lanseer_run(const char *desc, const char *const argv[], const char *outPath);
// Opens a well-known file under the root.
FILE *lanseer_fopen(const char *path, const char *mode);
const char *lanseer_stateName(DeviceState s);
// MAC texts come in either case from the DHCP server, the kernel and the Wi-Fi driver: the list
// and the host table keep them in lower case.
void lanseer_lowerCase(char *s);
// Whether the device has an IPv4 address ("0.0.0.0" when it has none).
bool lanseer_hasIp4(const AzoLanDeviceList_t *dev);
// A well-formed IPv4 or IPv6 address text (what may go on a command line).
bool lanseer_isIpv4(const char *ip);
bool lanseer_isIpv6(const char *ip);

// The refresh holds the device list, but lets it go while it waits for answers (the ARP
// scanner, neighbour advertisements) so that neighbour events wait milliseconds, not the whole
// refresh. Outside a refresh on this thread the pause does nothing.
extern thread_local bool t_lanseerRefreshHoldsList;
class LanseerListPause {
public:
  LanseerListPause() : paused_(t_lanseerRefreshHoldsList)
  {
    if (paused_)
      pthread_mutex_unlock(&deviceListMutex);
  }
  ~LanseerListPause()
  {
    if (paused_)
      pthread_mutex_lock(&deviceListMutex);
  }
  LanseerListPause(const LanseerListPause &) = delete;
  LanseerListPause &operator=(const LanseerListPause &) = delete;

private:
  bool paused_;
};

// lanseer (device list, main loop)
int azo_lanseerMain(int argc, char **argv);
void azo_lanseerLoadHostTable(void);
// Runs the main loop; iterations < 0: forever (tests run a few).
void azo_lanseerMainLoop(int fd, int iterations);
void azo_lanseerRefreshDevices(void);
void azo_lanseerProcessMessage(OrvMsgHeader *msg);
void azo_lanseerProcessDhcpMsg(OrvMsgHeader *msg);
// Ends every text field of a record from outside inside its field.
void lanseer_terminateHostInfo(DhcpdHostInfoMsgBody *b);
// The host-info record a message carries, made safe to read (texts ended, MAC in lower case);
// null when the message is not one record long.
DhcpdHostInfoMsgBody *lanseer_hostInfoRecord(OrvMsgHeader *msg);
AzoLanDeviceList_t *azo_LanseerGetAzoLanDevice(const char *mac, UBOOL8 refresh, UBOOL8 haveLock);
AzoLanDeviceList_t *azo_LanseerAddAzoLanDevice(const char *mac, UBOOL8 haveLock);
void azo_LanseerMapInterface(AzoLanDeviceList_t *dev, UBOOL8 haveLock);
void azo_LanseerRemoveDevices(const char *ifName, const char *mac);
void azo_LanseerDisplayDevices(AzoLanDeviceList_t *head);
int getAttachedDeviceInterface(const char *mac);
void mapBridgePortToIfName(int port, char *ifName);

// lan4devices
void azo_LanseerUpdateIP4Address(AzoLanDeviceList_t *dev, const char *ip, const char *hostName,
                                 const char *addressSource, OrvMsgHeader *msg, UBOOL8 isStartUp);
void azo_lanseerDeleteIP4Address(AzoLanDeviceList_t *dev);
void azo_LanseerTestIP4DevicesReachability(AzoLanDeviceList_t *head);
int azo_lanseerRunArpScan(void);
void azo_lanseerUpdateDevice(AzoLanDeviceList_t *dev, UBOOL8 isDelete);
UBOOL8 azo_lanseerResolveIp4HostName(const char *ip, char *hostName);

// lan6devices
AzoIP6AddressList_t *azo_LanseerGetIP6Address(AzoLanDeviceList_t *dev, const char *ip);
void azo_LanseerAddIP6Address(AzoLanDeviceList_t *dev, const char *ip, const char *hostName, const char *addressSource,
                              UBOOL8 updateMdm);
void azo_LanseerDeleteIP6Address(AzoLanDeviceList_t *dev, const char *ip);
void azo_LanseerRemoveIPv6AddressesOnIf(const char *ifName);
void azo_LanseerRemoveIPv6AddressesWithMac(const char *mac);
void azo_LanseerTestIP6DevicesReachability(AzoLanDeviceList_t *head);

// devicescan (neighbour solicitations)
OrvRet azo_LanseerScanNeighbors(const char *ifName, AzoLanDeviceList_t *head);
UBOOL8 azo_LanseerGetDeviceToSolicit(AzoLanDeviceList_t **dev, AzoIP6AddressList_t **node, UBOOL8 restart);
int azo_LanseerNDInit(const char *ifName, UINT32 *scopeId, UINT8 *mac);
int azo_LanseerPopulateAddressInfo(const char *ip, const char *ifName, struct sockaddr_in6 *sa);
void azo_LanseerSolicitNeigbor(int sock, const char *ifName, const UINT8 *mac, AzoIP6AddressList_t *node,
                               struct timeval *sendTime);
int azo_LanseerRecvNeighborResponse(int sock, UINT32 scopeId, int waitMs, AzoLanDeviceList_t *head);
ssize_t azo_LanseerRecvFromLinkLayer(int sock, UINT8 *buf, size_t len, struct sockaddr_in6 *from);
int azo_LanseerParseNeighborAdvert(const UINT8 *buf, size_t len, const struct sockaddr_in6 *from,
                                   AzoLanDeviceList_t *head);
void azo_LanseerMatchSender(const char *senderIp, const char *senderMac, AzoLanDeviceList_t *head);
long timeval_diff(const struct timeval *a, const struct timeval *b);
// The 32-byte solicitation for target, from the bridge MAC; dst gets the solicited-node group.
void lanseer_buildSolicitation(const struct in6_addr *target, const UINT8 *mac, UINT8 *pkt, struct in6_addr *dst);

// updatedevices (host table)
void azo_LanseerProcessLanHostInfoMsg(OrvMsgHeader *msg);
OrvRet azo_LanseerUpdateIpv6Device(const char *ifName, const char *mac, const char *ip, const char *hostName,
                                   const char *addressSource, UBOOL8 deleteHost);
OrvRet getHostEntryByMacAddr(const InstanceIdStack *parent, const char *mac, InstanceIdStack *iid,
                             LanHostEntryObject **entry);
OrvRet getHostEntryByMacAddrIpAddr(const InstanceIdStack *parent, const char *mac, const char *ip,
                                   InstanceIdStack *iid, LanHostEntryObject **entry);
OrvRet getManageableDeviceEntry(const char *oui, const char *serial, const char *productClass, InstanceIdStack *iid,
                                ManageableDeviceObject **obj);

// nlmsghandler (neighbour thread)
void *azo_LanseerNDHandler(void *arg);
void azo_LanseerThreadCleanupHandler(void *arg);
int azo_LanseerOpenNetlinkSocket(void);
int azo_LanseerListenNetLinkMsg(int sock);
// What the walk of one received datagram asks the loop to do.
enum NlWalkResult { NLWALK_AGAIN = 0, NLWALK_FAIL = -1, NLWALK_EXIT = 1 };
NlWalkResult lanseer_walkNetlinkDatagram(const UINT8 *buf, size_t len, bool truncated);
// The kernel's neighbour table read once (a dump), every entry handled as a notification.
// Returns 0 when the whole table was read.
int lanseer_readNeighbourTable(void);
enum NlDumpResult { NLDUMP_MORE = 0, NLDUMP_DONE = 1, NLDUMP_FAIL = -1 };
// One datagram of the dump's answer to request seq.
NlDumpResult lanseer_walkNeighbourDump(const UINT8 *buf, size_t len, UINT32 seq);
void azo_LanseerHandleNDMsg(const struct sockaddr_nl *who, const struct nlmsghdr *n);
void azo_LanseerParse_rtattr(const struct rtattr **tb, int max, const struct rtattr *rta, int len);
const char *azo_Lanseer_ll_addr_string(const UINT8 *addr, int alen, char *buf, int blen);
void azo_LanseerUpdateAzoLanDevices(const char *ipAddr, const char *macAddr, UBOOL8 isDelete, int family);
UBOOL8 isRouterMacAddress(const char *mac);

// Copies src into a fixed field: truncated to size-1 and terminated.
template <size_t N> inline void lanseer_copy(char (&dst)[N], const char *src)
{
  orvUtl_strncpy(dst, src ? src : "", (SINT32)N);
}
