// lanseer start-up, main loop, refresh, message dispatch, and the device list with its
// interface mapping, removal and listing.
#include "lanseer.h"
#include "orv_daemon.h"
#include "orv_owners.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

// Keeps a linked list of LAN devices in step with bus messages, the host table read at start and a
// periodic reachability test. Start-up joins the bus, fills the list, starts the neighbour thread
// and stays in the main loop, which handles at most one message per pass and refreshes once a
// minute or more has gone by. Handlers look a device up by MAC, add it when missing, and pass
// address changes to the IPv4 and IPv6 functions. A new or revived device gets its interface name
// from brctl output, or failing that from the Wi-Fi association table. Once both threads run, the
// list and gCurrTime belong under deviceListMutex; look-up, add and remove do not take it
// themselves, so their callers must hold it.
AzoLanDeviceList_t *gAzoLanDeviceListHead = nullptr;
pthread_mutex_t deviceListMutex = PTHREAD_MUTEX_INITIALIZER;
// The last stored time, not a running clock: it moves only when lanseer_updateCurrTime is called,
// and new devices take their lastActiveTime from it.
struct timeval gCurrTime;
void *msgHandle = nullptr;
int logLevel = LOG_LEVEL_ERR;
pthread_t neighbourThreadId;

// The neighbour thread's stack: its deepest path is one event with a few framework calls.
static constexpr size_t kNeighbourStackSize = 128 * 1024;

void lanseer_updateCurrTime(void) { gLanseerSeams.clock(&gCurrTime); }

UINT32 lanseer_nowSecs(void)
{
  struct timeval tv;
  gLanseerSeams.clock(&tv);
  return (UINT32)tv.tv_sec;
}

int lanseer_run(const char *desc, const char *const argv[], const char *outPath)
{
  return gLanseerSeams.run(desc, argv, outPath);
}

// Null means either that the rooted path could not be built or that fopen failed, so callers need
// a single check.
FILE *lanseer_fopen(const char *path, const char *mode)
{
  char buf[ORV_PATH_MAX];
  if (orvRoot_path(path, buf, sizeof(buf)) == nullptr)
    return nullptr;
  return fopen(buf, mode);
}

const char *lanseer_stateName(DeviceState s)
{
  switch (s) {
  case DEVICE_ENTRY_CREATED: return "DEVICE_ENTRY_CREATED";
  case DEVICE_ENTRY_REFRESHED: return "DEVICE_ENTRY_REFRESHED";
  case DEVICE_ENTRY_TEST_REACHABILITY: return "DEVICE_ENTRY_TEST_REACHABILITY";
  case DEVICE_ENTRY_REACHABILITY_CONFIRMED: return "DEVICE_ENTRY_REACHABILITY_CONFIRMED";
  case DEVICE_ENTRY_NOT_ACTIVE: return "DEVICE_ENTRY_NOT_ACTIVE";
  }
  return "UNKNOWN";
}

bool lanseer_hasIp4(const AzoLanDeviceList_t *dev) { return strcmp(dev->LanIP4Entry.IP, "0.0.0.0") != 0; }

// Works in place and stops at the terminator, so s must be a writable, terminated text. The cast
// matters because tolower is undefined for negative values, which a plain char above 127 can be.
void lanseer_lowerCase(char *s)
{
  for (; *s; s++)
    *s = (char)tolower((unsigned char)*s);
}

bool lanseer_isIpv4(const char *ip)
{
  struct in_addr a;
  return ip && inet_pton(AF_INET, ip, &a) == 1;
}

bool lanseer_isIpv6(const char *ip)
{
  struct in6_addr a;
  return ip && inet_pton(AF_INET6, ip, &a) == 1;
}

// The events this daemon follows, in the order they are registered.
static const OrvInterest kInterests[] = {{ORV_MSG_ETH_LINK_DOWN, "START Lanseer"},
                                         {ORV_MSG_WLAN_ASSOC, "START Lanseer"},
                                         {ORV_MSG_WLAN_DISASSOC, "START Lanseer"},
                                         {ORV_MSG_DHCPD_HOST_INFO, "START Lanseer"}};

// The count comes from the table, so a new row is registered without touching this call. It also
// needs a case in azo_lanseerProcessMessage, whose default drops unknown types silently.
static void registerInterests(void)
{
  orvMsg_registerInterests(msgHandle, kInterests, sizeof(kInterests) / sizeof(kInterests[0]), TRUE);
}

static const OrvStartTexts kStartTexts = {
    {"Lanseer orvMsg_init FAILED!\n", FALSE, 1},
    {"Lanseer message handle failed!\n", FALSE, 1},
    "",
};

int azo_lanseerMain(int argc, char **argv)
{
  SINT32 shmId = -1;
  // The options are read first because joining the data model is handed the shmId they can set.
  orvDaemon_readOptions(argc, argv, &shmId);
  int fd = -1;
  orvDaemon_joinBus(EID_LANSEER, &msgHandle, &fd, &kStartTexts);
  orvDaemon_joinDataModel(EID_LANSEER, &msgHandle, &shmId, &kStartTexts);
  // The level is held twice, in the logging library and in logLevel; both are set together here
  // and again when a message changes the level.
  orvLog_setLevel(LOG_LEVEL_ERR);
  logLevel = LOG_LEVEL_ERR;
  registerInterests();
  printf("STATRTING Lanseer \n");
  fflush(stdout);
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  // The time must be stored before the host table is loaded: devices added there copy it, and
  // would otherwise start with a lastActiveTime of 0.
  lanseer_updateCurrTime();
  // The list is filled before the second thread exists, so neighbour events find the known devices
  // already in place instead of adding them anew.
  azo_lanseerLoadHostTable();

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kNeighbourStackSize);
  int err = pthread_create(&neighbourThreadId, &attr, azo_LanseerNDHandler, nullptr);
  pthread_attr_destroy(&attr);
  // pthread_create returns the error number itself and does not report through errno.
  if (err != 0) {
    orvLog_error(" Stream thread cannot be created");
    exit(1);
  }
  orvLog_debug(" new thraed createde for listening neighbour messages ");
  azo_lanseerMainLoop(fd, -1);
  return 0;
}

void azo_lanseerLoadHostTable(void)
{
  OrvLockGuard lock(LANSEER_LOCK_TIMEOUT_MS);
  if (!lock) {
    orvLog_error("failed to get lock, ret=%d", lock.ret());
    return;
  }
  pthread_mutex_lock(&deviceListMutex);
  InstanceIdStack parent = EMPTY_INSTANCE_ID_STACK;
  OrvInstanceWalk<LanHostEntryObject> walk(parent, OGF_NO_VALUE_UPDATE);
  for (auto &host : walk) {
    orvLog_debug("MDMOID_LAN_HOST_ENTRY  MAC - %s, hostname - %s, IP - %s", host->MACAddress, host->hostName,
                 host->IPAddress);
    // A MAC can have several rows, one for each address. With an IPv4 row and an IPv6 row for the
    // same MAC, the first row adds the device and the second finds it here, so both addresses land
    // on one entry.
    AzoLanDeviceList_t *dev = azo_LanseerGetAzoLanDevice(host->MACAddress, FALSE, TRUE);
    if (dev == nullptr)
      dev = azo_LanseerAddAzoLanDevice(host->MACAddress, TRUE);
    if (dev == nullptr) {
      orvLog_error("can not get AzoLanDevice ");
      continue;
    }
    // The address text alone picks the family; a row with neither form still leaves its device in
    // the list, without an address from that row. The last arguments mark the data as coming from
    // the table at start-up: isStartUp is TRUE for IPv4, updateMdm is FALSE for IPv6.
    if (lanseer_isIpv4(host->IPAddress))
      azo_LanseerUpdateIP4Address(dev, host->IPAddress, host->hostName, host->addressSource, nullptr, TRUE);
    else if (lanseer_isIpv6(host->IPAddress))
      azo_LanseerAddIP6Address(dev, host->IPAddress, host->hostName, host->addressSource, FALSE);
    else
      orvLog_debug("invalid Family");
  }
  pthread_mutex_unlock(&deviceListMutex);
}

void azo_lanseerMainLoop(int fd, int iterations)
{
  struct timeval wait = {LANSEER_REFRESH_SECS, 0};
  struct timeval last;
  // Counting starts now, so the first refresh comes no sooner than LANSEER_REFRESH_SECS after the
  // loop is entered.
  gLanseerSeams.clock(&last);
  for (int i = 0; iterations < 0 || i < iterations; i++) {
    // select overwrites the set with the ready descriptors, so it is built again on each pass.
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    int n = gLanseerSeams.select(fd + 1, &rd, nullptr, nullptr, &wait);
    // The neighbour thread reads and sets the time under the list's mutex.
    pthread_mutex_lock(&deviceListMutex);
    lanseer_updateCurrTime();
    pthread_mutex_unlock(&deviceListMutex);
    if (n > 0 && FD_ISSET(fd, &rd)) {
      OrvMsgOwner msg;
      OrvRet r = orvMsg_receive(msgHandle, msg.out());
      // Without the bus the daemon has no work: exit ends the whole process, the neighbour thread
      // included. Other receive errors only skip the pass.
      if (r == ORVRET_DISCONNECTED) {
        orvLog_error("detected exit of pivd, ovk will also exit");
        exit(1);
      }
      if (r != ORVRET_SUCCESS || !msg)
        continue;
      orvLog_debug("Message received: type:%X length%d", msg->type, msg->dataLength);
      azo_lanseerProcessMessage(msg.get());
    }
    struct timeval now;
    gLanseerSeams.clock(&now);
    // Whole seconds are compared. With last at 1000, a pass at 1059 does not refresh and one at
    // 1060 does.
    long since = (long)now.tv_sec - (long)last.tv_sec;
    if (since < LANSEER_REFRESH_SECS) {
      // A clock that went back counts as "just refreshed" rather than a huge wait.
      long left = since < 0 ? LANSEER_REFRESH_SECS : since;
      wait.tv_sec = left == 0 ? 1 : left;
      wait.tv_usec = 0;
    } else {
      azo_lanseerRefreshDevices();
      // The time taken before the refresh is kept, so the refresh's own duration counts towards
      // the next interval: one that starts at 1060 and runs 5 seconds makes the next due at 1120,
      // not 1125.
      last = now;
    }
  }
}

thread_local bool t_lanseerRefreshHoldsList = false;

void azo_lanseerRefreshDevices(void)
{
  pthread_mutex_lock(&deviceListMutex);
  // Set only after the mutex is taken and cleared before it is released. LanseerListPause unlocks
  // the mutex whenever this flag is true, so a wider span would make it unlock a mutex this thread
  // does not hold.
  t_lanseerRefreshHoldsList = true;
  UINT32 start = lanseer_nowSecs();
  orvLog_notice("Starting lsnet Processing, time=%ld", (long)start);
  azo_LanseerTestIP4DevicesReachability(gAzoLanDeviceListHead);
  // The head is read again instead of being kept from the IPv4 pass: a pause can let the neighbour
  // thread put new devices in front, and this pass then sees them.
  azo_LanseerTestIP6DevicesReachability(gAzoLanDeviceListHead);
  UINT32 end = lanseer_nowSecs();
  azo_LanseerDisplayDevices(gAzoLanDeviceListHead);
  // The subtraction is unsigned, and the cast turns a clock that stepped back into a small
  // negative number: start 100 and end 98 print -2.
  orvLog_notice("lsnet took %d seconds to refresh connected devices", (int)(end - start));
  t_lanseerRefreshHoldsList = false;
  pthread_mutex_unlock(&deviceListMutex);
}

static void reply(OrvMsgHeader *msg)
{
  OrvRet r = orvMsg_sendReply(msgHandle, msg, ORVRET_SUCCESS);
  if (r != ORVRET_SUCCESS)
    orvLog_error("send response for msg 0x%x failed, ret=%d", msg->type, r);
}

// A NUL-terminated copy of a text payload of any length.
static void payloadText(const OrvMsgHeader *msg, char *buf, size_t size)
{
  // One byte is kept for the terminator: a 64-byte buffer takes at most 63 bytes of text. An empty
  // payload gives "", which matches no device, since a device is never added with an empty MAC.
  size_t n = msg->dataLength < size - 1 ? msg->dataLength : size - 1;
  memcpy(buf, ORV_MSG_DATA(msg), n);
  buf[n] = '\0';
}

// Runs on the main thread. The two log settings are answered with a reply, the device events are
// not. Each case that touches the list takes the mutex itself, so it must not be held on entry.
void azo_lanseerProcessMessage(OrvMsgHeader *msg)
{
  switch (msg->type) {
  case ORV_MSG_SET_LOG_LEVEL:
    logLevel = (int)msg->wordData;
    orvLog_setLevel((OrvLogLevel)msg->wordData);
    pthread_mutex_lock(&deviceListMutex);
    azo_LanseerDisplayDevices(gAzoLanDeviceListHead);
    pthread_mutex_unlock(&deviceListMutex);
    reply(msg);
    break;
  case ORV_MSG_SET_LOG_DESTINATION:
    orvLog_debug("got set log destination to %d", msg->wordData);
    orvLog_setDestination((OrvLogDestination)msg->wordData);
    reply(msg);
    break;
  case ORV_MSG_ETH_LINK_DOWN: {
    if (msg->dataLength == 0)
      break;
    // The name is read from whatever part of the body arrived.
    linkUpDownMsgBody body = {};
    memcpy(&body, ORV_MSG_DATA(msg), msg->dataLength < sizeof(body) ? msg->dataLength : sizeof(body));
    char ifName[16];
    // Only the fourth character of the name counts, taken as a digit: "eth1" gives '1' - '0' = 1
    // and so "eth1", and "eth0.2" gives "eth0".
    snprintf(ifName, sizeof(ifName), "eth%d", body.layer2InterfaceName[3] - '0');
    orvLog_notice("Received ORV_MSG_ETH_LINK_DOWN for interface %s", ifName);
    pthread_mutex_lock(&deviceListMutex);
    azo_LanseerRemoveDevices(ifName, nullptr);
    pthread_mutex_unlock(&deviceListMutex);
    break;
  }
  case ORV_MSG_WLAN_DISASSOC: {
    char mac[64];
    payloadText(msg, mac, sizeof(mac));
    orvLog_notice("ORV_MSG_WLAN_DISASSOC  Message received for MAC=%s", mac);
    pthread_mutex_lock(&deviceListMutex);
    azo_LanseerRemoveDevices(nullptr, mac);
    pthread_mutex_unlock(&deviceListMutex);
    break;
  }
  case ORV_MSG_DHCPD_HOST_INFO:
    pthread_mutex_lock(&deviceListMutex);
    azo_lanseerProcessDhcpMsg(msg);
    pthread_mutex_unlock(&deviceListMutex);
    break;
  default: break;
  }
}

// Every text field of a record from outside ends inside its field.
void lanseer_terminateHostInfo(DhcpdHostInfoMsgBody *b)
{
  b->ifName[sizeof(b->ifName) - 1] = '\0';
  b->ipAddr[sizeof(b->ipAddr) - 1] = '\0';
  b->macAddr[sizeof(b->macAddr) - 1] = '\0';
  b->addressSource[sizeof(b->addressSource) - 1] = '\0';
  b->interfaceType[sizeof(b->interfaceType) - 1] = '\0';
  b->hostName[sizeof(b->hostName) - 1] = '\0';
  b->oui[sizeof(b->oui) - 1] = '\0';
  b->serialNum[sizeof(b->serialNum) - 1] = '\0';
  b->productClass[sizeof(b->productClass) - 1] = '\0';
  b->clientid[sizeof(b->clientid) - 1] = '\0';
}

DhcpdHostInfoMsgBody *lanseer_hostInfoRecord(OrvMsgHeader *msg)
{
  // The length must match exactly, since the payload is then used in place as a record. Ending the
  // texts and lowering the MAC therefore change the message itself, and the returned pointer lives
  // only as long as the message.
  if (msg->dataLength != LANSEER_HOST_INFO_LEN)
    return nullptr;
  DhcpdHostInfoMsgBody *b = (DhcpdHostInfoMsgBody *)ORV_MSG_DATA(msg);
  lanseer_terminateHostInfo(b);
  lanseer_lowerCase(b->macAddr);
  return b;
}

// The caller must hold deviceListMutex. A delete request for an unknown MAC does nothing; any
// other request adds the device when it is missing and then updates its IPv4 address.
void azo_lanseerProcessDhcpMsg(OrvMsgHeader *msg)
{
  DhcpdHostInfoMsgBody *b = lanseer_hostInfoRecord(msg);
  if (b == nullptr) {
    orvLog_error("bad data length, got %d expected %d, drop msg", msg->dataLength, LANSEER_HOST_INFO_LEN);
    return;
  }
  orvLog_notice("Entered: delete=%d ifName=%s ipAddr=%s macAddr=%s hostName=%s", b->deleteHost, b->ifName, b->ipAddr,
                b->macAddr, b->hostName);
  AzoLanDeviceList_t *dev = azo_LanseerGetAzoLanDevice(b->macAddr, TRUE, FALSE);
  if (b->deleteHost) {
    if (dev) {
      orvLog_debug("remove Device request from DHCP Server for MAC-%s", b->macAddr);
      azo_lanseerDeleteIP4Address(dev);
    }
    return;
  }
  orvLog_debug("add/update Device request from DHCP Server for MAC - %s", b->macAddr);
  if (dev == nullptr)
    dev = azo_LanseerAddAzoLanDevice(b->macAddr, FALSE);
  if (dev == nullptr) {
    orvLog_error("can not get AzoLanDevice ");
    return;
  }
  azo_LanseerUpdateIP4Address(dev, b->ipAddr, b->hostName, b->addressSource, msg, FALSE);
}

// The match ignores case, and a null MAC finds nothing. With refresh set, an entry in
// DEVICE_ENTRY_NOT_ACTIVE is mapped to an interface again, as it may have come back on another
// port, and becomes DEVICE_ENTRY_REFRESHED; entries in other states are returned unchanged. The
// result points into the shared list, so use it only under the mutex.
AzoLanDeviceList_t *azo_LanseerGetAzoLanDevice(const char *mac, UBOOL8 refresh, UBOOL8 haveLock)
{
  orvLog_debug("MAC-%s", mac ? mac : "");
  if (mac != nullptr) {
    for (AzoLanDeviceList_t *d = gAzoLanDeviceListHead; d; d = d->Next) {
      if (strcasecmp(d->MAC, mac) != 0)
        continue;
      if (refresh && d->state == DEVICE_ENTRY_NOT_ACTIVE) {
        azo_LanseerMapInterface(d, haveLock);
        d->state = DEVICE_ENTRY_REFRESHED;
      }
      orvLog_debug("Found LanDevice for MAC - %s returning device entry\n", mac);
      return d;
    }
  }
  orvLog_debug("mac address is NULL not returning any entry");
  return nullptr;
}

AzoLanDeviceList_t *azo_LanseerAddAzoLanDevice(const char *mac, UBOOL8 haveLock)
{
  // An empty MAC (a neighbour entry without a link-layer address) names no device either.
  if (mac == nullptr || *mac == '\0' || strncasecmp(mac, "00:00:00:00:00:00", 17) == 0) {
    orvLog_error("Invalid MAC address, do not add new Device ");
    return nullptr;
  }
  orvLog_debug("MAC=%s", mac);
  // Zeroed memory gives the fields not set below their start values: no IPv6 addresses, empty
  // address sources and a retry count of 0.
  AzoLanDeviceList_t *d = (AzoLanDeviceList_t *)orvMem_alloc(sizeof(AzoLanDeviceList_t), ALLOC_ZEROIZE);
  if (d == nullptr) {
    orvLog_error("orvMem_alloc failed!");
    return nullptr;
  }
  lanseer_copy(d->MAC, mac);
  lanseer_lowerCase(d->MAC);
  // "NONE" is a placeholder that survives when a bridge port is found but no name can be read for
  // it; "NULL" is written when neither the bridge nor the Wi-Fi table knows the device.
  lanseer_copy(d->ifName, "NONE");
  d->LanIP6Entry.ip6AddrList = nullptr;
  lanseer_copy(d->LanIP6Entry.HostName, "UNKNOWN");
  d->state = DEVICE_ENTRY_CREATED;
  d->LanIP4Entry.state = DEVICE_ENTRY_CREATED;
  lanseer_copy(d->LanIP4Entry.HostName, "UNKNOWN");
  lanseer_copy(d->LanIP4Entry.IP, "0.0.0.0");
  d->lastActiveTime = (UINT32)gCurrTime.tv_sec;
  azo_LanseerMapInterface(d, haveLock);
  // The entry is linked in front only once it is filled. There is no check for a duplicate MAC
  // here, so callers look the device up first.
  d->Next = gAzoLanDeviceListHead;
  gAzoLanDeviceListHead = d;
  orvLog_notice("New Attached Device Entry  Added for MAC=%s,", mac);
  return d;
}

// Splits s in place on any of the separators (runs count as one); returns the token count.
static int splitFields(char *s, const char *seps, char **tok, int max)
{
  // The tokens point into s, which must outlive them and is cut up by the split; fields beyond max
  // are dropped.
  int n = 0;
  char *save = nullptr;
  for (char *t = strtok_r(s, seps, &save); t && n < max; t = strtok_r(nullptr, seps, &save))
    tok[n++] = t;
  return n;
}

// Returns the bridge port that has learned the MAC, or 0 when it is not listed or the output
// cannot be opened. The runner and lanseer_fopen both place the path under the root, so they mean
// the same file.
int getAttachedDeviceInterface(const char *mac)
{
  const char *argv[] = {"brctl", "showmacs", LANSEER_BRIDGE, nullptr};
  lanseer_run("getAttachedDeviceInterface", argv, "/tmp/showmacs.txt");
  FILE *f = lanseer_fopen("/tmp/showmacs.txt", "r");
  if (f == nullptr) {
    printf("file open error  file = /tmp/showmacs.txt \n");
    return 0;
  }
  int port = 0;
  char line[256];
  while (fgets(line, sizeof(line), f)) {
    char *tok[4];
    int n = splitFields(line, "\t", tok, 4);
    if (n < 2)
      continue;
    // The first column is the port number and the second the MAC. The heading line needs no
    // special case, as its second column never equals a MAC.
    char *mtok = tok[1];
    if (strcasecmp(mtok, mac) == 0) {
      port = atoi(tok[0]);
      orvLog_debug("MAC Address found MAC=%s, portNo=%d", mac, port);
      break;
    }
  }
  fclose(f);
  return port;
}

// Takes the interface name from the line at position port + 1 of the bridge listing. ifName needs
// room for 8 bytes and is left untouched when no name is found, so the caller's earlier value
// stays.
void mapBridgePortToIfName(int port, char *ifName)
{
  const char *argv[] = {"brctl", "show", nullptr};
  lanseer_run("mapBridgePortToIfName", argv, "/tmp/showbridge.txt");
  FILE *f = lanseer_fopen("/tmp/showbridge.txt", "r");
  if (f == nullptr) {
    printf("file open error  file = /tmp/showbridge.txt \n");
    return;
  }
  char line[256];
  int lineNo = 0;
  while (fgets(line, sizeof(line), f)) {
    lineNo++;
    if (lineNo <= port)
      continue;
    char *tok[8];
    int n = splitFields(line, "\t", tok, 8);
    const char *name = nullptr;
    // The bridge's own line carries bridge name, id and STP flag before its first interface, so
    // the name is the fourth field. Further interfaces stand alone behind tabs, which the split
    // swallows, so there it is the first.
    if (lineNo == 2)
      name = n >= 4 ? tok[3] : nullptr;
    else
      name = n >= 1 ? tok[0] : nullptr;
    if (name == nullptr)
      continue;
    // The line end is cut off the name, not its last character.
    char clean[16];
    orvUtl_strncpy(clean, name, sizeof(clean));
    clean[strcspn(clean, " \r\n")] = '\0';
    if (clean[0] == '\0')
      continue;
    orvUtl_strncpy(ifName, clean, 8);
    orvLog_debug("Interface found Interface=%s, portNo=%d", ifName, port);
    break;
  }
  fclose(f);
  orvLog_debug("Resovled Host interface to ifName=%s", ifName);
}

static bool inWlanTable(const char *mac, UBOOL8 haveLock)
{
  // This can run while the data-model lock is already held: azo_lanseerLoadHostTable keeps it
  // while adding devices, and adding leads here. The ReuseHeld form is for that case. A lock
  // failure counts as "not in the table".
  OrvLockGuard lock(OrvLockGuard::ReuseHeld{}, LANSEER_LOCK_TIMEOUT_MS);
  (void)haveLock;
  if (!lock) {
    orvLog_error("failed to get lock, ret=%d, drop message", lock.ret());
    return false;
  }
  OrvObject<LanWlanAssociatedDeviceEntryObject> sta;
  InstanceIdStack s = EMPTY_INSTANCE_ID_STACK;
  const OrvFieldMatch byMac[] = {{"associatedDeviceMACAddress", mac ? mac : "", OFM_NOCASE}};
  if (orvObj_getNextMatch(sta.oid, nullptr, &s, byMac, 1, OGF_NORMAL_UPDATE, sta.out()) == ORVRET_SUCCESS) {
    orvLog_debug(" found MAC - %s in  assoc list ", mac);
    return true;
  }
  return false;
}

// The bridge is asked first, and a port other than 0 settles the matter even if no name is then
// found for it; the Wi-Fi table is searched only when the bridge does not list the MAC. Each call
// runs brctl once or twice while the caller holds the list.
void azo_LanseerMapInterface(AzoLanDeviceList_t *dev, UBOOL8 haveLock)
{
  int port = getAttachedDeviceInterface(dev->MAC);
  if (port != 0) {
    mapBridgePortToIfName(port, dev->ifName);
    return;
  }
  if (inWlanTable(dev->MAC, haveLock)) {
    orvLog_debug("Device is connected via wl0 interface");
    lanseer_copy(dev->ifName, "wl0");
    return;
  }
  orvLog_debug("Device interface cannot be identified");
  lanseer_copy(dev->ifName, "NULL");
}

// ifName takes precedence: mac is looked at only when ifName is null, and with both null nothing
// happens. Interface names must match exactly, MACs in either case. What goes is the addresses;
// this loop does not unlink the device entries.
void azo_LanseerRemoveDevices(const char *ifName, const char *mac)
{
  orvLog_debug("removing Devices");
  for (AzoLanDeviceList_t *d = gAzoLanDeviceListHead; d; d = d->Next) {
    if (ifName) {
      orvLog_debug("removing Devics on interface - %s", ifName);
      if (strcmp(d->ifName, ifName) == 0) {
        azo_lanseerDeleteIP4Address(d);
        azo_LanseerRemoveIPv6AddressesOnIf(ifName);
      }
    } else if (mac) {
      orvLog_debug("removing Devics on MAC - %s", mac);
      if (strcasecmp(d->MAC, mac) == 0) {
        azo_lanseerDeleteIP4Address(d);
        azo_LanseerRemoveIPv6AddressesWithMac(mac);
      }
    }
  }
}

void azo_LanseerDisplayDevices(AzoLanDeviceList_t *head)
{
  orvLog_notice("===============================Displaying LAN Devices "
                "===============================================");
  for (AzoLanDeviceList_t *d = head; d; d = d->Next) {
    orvLog_notice("%s - %s - %s", d->MAC, lanseer_stateName(d->state), d->ifName);
    orvLog_notice("\tIPV4 - %s - %s - %s - %s", d->LanIP4Entry.HostName, d->LanIP4Entry.IP,
                  lanseer_stateName(d->LanIP4Entry.state), d->LanIP4Entry.addressSource);
    if (d->LanIP6Entry.NumberIP6Address != 0) {
      for (AzoIP6AddressList_t *n = d->LanIP6Entry.ip6AddrList; n; n = n->Next)
        orvLog_notice("\tIPV6 - %s - %s - %s - %s", d->LanIP6Entry.HostName, n->IP, lanseer_stateName(n->state),
                      n->addressSource);
    }
  }
  // 100 characters plus the terminator.
  char closing[101];
  memset(closing, '=', 100);
  closing[100] = '\0';
  orvLog_notice("%s", closing);
}
