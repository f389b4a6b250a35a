// The main thread's handling of each bus message: workers and DHCPv6 clients started and
// stopped by link, mode and connect events.
#include "azodhcpc.h"
#include "orv_owners.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

namespace {

void setRecordName(wanInterfaceData_t *record, const char *name,
                   size_t max = sizeof(wanInterfaceData_t::interface) - 1)
{
  memset(record->interface, 0, sizeof(record->interface));
  size_t n = strnlen(name, max);
  memcpy(record->interface, name, n);
}

// The Ethernet WAN on eth0 with the operator's marker required.
void useEth0()
{
  setRecordName(&ethernetInterfaceData, "eth0");
  ethernetInterfaceData.requireOption43 = 1;
  // startActiveDhcpv6Client picks its interface by this flag, so switching to Ethernet has to
  // clear it on the DSL record too.
  dslInterfaceData.isDSL = 0;
}

// Callers fill ethernetInterfaceData first: the DHCPv4 thread works from that record, while the
// DHCPv6 client gets the name directly.
void startEthDhcpOnEth0()
{
  startDhcpOnRecord(&ethernetInterfaceData, &dhcpProcessEthThread);
  startDhcpv6ClientOnInterface(AZO_DHCPC_INTERFACE_TYPE_ETH, "eth0");
}

// The link body, or null when the message carries less; the name always terminated.
struct LinkBody {
  bool isDSL;
  bool dhcpcRequired;
  // linkBody writes the terminator at name[n], so the name field of the message body must not grow
  // past 16 bytes.
  char name[17];
};

// On false nothing has been written to out, so callers must return without reading it.
bool linkBody(const OrvMsgHeader *msg, LinkBody *out)
{
  if (msg->dataLength < sizeof(linkUpDownMsgBody))
    return false;
  const linkUpDownMsgBody *b = (const linkUpDownMsgBody *)ORV_MSG_DATA(msg);
  out->isDSL = b->isDSL != 0;
  out->dhcpcRequired = b->dhcpcRequired != 0;
  // The sender may fill the whole field without a zero byte, so the length is bounded by the
  // field, not by a terminator.
  size_t n = strnlen(b->layer2InterfaceName, sizeof(b->layer2InterfaceName));
  memcpy(out->name, b->layer2InterfaceName, n);
  out->name[n] = '\0';
  return true;
}

// The old mode is in bits 8 to 15 and the new one in bits 0 to 7: 0x0203 gives old 2 and new 3. An
// unlisted new mode changes nothing.
void handleModeChange(UINT32 word)
{
  int oldMode = (word >> 8) & 0xff, newMode = word & 0xff;
  orvLog_notice("WAN mode changed from %d to %d", oldMode, newMode);
  // A repeat of the current mode is dropped only while discovery runs and no port is up. Otherwise
  // even an unchanged mode restarts its clients below.
  if (oldMode == newMode && broadcastDiscoveryAlive && !isAnyEthPortUp())
    return;
  orvLog_error("DOM: WAN MODE CHANGED: %d", newMode);
  switch (newMode) {
  case WAN_MODE_DSL:
    // Only the Ethernet side is stopped here. The DSL client starts later, when handleWanLinkUp
    // gets a DSL link with dhcpcRequired set.
    stopDiscoveryThread();
    killThread(&dhcpProcessEthThread);
    stopDhcpv6Clients();
    break;
  case WAN_MODE_ETH:
    orvLog_error("DOM: WANMODE 2");
    // Everything is stopped before useEth0 rewrites the record, since the Ethernet thread was
    // started on that same record.
    killThread(&dhcpProcessAtmThread);
    stopDiscoveryThread();
    killThread(&dhcpProcessEthThread);
    stopDhcpv6Clients();
    useEth0();
    startEthDhcpOnEth0();
    break;
  case WAN_MODE_AUTO: {
    stopDiscoveryThread();
    killThread(&dhcpProcessEthThread);
    stopDhcpv6Clients();
    // The wait for the data-model lock is bounded. On a timeout the port stays where it is, but
    // discovery is still started below.
    OrvLockGuard lock(30000);
    if (lock) {
      // Only a record already naming an Ethernet port has something to move; an empty name skips
      // both calls. A failed move is logged and the deletion is still tried.
      if (strncasecmp(ethernetInterfaceData.interface, "eth", 3) == 0) {
        orvLog_error("Moving interface - %s From WAN to LAN", ethernetInterfaceData.interface);
        if (moveWanPortToLAN(ethernetInterfaceData.interface) != 0)
          orvLog_error("error moving WAN port to LAN");
        if (dalWan_deleteInterfaceNWV(ethernetInterfaceData.interface) != ORVRET_SUCCESS)
          orvLog_error("error deleting WANOE Interface ");
      }
      // Released by hand because the guard would otherwise hold the lock until the end of the
      // case, across startDiscoveryThread.
      lock.release();
    } else {
      orvLog_error("could not acquire lock, we shall try next time");
    }
    startDiscoveryThread();
    break;
  }
  default: break;
  }
}

// Only the low byte counts here, and there is no old mode to compare. DSL mode starts nothing.
void handleConnect(UINT32 word)
{
  int mode = word & 0xff;
  orvLog_notice("Receveid  ORV_MSG_AZO_WAN_CONNECT Message");
  orvLog_error("DOM: WAN MODE CHANGED: %d", mode);
  if (mode == WAN_MODE_ETH) {
    orvLog_error("DOM: WANMODE 2");
    useEth0();
    startEthDhcpOnEth0();
  } else if (mode == WAN_MODE_AUTO) {
    stopDiscoveryThread();
    killThread(&dhcpProcessEthThread);
    startDiscoveryThread();
  }
}

// The order matters: releases go out while the client threads and their records are still in
// place, then the reply, then the kills. The requester therefore does not wait for the threads to
// end.
void handleDisconnect(OrvMsgHeader *msg)
{
  orvLog_debug("Received AZO WAN DISCONNECT event");
  if (!pthread_equal(dhcpProcessAtmThread, THREAD_NONE)) {
    fprintf(stderr, "Sending release packet on DSL interface\n ");
    sendLeaseReleasePacketOnCleanup(&dslInterfaceData);
  }
  if (!pthread_equal(dhcpProcessEthThread, THREAD_NONE)) {
    fprintf(stderr, "Sending release packet on ethernet interface\n ");
    sendLeaseReleasePacketOnCleanup(&ethernetInterfaceData);
  }
  OrvRet ret = orvMsg_sendReply(g_msgHandle, msg, ORVRET_SUCCESS);
  if (ret != ORVRET_SUCCESS)
    orvLog_error("send response for DISCONNECT failed %d", ret);
  stopDhcpv6Clients();
  killThread(&dhcpProcessAtmThread);
  killThread(&dhcpProcessEthThread);
}

void handleWanLinkUp(const OrvMsgHeader *msg)
{
  LinkBody b;
  if (!linkBody(msg, &b)) {
    orvLog_debug("WAN LINK UP without link data, ignoring");
    return;
  }
  orvLog_error("\nAZODHCPC WAN LINK UP on interface: %s\n", b.name);
  int mode = getWANmode();
  if (b.isDSL) {
    if (mode == WAN_MODE_DSL || mode == WAN_MODE_AUTO) {
      orvLog_error("ATM DSL");
      setRecordName(&dslInterfaceData, b.name);
      dslInterfaceData.requireOption43 = 0;
      dslInterfaceData.isDSL = 1;
      if (b.dhcpcRequired) {
        startDhcpOnRecord(&dslInterfaceData, &dhcpProcessAtmThread);
        startDhcpv6ClientOnInterface(AZO_DHCPC_INTERFACE_TYPE_DSL, b.name);
      }
    } else {
      orvLog_error("Problem with wan up: isDSL = %d wanMode is %d", (int)b.isDSL, mode);
    }
    return;
  }
  if (mode == WAN_MODE_ETH) {
    orvLog_error("ETHoE");
    killThread(&dhcpProcessAtmThread);
    stopDiscoveryThread();
    killThread(&dhcpProcessEthThread);
    stopDhcpv6ClientOnInterface(AZO_DHCPC_INTERFACE_TYPE_DSL);
    useEth0();
    if (b.dhcpcRequired)
      startEthDhcpOnEth0();
  } else if (mode == WAN_MODE_AUTO) {
    stopDiscoveryThread();
    killThread(&dhcpProcessEthThread);
    setRecordName(&ethernetInterfaceData, b.name, 4);
    ethernetInterfaceData.requireOption43 = 1;
    ethernetInterfaceData.wanDiscover = 1;
    dslInterfaceData.isDSL = 0;
    if (b.dhcpcRequired) {
      startDhcpOnRecord(&ethernetInterfaceData, &dhcpProcessEthThread);
      startDhcpv6ClientOnInterface(AZO_DHCPC_INTERFACE_TYPE_ETH, ethernetInterfaceData.interface);
    }
  } else {
    printf("tms> VESSA is configured on interface %s !!!!\n", b.name);
    fflush(stdout);
    setRecordName(&ethernetInterfaceData, b.name);
    dslInterfaceData.isDSL = 0;
    startDhcpv6ClientOnInterface(AZO_DHCPC_INTERFACE_TYPE_ETH, b.name);
  }
}

void handleWanLinkDown(const OrvMsgHeader *msg)
{
  int mode = getWANmode();
  LinkBody b;
  if (!linkBody(msg, &b)) {
    orvLog_debug("WAN LINK DOWN recieved but no data in msg, ignoring");
    return;
  }
  orvLog_debug("WAN LINK DOWN recieved msg recieved for %s interface", b.isDSL ? "DSL" : "ETH");
  if (b.isDSL) {
    killThread(&dhcpProcessAtmThread);
    stopDhcpv6ClientOnInterface(AZO_DHCPC_INTERFACE_TYPE_DSL);
    return;
  }
  nVessaPort = -1;
  if (mode == WAN_MODE_AUTO) {
    if (broadcastDiscoveryAlive)
      stopDiscoveryThread();
    // A running Ethernet client is left to fail on its own.
    stopDhcpv6ClientOnInterface(AZO_DHCPC_INTERFACE_TYPE_ETH);
  } else if (mode == WAN_MODE_ETH) {
    killThread(&dhcpProcessEthThread);
    stopDhcpv6ClientOnInterface(AZO_DHCPC_INTERFACE_TYPE_ETH);
  } else {
    orvLog_error("(WAN Mode 2) No Ethernet DHCP process PID to kill!!!");
  }
}

void handleLanLinkUp(const OrvMsgHeader *msg)
{
  int mode = getWANmode();
  LinkBody b;
  if (!linkBody(msg, &b)) {
    orvLog_debug("LAN LINK UP without link data, ignoring");
    return;
  }
  setEthLinkStatus(b.name, ETH_LINK_UP);
  if (!b.dhcpcRequired)
    return;
  orvLog_debug("\nAZODHCPC: LAN LINK UP on interface: %s mode=%d\n", b.name, mode);
  if (mode == WAN_MODE_ETH && strncmp(b.name, "eth0", 4) == 0) {
    setRecordName(&ethernetInterfaceData, "eth0");
    ethernetInterfaceData.requireOption43 = 1;
    ethernetInterfaceData.isDSL = 0;
    startEthDhcpOnEth0();
  } else if (mode == WAN_MODE_AUTO) {
    if (!stopDiscoveryUnlessFound())
      return;
    stopDhcpv6ClientOnInterface(AZO_DHCPC_INTERFACE_TYPE_ETH);
    startDiscoveryThread();
  }
}

void handleLanLinkDown(const OrvMsgHeader *msg)
{
  int mode = getWANmode();
  LinkBody b;
  if (!linkBody(msg, &b))
    return;
  // Recorded before isAnyEthPortUp is asked below, so this port's drop can count in the answer.
  setEthLinkStatus(b.name, ETH_LINK_DOWN);
  int port = ethPortIndex(b.name);
  orvLog_debug("\nLAN LINK DOWN on interface: %s mode-%d\n", b.name, mode);
  orvLog_debug("AZODHCPC: broadcastDiscoveryAlive %d ORV_MSG_ETH_LINK_DOWN port %d nVessaPort %d\n",
               (int)broadcastDiscoveryAlive, port, nVessaPort);
  pthread_mutex_lock(&broadcastDiscoveryThreadProtect);
  // The test for port >= 0 keeps a negative index from matching an nVessaPort of -1. If port 2
  // drops while nVessaPort is 2, discovery is stopped even with other ports up.
  if (port >= 0 && port == nVessaPort) {
    stopDhcpv6ClientOnInterface(AZO_DHCPC_INTERFACE_TYPE_ETH);
    nVessaPort = -1;
  } else if (isAnyEthPortUp()) {
    orvLog_error("Not All Eth Link Status is Down, dont kill broadcastDiscovery thread, if it exists");
    pthread_mutex_unlock(&broadcastDiscoveryThreadProtect);
    return;
  } else {
    orvLog_error(" Eth Link status is down on all ports, kill broadcastDiscovery thread, if it exists");
    nVessaPort = -1;
  }
  if (broadcastDiscoveryAlive) {
    killThread(&broadcastDiscoveryThread);
    broadcastDiscoveryAlive = 0;
  }
  pthread_mutex_unlock(&broadcastDiscoveryThreadProtect);
}

}  // namespace

void startActiveDhcpv6Client()
{
  if (dslInterfaceData.isDSL == 1)
    startDhcpv6ClientOnInterface(AZO_DHCPC_INTERFACE_TYPE_DSL, dslInterfaceData.interface);
  else
    startDhcpv6ClientOnInterface(AZO_DHCPC_INTERFACE_TYPE_ETH, ethernetInterfaceData.interface);
}

// The main loop owns msg and its data, so handlers finish with it before returning. Only the log
// level and disconnect messages are answered.
void processMessage(OrvMsgHeader *msg)
{
  switch (msg->type) {
  case ORV_MSG_SET_LOG_LEVEL: {
    orvLog_setLevel((OrvLogLevel)msg->wordData);
    OrvRet ret = orvMsg_sendReply(g_msgHandle, msg, ORVRET_SUCCESS);
    if (ret != ORVRET_SUCCESS)
      orvLog_error("send response for msg 0x%x failed, ret=%d", msg->type, ret);
    break;
  }
  case ORV_MSG_DELAYED_MSG:
    orvLog_debug("Received ORV_MSG_DELAYED_MSG");
    if (msg->wordData == AZODHCPC_MSG_DHCP6C_INIT_START)
      orvLog_debug("Received AZODHCPC_MSG_DHCP6C_INIT_START");
    azo_resetDhcp6cWaitState();
    startActiveDhcpv6Client();
    break;
  case ORV_MSG_DHCP6C_PPP_START:
    orvLog_debug("Received ORV_MSG_DHCP6C_PPP_START");
    startDhcpv6ClientOnInterface(AZO_DHCPC_INTERFACE_TYPE_DSL, dslInterfaceData.interface);
    break;
  case ORV_MSG_EVENT_SNTP_SYNC:
    orvLog_error("Received SNTP sync event");
    // Any other length is ignored; the copy avoids relying on the alignment of the message data.
    if (msg->dataLength == 4) {
      int32_t correction;
      memcpy(&correction, ORV_MSG_DATA(msg), sizeof(correction));
      handleSntpTimeSync(correction);
    }
    break;
  case ORV_MSG_WAN_MODE_CHANGED: handleModeChange(msg->wordData); break;
  case ORV_MSG_AZO_WAN_CONNECT: handleConnect(msg->wordData); break;
  case ORV_MSG_AZO_WAN_DISCONNECT: handleDisconnect(msg); break;
  case ORV_MSG_WAN_LINK_UP: handleWanLinkUp(msg); break;
  case ORV_MSG_WAN_LINK_DOWN: handleWanLinkDown(msg); break;
  case ORV_MSG_ETH_LINK_UP: handleLanLinkUp(msg); break;
  case ORV_MSG_ETH_LINK_DOWN: handleLanLinkDown(msg); break;
  default: break;
  }
}
