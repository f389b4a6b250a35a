// orvhttpd: the gateway's page server. A status page on the LAN address, and the pages that the
// LAN web redirection leads to. It reads the data model and never changes it, except for the
// welcome page's "continue", which ends the first-connection redirection.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

struct nlmsghdr;

namespace httpd {

struct Host {
  std::string name, mac, ipv4, source, interfaceType, port;
  std::vector<std::string> ipv6;
  bool active = false, setTopBox = false;
};

// A set-top box of the registry and its traffic figures (the registry's 32-bit counters).
struct Box {
  std::string mac, ipv4;
  bool byDhcp = false, byUpnp = false;
  uint32_t txPackets = 0, txBytes = 0, rxPackets = 0, rxBytes = 0;
};

struct Group {
  std::string port, group, source;  // source empty: any source
  bool permanent = false;
};

struct Counters {
  std::string timeStamp;
  uint32_t cpu = 0, totalMem = 0, freeMem = 0, upRate = 0, downRate = 0, wifiErrors = 0;
};

struct Wan {
  uint32_t mode = 0, connectionType = 0, state = 0, firstConnection = 0;
  uint64_t stateSinceSec = 0;  // when the page server first saw this state (monotonic seconds)
  bool sinceKnown = false;     // false: the state was there already when the page server started
  std::string ifName, status, address, mask, router, dns;
  uint32_t upRate = 0, downRate = 0;
};

struct Firmware {
  std::string model, softwareVersion, fvcName, lastCheckDate;
  uint32_t checksToday = 0;
  bool upgradePerformed = false;
};

struct Snapshot {
  bool ok = false;  // false: the data model could not be read
  Wan wan;
  std::vector<Host> hosts;
  std::vector<Box> boxes;
  std::vector<Group> groups;
  std::vector<Counters> hourly, daily;
  Firmware firmware;
  bool kindWanDown = false, kindUpgrade = false, kindFirst = false;
  uint64_t nowSec = 0;
};

struct Response {
  unsigned status = 200;
  std::string contentType = "text/html; charset=utf-8";
  std::string body;
  std::string allow;  // for 405
};

enum class Listener { Status, Redirect };

// What a request gets; the snapshot is only read. *wantContinue is set when the request is the
// welcome page's "continue" (the caller then ends the first-connection redirection).
Response route(Listener where, const std::string &method, const std::string &path, const Snapshot &s,
               bool *wantContinue);

// The page for the redirection kind that matters most: upgrade, then WAN down, then welcome.
Response redirectPage(const Snapshot &s);
Response statusPage(const Snapshot &s);
Response errorPage(unsigned status, const char *text);

// Charts, drawn here as SVG.
std::string lineChart(const char *title, const char *unit, const std::vector<std::pair<std::string, double>> &points);

std::string escape(const std::string &s);
std::string duration(uint64_t seconds);

// Since when the self-heal state holds, as the page server sees it change.
class StateClock {
public:
  void see(uint32_t state, uint64_t nowSec);
  uint64_t since() const { return since_; }
  bool known() const { return known_; }

private:
  bool seen_ = false, known_ = false;
  uint32_t state_ = 0;
  uint64_t since_ = 0;
};

// Reading the gateway. watchState reads the self-heal state alone; the page server calls it every
// second, so that a change is timed when it happens, not at the next request.
void watchState();
Snapshot readSnapshot(const std::string &bridge);
std::vector<Group> readMdb(const std::string &bridge);
// Learnt MAC (lower case) to bridge port; macKey gives the lower-case form of a MAC.
std::map<std::string, std::string> readFdb(const std::string &bridge);
std::string macKey(const std::string &mac);
// Sends one rtnetlink dump request (its family record in body) and hands each reply of
// replyType (0: any) whose body is at least minBody long to each, until the dump ends, each returns
// false, or a second passes without an answer. False when the dump could not be made.
bool rtDump(uint16_t type, const void *body, size_t bodyLen, uint16_t replyType, size_t minBody,
            const std::function<bool(const nlmsghdr *)> &each);

}  // namespace httpd
