// Port discovery: /sys/class/net/<bridge>/brif lists the ports, brport/port_no gives the
// bridge's number of each, the same number the bridge's forwarding database shows.
#include "ports.h"

#include "orv.h"

#include <dirent.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace snoopd {
namespace {

bool readNumber(const char *path, uint32_t *out)
{
  FILE *f = fopen(path, "r");
  if (f == nullptr)
    return false;
  char line[32] = "";
  bool ok = fgets(line, sizeof(line), f) != nullptr;
  fclose(f);
  if (!ok)
    return false;
  char *end = nullptr;
  unsigned long v = strtoul(line, &end, 0);
  if (end == line || v > 0xFFFFFFFFul)
    return false;
  *out = (uint32_t)v;
  return true;
}

void scanBridge(const std::string &bridge, std::vector<PortIdentity> *out)
{
  uint32_t brIndex = if_nametoindex(bridge.c_str());
  if (brIndex == 0)
    return;
  char dir[128];
  snprintf(dir, sizeof(dir), "/sys/class/net/%s/brif", bridge.c_str());
  DIR *d = opendir(dir);
  if (d == nullptr)
    return;
  while (dirent *e = readdir(d)) {
    size_t nameLen = strlen(e->d_name);
    if (e->d_name[0] == '.' || nameLen >= kNameLen)
      continue;
    PortIdentity p{};
    memcpy(p.bridge, bridge.c_str(), std::min(bridge.size(), kNameLen - 1));
    memcpy(p.port, e->d_name, nameLen);
    p.bridgeIfindex = brIndex;
    p.portIfindex = if_nametoindex(p.port);
    char path[128];
    snprintf(path, sizeof(path), "/sys/class/net/%s/brport/port_no", p.port);
    // A port that left while we looked is found again by the next scan.
    if (p.portIfindex == 0 || !readNumber(path, &p.portNo))
      continue;
    out->push_back(p);
  }
  closedir(d);
}

}  // namespace

std::vector<PortIdentity> scanPorts(const std::vector<std::string> &bridges)
{
  std::vector<PortIdentity> ports;
  for (const std::string &b : bridges)
    scanBridge(b, &ports);
  return ports;
}

std::vector<std::string> bridgeList(const char *arg)
{
  std::vector<std::string> out;
  std::string s(arg ? arg : "");
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string name = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // A name of a folder in /sys: no slash, no dot names.
    bool fits = !name.empty() && name.size() < kNameLen && name.find('/') == std::string::npos && name != "." &&
                name != "..";
    if (fits)
      out.push_back(name);
    else if (!name.empty())
      orvLog_error("bridge name %s ignored", name.c_str());
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
  return out;
}

}  // namespace snoopd
