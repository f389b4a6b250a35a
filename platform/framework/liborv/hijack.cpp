// The LAN web redirection as NAT rules: while any kind is on, TCP 80 from the LAN bridge goes
// to the page server (requests between LAN hosts excepted); with every kind off the chain and
// its jump are gone. The same rules whatever the kinds: the page server shows the page of the
// kind that matters most.
#include "orv_dal.h"
#include "orv_log.h"
#include "orv_prctl.h"
#include "orv_root.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

const char kChain[] = "ORV_HIJACK";

struct Target {
  char bridge[16];
  char address[16];
  unsigned port;
  char lan[20];  // the LAN's network, "192.168.1.0/24"; empty when not given
};

// "a.b.c.d/n" and nothing else.
bool validNetwork(const char *v)
{
  const char *slash = strchr(v, '/');
  if (slash == nullptr || slash - v > 15 || slash[1] == '\0' || strlen(slash + 1) > 2)
    return false;
  char addr[16];
  snprintf(addr, sizeof addr, "%.*s", (int)(slash - v), v);
  in_addr a;
  if (inet_pton(AF_INET, addr, &a) != 1)
    return false;
  for (const char *d = slash + 1; *d; d++)
    if (!isdigit((unsigned char)*d))
      return false;
  return atoi(slash + 1) <= 32;
}

bool validName(const char *s)
{
  size_t n = strlen(s);
  if (n == 0 || n > 15)
    return false;
  for (size_t i = 0; i < n; i++)
    if (!isalnum((unsigned char)s[i]) && s[i] != '.' && s[i] != '-' && s[i] != '_')
      return false;
  return true;
}

// "bridge=br0", "address=192.168.1.1", "port=8081"; anything odd and nothing is applied.
bool readTarget(Target *t)
{
  char path[ORV_PATH_MAX];
  if (!orvRoot_path(ORV_HIJACK_CONF, path, sizeof path))
    return false;
  FILE *f = fopen(path, "re");
  if (f == nullptr)
    return false;
  *t = Target{};
  char line[128];
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\r\n")] = '\0';
    char *eq = strchr(line, '=');
    if (eq == nullptr)
      continue;
    *eq = '\0';
    const char *v = eq + 1;
    if (strcmp(line, "bridge") == 0 && validName(v))
      snprintf(t->bridge, sizeof t->bridge, "%s", v);
    else if (strcmp(line, "address") == 0) {
      in_addr a;
      if (inet_pton(AF_INET, v, &a) == 1)
        snprintf(t->address, sizeof t->address, "%s", v);
    } else if (strcmp(line, "lan") == 0 && validNetwork(v)) {
      snprintf(t->lan, sizeof t->lan, "%s", v);
    } else if (strcmp(line, "port") == 0) {
      char *end;
      unsigned long p = strtoul(v, &end, 10);
      if (*end == '\0' && p > 0 && p < 65536)
        t->port = (unsigned)p;
    }
  }
  fclose(f);
  return t->bridge[0] && t->address[0] && t->port;
}

int ipt(std::initializer_list<const char *> args)
{
  const char *argv[24];
  size_t n = 0;
  argv[n++] = "iptables";
  argv[n++] = "-w";
  for (const char *a : args)
    if (n < 23)
      argv[n++] = a;
  argv[n] = nullptr;
  char devnull[] = "/dev/null";
  return prctl_runCommandBlocking(argv, devnull);
}

}  // namespace

extern "C" OrvRet orvHijack_applyRules(UBOOL8 wanDown, UBOOL8 upgrade, UBOOL8 firstConnection)
{
  Target t;
  if (!readTarget(&t))
    return ORVRET_SUCCESS;
  bool any = wanDown || upgrade || firstConnection;
  std::string to = std::string(t.address) + ":" + std::to_string(t.port);
  // Flush and refill: switching a kind on twice leaves one rule.
  if (ipt({"-t", "nat", "-F", kChain}) != 0 && any && ipt({"-t", "nat", "-N", kChain}) != 0) {
    orvLog_error("redirection: cannot make the %s chain", kChain);
    return ORVRET_INTERNAL_ERROR;
  }
  if (any) {
    // With a bridge that hands its frames to iptables, requests from one LAN host to another
    // pass here too: those are not for the redirection, but the gateway's own address is.
    std::string self = std::string(t.address) + "/32";
    if (t.lan[0] && (ipt({"-t", "nat", "-A", kChain, "-d", self.c_str(), "-p", "tcp", "--dport", "80", "-j", "DNAT",
                          "--to-destination", to.c_str()}) != 0 ||
                     ipt({"-t", "nat", "-A", kChain, "-d", t.lan, "-j", "RETURN"}) != 0)) {
      orvLog_error("redirection: cannot add the LAN's rules for %s", t.lan);
      return ORVRET_INTERNAL_ERROR;
    }
    if (ipt({"-t", "nat", "-A", kChain, "-p", "tcp", "--dport", "80", "-j", "DNAT", "--to-destination", to.c_str()}) !=
        0) {
      orvLog_error("redirection: cannot add the rule to %s", to.c_str());
      return ORVRET_INTERNAL_ERROR;
    }
    if (ipt({"-t", "nat", "-C", "PREROUTING", "-i", t.bridge, "-p", "tcp", "--dport", "80", "-j", kChain}) != 0 &&
        ipt({"-t", "nat", "-I", "PREROUTING", "-i", t.bridge, "-p", "tcp", "--dport", "80", "-j", kChain}) != 0) {
      orvLog_error("redirection: cannot hook %s into PREROUTING", kChain);
      return ORVRET_INTERNAL_ERROR;
    }
    orvLog_notice("redirection on (kinds%s%s%s) to %s", wanDown ? " 1" : "", upgrade ? " 2" : "",
                  firstConnection ? " 8" : "", to.c_str());
    return ORVRET_SUCCESS;
  }
  for (int i = 0; i < 8; i++)
    if (ipt({"-t", "nat", "-D", "PREROUTING", "-i", t.bridge, "-p", "tcp", "--dport", "80", "-j", kChain}) != 0)
      break;
  ipt({"-t", "nat", "-X", kChain});
  orvLog_notice("redirection off");
  return ORVRET_SUCCESS;
}
