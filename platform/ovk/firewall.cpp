// The gateway's input filter on the WAN side: what comes in on a WAN device reaches the
// gateway's own services only when it answers something the gateway asked, or is one of the few
// things a WAN link must take (the DHCP clients' replies, the operator's multicast queries,
// neighbour discovery, ICMP errors; echo requests where the setting allows them). The LAN is
// not filtered here. The table stays when the keeper ends: a gateway never opens with it gone.
#include "ovk.h"

#include <ctype.h>

namespace ovk {
namespace {

constexpr const char *kNft = "/usr/sbin/nft";
constexpr const char *kTable = "inet orv_wan";

// Device names reach nft quoted; only plain names get there at all.
bool plainName(const std::string &name)
{
  if (name.empty() || name.size() > 15)
    return false;
  for (char c : name)
    if (!isalnum((unsigned char)c) && c != '.' && c != '-' && c != '_')
      return false;
  return true;
}

bool nft(const std::string &commands)
{
  const char *argv[] = {kNft, commands.c_str(), nullptr};
  int status = prctl_runCommandBlocking(argv, nullptr);
  if (status != 0) {
    orvLog_error("nft failed (%d): %s", status, commands.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool firewallStart(const Config &cfg)
{
  std::string elements;
  for (const Port &p : cfg.ports) {
    if (p.role == PortRole::Lan)
      continue;
    if (!plainName(p.name)) {
      orvLog_error("%s: not a device name the WAN filter can hold", p.name.c_str());
      continue;
    }
    elements += (elements.empty() ? "\"" : ", \"") + p.name + "\"";
  }
  std::string t = kTable;
  // One transaction: the old table (of a keeper before this one) goes as the new one comes.
  std::string cmd = "add table " + t + " ; delete table " + t + " ; add table " + t + " ; " + "add set " + t +
                    " wan { type ifname ; } ; " + "add chain " + t +
                    " input { type filter hook input priority 0 ; policy accept ; } ; " + "add chain " + t +
                    " from_wan ; " + "add rule " + t + " input iifname @wan jump from_wan ; " + "add rule " + t +
                    " from_wan ct state established,related accept ; " + "add rule " + t +
                    " from_wan udp dport { 68, 546 } accept ; " + "add rule " + t +
                    " from_wan ip protocol igmp accept ; " + "add rule " + t +
                    " from_wan icmp type { destination-unreachable, time-exceeded, parameter-problem } accept ; " +
                    "add rule " + t +
                    " from_wan icmpv6 type { destination-unreachable, packet-too-big, time-exceeded, "
                    "parameter-problem, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, "
                    "mld-listener-query } accept ; ";
  if (cfg.wanPing)
    cmd += "add rule " + t +
           " from_wan icmp type echo-request accept ; "
           "add rule " +
           t + " from_wan icmpv6 type echo-request accept ; ";
  cmd += "add rule " + t + " from_wan counter drop";
  if (!elements.empty())
    cmd += " ; add element " + t + " wan { " + elements + " }";
  if (!nft(cmd))
    return false;
  orvLog_notice("WAN input filter on (%s)", elements.c_str());
  return true;
}

void firewallWanDevice(const std::string &name, bool wan)
{
  if (!plainName(name))
    return;
  std::string t = kTable;
  // Adding an element that is there, or deleting one that is not, is no error this way.
  std::string cmd = "add element " + t + " wan { \"" + name + "\" }";
  if (!wan)
    cmd += " ; delete element " + t + " wan { \"" + name + "\" }";
  nft(cmd);
}

}  // namespace ovk
