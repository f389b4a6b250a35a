// What the controller tells the snooping module that concerns the entries this library made:
// a reporter that moved to another port, and the clean-up of everything. The holdings live in
// the controller's process, so the module's side of these messages is carried out here.
#include "snoop.h"

#include <string.h>

namespace {

constexpr size_t kHeaderLen = 20;
constexpr uint16_t kNetlinkType = 5;
constexpr uint16_t kIfChange = 8;
constexpr uint16_t kMcCleanup = 9;
constexpr size_t kIfChangeProtoAt = 16;
constexpr uint16_t kIgmpPurgeReporter = 12;
constexpr uint16_t kMldPurgeReporter = 13;
constexpr size_t kPurgePortAt = 16;
constexpr size_t kPurgeReporterAt = 20;

}  // namespace

extern "C" int snoop_kernel_notify(const void *msg, size_t len)
{
  if (msg == nullptr || len < kHeaderLen)
    return -1;
  const uint8_t *m = (const uint8_t *)msg;
  uint16_t nlType, type, payloadLen;
  memcpy(&nlType, m + 4, 2);
  memcpy(&type, m + 16, 2);
  memcpy(&payloadLen, m + 18, 2);
  if (nlType != kNetlinkType || kHeaderLen + (size_t)payloadLen > len)
    return -1;
  const uint8_t *p = m + kHeaderLen;
  switch (type) {
  case kMcCleanup: snoop_flush(); return 0;
  case kIfChange: {
    // The 16-byte form (a WAN interface changed mode) concerns no bridge entry.
    if (payloadLen < kIfChangeProtoAt + 4)
      return 0;
    char name[SNOOP_IFNAME_LEN + 1];
    memcpy(name, p, SNOOP_IFNAME_LEN);
    name[SNOOP_IFNAME_LEN] = '\0';
    uint32_t proto;
    memcpy(&proto, p + kIfChangeProtoAt, 4);
    if (proto > 2)
      return 0;
    return snoop_drop_bridge((int)proto, name);
  }
  case kIgmpPurgeReporter:
  case kMldPurgeReporter: {
    int proto = type == kMldPurgeReporter ? 1 : 0;
    size_t need = kPurgeReporterAt + (proto == 1 ? 16 : 4);
    if (payloadLen < need)
      return -1;
    char bridge[SNOOP_IFNAME_LEN + 1];
    memcpy(bridge, p, SNOOP_IFNAME_LEN);
    bridge[SNOOP_IFNAME_LEN] = '\0';
    return snoop_purge_reporter(proto, bridge, p[kPurgePortAt], p + kPurgeReporterAt);
  }
  default: return 0;
  }
}
