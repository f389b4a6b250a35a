// Process-wide state of the daemon, the status message to ovk, event registration and the
// thread helpers of the main loop.
#include "azodhcpc.h"
#include "orv_daemon.h"
#include "orv_owners.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <strings.h>

// Holds the records, thread handles and link states shared across the daemon, and the code that
// reports to other processes and starts or stops the worker threads. A handle equal to THREAD_NONE
// means there is nothing to join; killThread restores that value, and the start functions store a
// handle only once the thread exists. Stopping discovery goes through a mutex that the discovery
// thread also takes while it publishes a result.
wanInterfaceData_t dslInterfaceData = {-1, -1, 0, 0, 0, {0}, 0, 0, {0}, 0, 0};
wanInterfaceData_t ethernetInterfaceData = {-1, -1, 0, 0, 0, {0}, 0, 0, {0}, 0, 0};
pthread_t dhcpProcessAtmThread = THREAD_NONE;
pthread_t dhcpProcessEthThread = THREAD_NONE;
pthread_t broadcastDiscoveryThread = THREAD_NONE;
// Set to 1 by the discovery thread itself, so it can still be 0 for a moment after
// startDiscoveryThread returns.
volatile sig_atomic_t broadcastDiscoveryAlive = 0;
pthread_mutex_t broadcastDiscoveryThreadProtect = PTHREAD_MUTEX_INITIALIZER;
// Number of the LAN port where discovery found the server, or -1 for none.
int nVessaPort = -1;
EthLinkState ethLinkStatus[4] = {ETH_LINK_DOWN, ETH_LINK_DOWN, ETH_LINK_DOWN, ETH_LINK_DOWN};
void *g_msgHandle = nullptr;

namespace {
// A message this client sends: the head, its body right behind it.
template <typename Body> struct OutMsg {
  OrvMsgHeader hdr;
  Body body;
};

template <typename Body> void frameMsg(OutMsg<Body> *msg, OrvMsgType type, OrvEntityId dst)
{
  memset(msg, 0, sizeof(*msg));
  msg->hdr.type = type;
  msg->hdr.src = EID_AZODHCPC;
  msg->hdr.dst = dst;
  msg->hdr.dataLength = sizeof(msg->body);
}

#define DOTTED(a) (int)(((a) >> 24) & 0xff), (int)(((a) >> 16) & 0xff), (int)(((a) >> 8) & 0xff), (int)((a)&0xff)
}  // namespace

void sendDHCPeventMessage(const char *ifName, int assigned, int expired, int isDSL, int found, uint32_t ip,
                          uint32_t mask, uint32_t router, uint32_t dns, uint32_t dns1, uint32_t upRate,
                          uint32_t downRate)
{
  OutMsg<AzoDhcpcStateChangedMsgBody> msg;
  frameMsg(&msg, ORV_MSG_DHCPC_STATE_CHANGED, EID_OVK);
  msg.hdr.flags.event = 1;
  msg.body.addressAssigned = (UBOOL8)assigned;
  msg.body.isExpired = (UBOOL8)expired;
  msg.body.isDSL = (UBOOL8)isDSL;
  msg.body.vessaFound = (UBOOL8)found;
  if (assigned) {
    msg.body.ip = ip;
    msg.body.mask = mask;
    msg.body.router = router;
    msg.body.dnsServer = dns;
    msg.body.dnsServer1 = dns1;
    msg.body.upstreamCurrRate = upRate;
    msg.body.downstreamCurrRate = downRate;
  }
  snprintf(msg.body.dhcpcInterface, sizeof(msg.body.dhcpcInterface), "%s", ifName ? ifName : "");
  int old;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
  if (assigned)
    orvLog_notice("sending DHCPC_STATUS_CHANGED (assigned=%d) \n    ip:%d.%d.%d.%d\t     subnet:%d.%d.%d.%d     "
                  "router: %d.%d.%d.%d\t     DNS:%d.%d.%d.%d ,%d.%d.%d.%d  ",
                  assigned, DOTTED(ip), DOTTED(mask), DOTTED(router), DOTTED(dns), DOTTED(dns1));
  OrvRet ret = orvMsg_send(g_msgHandle, &msg.hdr);
  if (ret != ORVRET_SUCCESS)
    orvLog_error("could not send out DHCPC_STATUS_CHANGED, ret=%d", ret);
  else
    orvLog_notice("sent out DHCPC_STATUS_CHANGED (assigned=%d) %s", assigned, msg.body.dhcpcInterface);
  pthread_setcancelstate(old, nullptr);
}

void registerORVmessageOfInterestDelay(OrvMsgType type, const char *name, bool delayed)
{
  if (!delayed) {
    const OrvInterest interest = {type, name};
    orvMsg_registerInterests(g_msgHandle, &interest, 1, TRUE);
    return;
  }
  OutMsg<RegisterDelayedMsgBody> msg;
  frameMsg(&msg, ORV_MSG_REGISTER_DELAYED_MSG, EID_PIVD);
  msg.hdr.flags.request = 1;
  msg.hdr.wordData = type;
  orvLog_debug("registering interest for %s event msg (id %X)", name, type);
  orvLog_debug("Registering for delayed message");
  msg.body.delayMs = 120000;
  OrvRet ret = orvMsg_sendAndGetReply(g_msgHandle, &msg.hdr);
  if (ret != ORVRET_SUCCESS)
    orvLog_error("could not register for event message %s (id %X), returned: %d", name, type, ret);
}

// Blocks until the thread reaches a cancellation point with cancellation enabled, or has ended by
// itself. It must not be called by the thread it stops. The handle is cleared even if the join
// fails, so a second call does nothing.
void killThread(pthread_t *handle)
{
  if (pthread_equal(*handle, THREAD_NONE))
    return;
  pthread_t t = *handle;
  int id = (int)(uintptr_t)t;
  if (pthread_cancel(t) != 0)
    orvLog_error("thread canellation failed");
  orvLog_debug("tms> killThread trying to join thread_id %d\n", id);
  void *result = nullptr;
  int ret = pthread_join(t, &result);
  if (ret != 0)
    orvLog_error("killThread() joining failed %d", ret);
  else if (result == PTHREAD_CANCELED)
    orvLog_debug("killThread() thread was canceled %d", id);
  orvLog_debug("tms> killThread finished joining thread_id %d\n", id);
  *handle = THREAD_NONE;
}

int ethPortIndex(const char *ifName)
{
  // Looks at no more than four characters, so br0 and null give -1 without reading past the end.
  // Only the fourth character counts: eth3 gives 3, eth4 gives -1, matching the four entries of
  // ethLinkStatus.
  if (ifName == nullptr || strnlen(ifName, 4) < 4)
    return -1;
  char c = ifName[3];
  return c >= '0' && c <= '3' ? c - '0' : -1;
}

void setEthLinkStatus(const char *ifName, EthLinkState state)
{
  int i = ethPortIndex(ifName);
  if (i >= 0)
    ethLinkStatus[i] = state;
}

bool isAnyEthPortUp()
{
  for (int i = 0; i < 4; i++)
    if (ethLinkStatus[i] == ETH_LINK_UP)
      return true;
  orvLog_error("All Ethernet Ports Down");
  return false;
}

int moveWanPortToLAN(const char *ifName)
{
  InstanceIdStack iid = EMPTY_INSTANCE_ID_STACK;
  WanEthIntfObject *found = nullptr;
  bool ok = dalEth_getEthIntfByIfName(ifName, &iid, &found);
  OrvObject<WanEthIntfObject> ethIntf(found);  // only freed
  if (!ok) {
    orvLog_error("%s  WAN Interface not found", ifName);
    return -1;
  }
  OrvObject<InterfaceControlObject> ctl;
  InstanceIdStack top = EMPTY_INSTANCE_ID_STACK;
  OrvRet ret = ctl.get(top);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("Failed to get InterfaceControlObject, ret=%d", ret);
    return -6;
  }
  orvMem_free(ctl->ifName);
  ctl->ifName = orvMem_strdup(ifName);
  ctl->moveToLANSide = 1;
  ctl->moveToWANSide = 0;
  ret = ctl.set(top);
  if (ret != ORVRET_SUCCESS) {
    orvLog_error("Failed to set InterfaceControlObject, ret = %d", ret);
    return -7;
  }
  return 0;
}

void startDhcpOnRecord(wanInterfaceData_t *record, pthread_t *handle)
{
  // The old thread is joined first, so two threads do not work on the same record. If the creation
  // then fails, the handle stays THREAD_NONE.
  killThread(handle);
  pthread_t t;
  int ret = pthread_create(&t, nullptr, dhcpProcess, record);
  if (ret != 0) {
    orvLog_error("could not start the DHCP thread on %s: %s", record->interface, strerror(ret));
    return;
  }
  *handle = t;
}

// Does not stop a thread that is already running: call stopDiscoveryThread first, or the old
// handle is overwritten and can no longer be joined.
void startDiscoveryThread()
{
  pthread_t t;
  int ret = pthread_create(&t, nullptr, broadcastDiscoveryOnBridge, &ethernetInterfaceData);
  if (ret != 0) {
    orvLog_error("could not start the discovery thread: %s", strerror(ret));
    return;
  }
  broadcastDiscoveryThread = t;
}

bool stopDiscoveryUnlessFound()
{
  pthread_mutex_lock(&broadcastDiscoveryThreadProtect);
  if (nVessaPort != -1) {
    pthread_mutex_unlock(&broadcastDiscoveryThreadProtect);
    return false;
  }
  killThread(&broadcastDiscoveryThread);
  broadcastDiscoveryAlive = 0;
  pthread_mutex_unlock(&broadcastDiscoveryThreadProtect);
  return true;
}

void stopDiscoveryThread()
{
  pthread_mutex_lock(&broadcastDiscoveryThreadProtect);
  killThread(&broadcastDiscoveryThread);
  broadcastDiscoveryAlive = 0;
  pthread_mutex_unlock(&broadcastDiscoveryThreadProtect);
}
