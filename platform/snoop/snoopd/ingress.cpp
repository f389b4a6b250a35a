// The ingress rules, through nft with an argument vector. Chains are named after the port's
// ifindex, so a port name never becomes part of a name nft reads as syntax; the name appears
// only as the quoted device, and only names of plain characters are used there.
#include "ingress.h"

#include "orv.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace snoopd {
namespace {

constexpr const char *kNft = "/usr/sbin/nft";

bool nft(const char *commands)
{
  const char *argv[] = {kNft, commands, nullptr};
  int status = prctl_runCommandBlocking(argv, nullptr);
  if (status != 0) {
    orvLog_error("nft failed (%d): %s", status, commands);
    return false;
  }
  return true;
}

}  // namespace

bool ingressNameUsable(const char *name)
{
  if (name == nullptr || *name == '\0')
    return false;
  for (const char *c = name; *c; c++)
    if (!isalnum((unsigned char)*c) && *c != '.' && *c != '-' && *c != '_')
      return false;
  return true;
}

bool ingressStart() { return nft("add table netdev snoopd; delete table netdev snoopd; add table netdev snoopd"); }

bool ingressAdd(const PortIdentity &port)
{
  if (!ingressNameUsable(port.port)) {
    orvLog_error("port %.16s: no ingress rule for this name; the bridge learns there itself", port.port);
    return false;
  }
  char cmd[512];
  snprintf(cmd, sizeof(cmd),
           "add chain netdev snoopd p%u { type filter hook ingress device \"%s\" priority 0 ; policy accept ; } ; "
           "add rule netdev snoopd p%u ip protocol 2 @th,0,8 { 0x12, 0x16, 0x17, 0x22 } drop ; "
           "add rule netdev snoopd p%u meta l4proto ipv6-icmp icmpv6 type { 131, 132, 143 } drop",
           port.portIfindex, port.port, port.portIfindex, port.portIfindex);
  return nft(cmd);
}

void ingressRemove(const PortIdentity &port)
{
  char cmd[256];
  // Whether the chain is still there or not (the device may be gone with its hook).
  snprintf(cmd, sizeof(cmd),
           "add chain netdev snoopd p%u ; flush chain netdev snoopd p%u ; delete chain netdev snoopd p%u",
           port.portIfindex, port.portIfindex, port.portIfindex);
  nft(cmd);
}

void ingressStop() { nft("add table netdev snoopd; delete table netdev snoopd"); }

}  // namespace snoopd
