// The multicast proxy's settings, as the management side writes them: the WAN interfaces that
// carry the operator's streams are proxied and may forward to the LAN bridge, which is snooped.
// After every change of the WAN connections the proxy is told to read them again, so that its
// interface refresh sees the addresses the leases brought.
#include "ovk.h"

#include <string>

namespace ovk {

std::string multicastSettings(const Config &cfg)
{
  std::string wan;
  for (const std::string &n : cfg.multicastWan)
    wan += (wan.empty() ? "" : " ") + n;
  std::string s = "# The multicast proxy's settings, written by the WAN keeper.\n";
  for (const char *proto : {"igmp", "mld"}) {
    std::string p = proto;
    bool igmp = p == "igmp";
    s += p + "-default-version " + (igmp ? "3" : "2") + "\n";
    s += p + "-query-interval 125\n";
    // IGMP's response code counts tenths of a second, MLD's milliseconds: 10 s both.
    s += p + "-query-response-interval " + (igmp ? "100" : "10000") + "\n";
    s += p + "-last-member-query-interval 10\n";
    s += p + "-robustness-value 2\n";
    // Zapping between channels: a leave ends the stream at once.
    s += p + "-fast-leave 1\n";
    // One host (a PC that floods joins) leaves room for the set-top box's channels.
    s += p + "-max-groups-per-host 8\n";
    s += p + "-proxy-interfaces " + wan + "\n";
    s += p + "-mcast-interfaces " + wan + "\n";
    s += p + "-snooping-interfaces " + cfg.bridge + "\n";
  }
  s += "mld-is-querier 1\n";
  return s;
}

void Keeper::writeMulticastSettings()
{
  if (cfg.multicastWan.empty())
    return;
  std::string s = multicastSettings(cfg);
  if (orvFil_writeAtomically("/var/vaskd.conf", s.data(), (UINT32)s.size(), 0644) != ORVRET_SUCCESS)
    orvLog_error("could not write /var/vaskd.conf");
}

void Keeper::reloadMulticast()
{
  if (cfg.multicastWan.empty())
    return;
  OrvMsgHeader h = EMPTY_MSG_HEADER;
  h.type = ORV_MSG_VASKD_RELOAD;
  h.src = EID_OVK;
  h.dst = EID_VASKD;
  OrvRet r = orvMsg_send(msgHandle, &h);
  if (r != ORVRET_SUCCESS)
    orvLog_error("could not ask vaskd to reload: %d", r);
}

}  // namespace ovk
