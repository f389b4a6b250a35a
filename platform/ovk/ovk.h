// ovk: the framework's WAN keeper, as a small stand-in. It raises the link events from the
// ports' carriers, applies the DHCP client's leases and raises the connection events, and
// moves Ethernet ports between the LAN bridge and the WAN side.
#pragma once

#include "orv.h"

#include <string>
#include <vector>

namespace ovk {

enum class PortRole { Dsl, EthWan, Lan };

struct Port {
  std::string name;
  PortRole role;
  bool carrier = false;
  bool known = false;      // carrier read at least once
  bool connected = false;  // a lease is applied on it
  // As a keeper before this one left it in the data model: what the daemons were last told.
  bool toldUp = false, toldConnected = false;
};

struct Config {
  std::vector<Port> ports;
  std::string bridge = "br0";
  int bootDelayMs = 2000;                 // SYSTEM_BOOT once the boot daemons had time to register
  std::vector<std::string> multicastWan;  // WAN interfaces of the television streams (-M)
  bool wanPing = true;                    // echo requests from the WAN are answered (-p 0: not)
};

// The lease report of the DHCP client, decoded from its 64 wire bytes.
struct LeaseReport {
  bool assigned, expired, isDsl, found;
  UINT32 ip, mask, router, dns, dns1, upRate, downRate;
  char ifName[32];
};
bool decodeLeaseReport(const void *data, UINT32 len, LeaseReport *out);

// Bus side.
struct Keeper {
  void *msgHandle = nullptr;
  Config cfg;
  Port *find(const std::string &name);
  Port &add(const std::string &name, PortRole role);
  void carrierChanged(Port &p, bool up);
  void linkSeen(Port &p, bool up, int master);  // master: ifindex of the bridge it is in, 0 none
  void takeMovedPort(Port &p);
  void handle(const OrvMsgHeader *msg);
  bool timeSynchronised = false;  // told once, on the first connection up
  bool restarted = false;         // a keeper before this one booted the system
  void saveState();
  void sendEvent(OrvMsgType type, const void *data = nullptr, UINT32 len = 0, UINT32 word = 0);
  void sendLink(OrvMsgType type, const Port &p);
  void writeMulticastSettings();
  void reloadMulticast();
};

// The text of /var/vaskd.conf for these settings.
std::string multicastSettings(const Config &cfg);

// rtnetlink: carrier of the watched ports.
int linksOpen();
// Reads what is waiting; calls back for every link message with its name and carrier.
void linksRead(int fd, Keeper &k);
// Asks for every link once (answers come through linksRead).
bool linksDump(int fd);

// What the kernel and the data model are told.
bool applyLease(const Port &p, const LeaseReport &r);
void removeLease(const Port &p);
void writeDnsInfo(const char *ifName, const LeaseReport *r);
void setPortStatus(const Port &p, bool up);
void ensureConnection(const Port &p);
void setConnectionStatus(const char *ifName, const char *status, const LeaseReport *r);
// What the data model says the daemons were told of the port (link, connection).
void readToldState(Port &p);
bool hasIPv4Address(const std::string &ifName);
bool bridgePort(const std::string &bridge, const std::string &port, bool attach);

std::string dotted(UINT32 a);

// The input filter on the WAN devices (nftables), and a port joining or leaving the WAN side.
bool firewallStart(const Config &cfg);
void firewallWanDevice(const std::string &name, bool wan);

}  // namespace ovk
