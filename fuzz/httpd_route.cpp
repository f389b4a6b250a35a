// Requests to the page server's handlers (method and path as the HTTP library hands them over)
// against a gateway whose host names and group texts come from the input too: no crash, and no
// text from outside reaches a page unescaped.
#include "httpd.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '\n') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += (char)data[i];
    }
  }
  parts.push_back(cur);
  httpd::Snapshot s;
  s.ok = parts.size() > 2 && !parts[2].empty() && parts[2][0] != '!';
  s.nowSec = 100000;
  s.wan.stateSinceSec = parts.size() > 3 ? (uint64_t)parts[3].size() * 977 : 0;
  s.wan.state = (uint32_t)(size % 6);
  s.kindWanDown = size & 1;
  s.kindUpgrade = size & 2;
  s.kindFirst = size & 4;
  const std::string marker = "\x01<x\"'>";
  for (size_t i = 4; i < parts.size() && i < 40; i++) {
    httpd::Host h;
    h.name = parts[i] + marker;
    h.mac = parts[i];
    h.ipv6 = {parts[i]};
    s.hosts.push_back(h);
    s.groups.push_back({parts[i], parts[i], parts[i], false});
    s.hourly.push_back({parts[i], (uint32_t)i, 0, (uint32_t)(i * 7), 0, 0, 0});
  }
  bool cont = false;
  for (httpd::Listener where : {httpd::Listener::Status, httpd::Listener::Redirect}) {
    httpd::Response r = httpd::route(where, parts.empty() ? "" : parts[0], parts.size() > 1 ? parts[1] : "/", s,
                                     &cont);
    if (r.body.find(marker) != std::string::npos || r.body.find("<x\"") != std::string::npos)
      abort();
  }
  return 0;
}
