// Which bridge port each LAN host is behind, from the bridge's forwarding database (rtnetlink):
// the host table names no port.
#include "httpd.h"

#include <ctype.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace httpd {

// Maps the learnt MAC addresses of one bridge to the names of the ports they sit behind. readFdb
// asks the kernel for its bridge neighbour entries through rtDump and filters them in the
// callback, where returning true means go on. Its keys are lower-case hex with colons, and macKey
// brings a MAC from elsewhere into the same case for look-up.
std::string macKey(const std::string &mac)
{
  std::string k;
  for (char c : mac)
    k += (char)tolower((unsigned char)c);
  return k;
}

std::map<std::string, std::string> readFdb(const std::string &bridge)
{
  std::map<std::string, std::string> out;
  unsigned brIndex = if_nametoindex(bridge.c_str());
  if (brIndex == 0)
    return out;
  ndmsg query{};
  query.ndm_family = AF_BRIDGE;
  std::map<unsigned, std::string> portNames;
  rtDump(RTM_GETNEIGH, &query, sizeof query, RTM_NEWNEIGH, sizeof(ndmsg), [&](const nlmsghdr *nh) {
    ndmsg *nd = (ndmsg *)NLMSG_DATA(nh);
    // The ports' own addresses are permanent entries; hosts are learnt.
    if (nd->ndm_family != AF_BRIDGE || (nd->ndm_state & NUD_PERMANENT) || (unsigned)nd->ndm_ifindex == brIndex)
      return true;
    unsigned master = 0;
    const unsigned char *mac = nullptr;
    int alen = (int)(nh->nlmsg_len - NLMSG_LENGTH(sizeof *nd));
    for (rtattr *a = (rtattr *)((char *)nd + NLMSG_ALIGN(sizeof *nd)); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
      if (a->rta_type == NDA_MASTER && RTA_PAYLOAD(a) >= sizeof(unsigned))
        memcpy(&master, RTA_DATA(a), sizeof master);
      else if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) == 6)
        mac = (const unsigned char *)RTA_DATA(a);
    }
    if (master != brIndex || mac == nullptr)
      return true;
    // A name look-up is a socket and an ioctl: once per port in a dump, not once per host.
    auto known = portNames.find((unsigned)nd->ndm_ifindex);
    if (known == portNames.end()) {
      char name[IF_NAMESIZE] = "";
      const char *found = if_indextoname((unsigned)nd->ndm_ifindex, name);
      known = portNames.emplace((unsigned)nd->ndm_ifindex, found ? found : "").first;
    }
    if (known->second.empty())
      return true;
    char key[18];
    snprintf(key, sizeof key, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    out[key] = known->second;
    return out.size() < 4096;
  });
  return out;
}

}  // namespace httpd
