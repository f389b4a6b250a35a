// azonslookup: resolves one host name to its IPv4 and IPv6 addresses, at a
// given DNS server or at the servers the gateway uses.
#include <stdio.h>
#include <string.h>

#include "dnsinfo.h"
#include "namelookup.h"
#include "orv_root.h"

namespace {

// A query type at server 1, then at server 2 only if that failed.
bool lookupEither(const char *server1, const char *server2, const char *host, int qtype)
{
  return namelookup(server1, host, qtype) == NL_OK || namelookup(server2, host, qtype) == NL_OK;
}

int cantResolve()
{
  printf("can't resolve '%s'", hoste);
  return 1;
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc != 2 && argc != 3) {
    printf("USAGE: ./azonslookup hostname DNSserver\n");
    return 1;
  }
  snprintf(hoste, sizeof(hoste), "%s", argv[1]);
  // The query takes the argument itself: a name too long for hoste must
  // fail to encode, not be sent cut short.
  const char *host = argv[1];

  if (argc == 3) {
    const char *server = argv[2];
    if (namelookup(server, host, T_A) == NL_OK || namelookup(server, host, T_AAAA) == NL_OK)
      return 0;
    return cantResolve();
  }

  char path[ORV_PATH_MAX];
  char server1[DNSINFO_SERVER_LEN];
  char server2[DNSINFO_SERVER_LEN];
  if (!orvRoot_path(DNSINFO_FILE, path, sizeof(path)) || dnsinfo_readServers(path, server1, server2) != 0) {
    fprintf(stderr, "Opening file %s failed", DNSINFO_FILE);
    return 1;
  }
  if (server1[0] == '\0')
    return 1;
  if (!lookupEither(server1, server2, host, T_A))
    return cantResolve();
  if (!lookupEither(server1, server2, host, T_AAAA))
    return cantResolve();
  return 0;
}
