// Without these entries, once vaskd queries the bridge knows a querier and sends a group it
// has no entry for only to its router ports: neighbour solicitations (to solicited-node groups,
// which vaskd refuses as link-local) and SSDP announcements would no longer reach the other hosts.
#include "linklocal.h"

#include "mdb.h"
#include "orv.h"

#include <arpa/inet.h>
#include <string.h>

namespace snoopd {

void keepLinkLocal(const PortIdentity &port, const Frame &frame)
{
  LinkLocalChange changes[kMaxLinkLocalChanges];
  size_t n = linkLocalChanges(frame, changes, kMaxLinkLocalChanges);
  for (size_t i = 0; i < n; i++) {
    int r = snoop::mdbChange(changes[i].join, changes[i].proto, (int)port.bridgeIfindex, (int)port.portIfindex,
                             frame.vid, changes[i].group, nullptr, true);
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(changes[i].proto == 1 ? AF_INET6 : AF_INET, changes[i].group, text, sizeof(text));
    if (r != 0)
      orvLog_debug("%s %s on %s: %s", changes[i].join ? "join" : "leave", text, port.port, strerror(-r));
    else
      orvLog_debug("%s %s on %s", changes[i].join ? "join" : "leave", text, port.port);
  }
}

}  // namespace snoopd
