// snoopd: the bridge snooping module's side of vaskd's channel, as a process. It taps the
// ports of the LAN bridges for IGMP and MLD, passes each packet up with its packet
// information, answers the registration, records what vaskd sends down, and keeps the bridge
// from learning memberships itself. The entries vaskd asks for are made by the snooping
// library inside vaskd.
#include "capture.h"
#include "channel.h"
#include "ingress.h"
#include "links.h"
#include "ports.h"

#include "orv.h"
#include "orv_daemon.h"
#include "orv_owners.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace snoopd;

namespace {

struct Tapped {
  PortIdentity id;
  OrvFd tap;
  bool ruled = false;
};

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

bool samePort(const PortIdentity &a, const PortIdentity &b)
{
  return a.portIfindex == b.portIfindex && a.bridgeIfindex == b.bridgeIfindex;
}

// Brings the taps and rules in line with the ports the bridges have now.
void followPorts(const std::vector<std::string> &bridges, std::vector<Tapped> &taps, bool rules)
{
  std::vector<PortIdentity> now = scanPorts(bridges);
  for (size_t i = 0; i < taps.size();) {
    bool stays = false;
    for (const PortIdentity &p : now)
      stays = stays || samePort(p, taps[i].id);
    if (stays) {
      i++;
      continue;
    }
    orvLog_notice("port %s left %s", taps[i].id.port, taps[i].id.bridge);
    if (taps[i].ruled)
      ingressRemove(taps[i].id);
    taps.erase(taps.begin() + (long)i);
  }
  for (const PortIdentity &p : now) {
    Tapped *known = nullptr;
    for (Tapped &t : taps)
      if (samePort(p, t.id))
        known = &t;
    if (known != nullptr) {
      known->id = p;  // a renamed port, or a new number
      continue;
    }
    Tapped t;
    t.id = p;
    t.tap = openTap(p.portIfindex);
    if (!t.tap)
      continue;  // tried again at the next link change
    // The tap first: a report that arrives in between is seen, and the bridge may learn it.
    t.ruled = rules && ingressAdd(p);
    orvLog_notice("port %s (%u) of %s tapped", p.port, p.portNo, p.bridge);
    taps.push_back(std::move(t));
  }
}

}  // namespace

int main(int argc, char **argv)
{
  OrvLogLevel level = LOG_LEVEL_NOTICE;
  std::vector<std::string> bridges;
  bool rules = true;
  int c;
  while ((c = getopt(argc, argv, "b:v:m:L")) != -1) {
    switch (c) {
    case 'b': {
      std::vector<std::string> more = bridgeList(optarg);
      bridges.insert(bridges.end(), more.begin(), more.end());
      break;
    }
    case 'v': level = orvLog_levelFromVerbosity(atoi(optarg)); break;
    case 'L': rules = false; break;  // leave the bridge's own learning alone
    default: break;
    }
  }
  if (bridges.empty())
    bridges.push_back("br0");
  void *bus = nullptr;
  OrvRet r = orvDaemon_startStandIn(EID_SNOOPD, "snoopd", level, onSignal, &bus);
  if (r != ORVRET_SUCCESS) {
    orvLog_error("orvMsg_init failed: %d", r);
    return 1;
  }
  int busFd = -1;
  orvMsg_getEventHandle(bus, &busFd);
  Channel channel;
  OrvFd links = linksOpen();
  if (!channel.open() || !links) {
    orvMsg_cleanup(&bus);
    return 1;
  }
  if (rules && !ingressStart())
    rules = false;
  Counters counters;
  std::vector<Tapped> taps;
  followPorts(bridges, taps, rules);
  std::vector<pollfd> fds;
  while (!g_stop) {
    fds.clear();
    fds.push_back({busFd, POLLIN, 0});
    fds.push_back({channel.fd(), POLLIN, 0});
    fds.push_back({links.get(), POLLIN, 0});
    for (const Tapped &t : taps)
      fds.push_back({t.tap.get(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0)
      continue;
    // Taps first: a join waits on nothing else.
    for (size_t i = 3; i < fds.size(); i++)
      if (fds[i].revents)
        readTap(fds[i].fd, taps[i - 3].id, channel, counters, 64, taps[i - 3].ruled);
    if (fds[1].revents)
      for (int n = 0; n < 64 && channel.receive(); n++) {
      }
    if (fds[2].revents && linksChanged(links.get()))
      followPorts(bridges, taps, rules);
    if (fds[0].revents && !orvMsg_serveStandardOnly(bus, ORVRET_METHOD_NOT_SUPPORTED))
      break;
  }
  if (rules)
    ingressStop();
  orvLog_notice("%llu frames read, %llu passed up, %llu ignored, %llu lost", (unsigned long long)counters.frames,
                (unsigned long long)counters.sent, (unsigned long long)counters.ignored,
                (unsigned long long)counters.lost);
  orvMsg_cleanup(&bus);
  return 0;
}
