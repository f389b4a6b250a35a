// libfcctl stand-in: per-host flow counters, from the flow table file when it names the host,
// otherwise a steady television stream towards the host and its small control traffic back.
#include "fcctl.h"

#include "orv_root.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mutex>

namespace {

// A multicast TV stream: 7 transport packets of 188 bytes per datagram, about 8 Mbit/s.
constexpr uint64_t kStreamPacketsPerSec = 760;
constexpr uint64_t kStreamPacketBytes = 1358;  // 1316 payload + UDP/IP/Ethernet
constexpr uint64_t kControlPacketsPerSec = 4;
constexpr uint64_t kControlPacketBytes = 90;

struct Slot {
  bool used = false;
  char ipAddr[16] = {};
  uint64_t createdMs = 0;
};

// Guards g_slots. A slot's position in the array is the queryIndex its caller holds, so slots must
// not be moved while in use.
std::mutex g_mutex;
Slot g_slots[FCCTL_MAX_QUERIES];

uint64_t nowMs()
{
  // The monotonic clock keeps a query's age from jumping when the wall clock is set.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

bool validIp(const char *ip)
{
  struct in_addr a;
  // The terminator is looked for first because inet_pton would read past a 16-byte field that
  // lacks one; the longest address takes 15 characters and the NUL.
  return memchr(ip, '\0', 16) != nullptr && inet_pton(AF_INET, ip, &a) == 1;
}

// The host's line of the flow table, if there is one.
bool fromTable(const char *ip, FcFlwStatsQuery *q)
{
  char path[ORV_PATH_MAX];
  if (orvRoot_path(FCCTL_FLOW_TABLE_FILE, path, sizeof(path)) == nullptr)
    return false;
  FILE *f = fopen(path, "r");
  if (f == nullptr)
    return false;
  char line[256];
  bool found = false;
  while (!found && fgets(line, sizeof(line), f)) {
    char host[16];
    unsigned long long tp, tb, rp, rb;
    // A line counts only if all five fields parse, so malformed ones are skipped. The address is
    // compared as text, and the first match ends the search.
    if (sscanf(line, "%15s %llu %llu %llu %llu", host, &tp, &tb, &rp, &rb) == 5 && strcmp(host, ip) == 0) {
      q->txPackets = tp;
      q->txBytes = tb;
      q->rxPackets = rp;
      q->rxBytes = rb;
      found = true;
    }
  }
  fclose(f);
  return found;
}

}  // namespace

extern "C" {

int fcCtlCreateFlwStatsQuery(void *query)
{
  auto *q = static_cast<FcFlwStatsQuery *>(query);
  if (q == nullptr || !validIp(q->ipAddr))
    return -1;
  std::lock_guard<std::mutex> g(g_mutex);
  // Takes the lowest free slot, so an index given back by a delete is handed out again. Two
  // queries for the same host get separate slots.
  for (int i = 0; i < FCCTL_MAX_QUERIES; i++) {
    if (!g_slots[i].used) {
      g_slots[i].used = true;
      snprintf(g_slots[i].ipAddr, sizeof(g_slots[i].ipAddr), "%s", q->ipAddr);
      g_slots[i].createdMs = nowMs();
      q->queryIndex = i;
      q->txPackets = q->txBytes = q->rxPackets = q->rxBytes = 0;
      return 0;
    }
  }
  return -1;
}

int fcCtlGetFlwStatsQuery(void *query)
{
  auto *q = static_cast<FcFlwStatsQuery *>(query);
  if (q == nullptr || q->queryIndex < 0 || q->queryIndex >= FCCTL_MAX_QUERIES)
    return -1;
  char ip[16];
  uint64_t created;
  {
    // The slot is copied out under the lock, so the file is read without holding up other callers.
    std::lock_guard<std::mutex> g(g_mutex);
    const Slot &s = g_slots[q->queryIndex];
    if (!s.used)
      return -1;
    memcpy(ip, s.ipAddr, sizeof(ip));
    created = s.createdMs;
  }
  // The address comes from the slot, so a caller needs only a valid queryIndex; whatever ipAddr
  // held is overwritten.
  snprintf(q->ipAddr, sizeof(q->ipAddr), "%s", ip);
  if (fromTable(ip, q))
    return 0;
  uint64_t ms = nowMs() - created;
  // Bytes are derived from the whole packets counted so far, so the two always agree: after 1500
  // ms, 1140 packets and 1548120 bytes out, 6 packets and 540 bytes back.
  q->txPackets = kStreamPacketsPerSec * ms / 1000;
  q->txBytes = q->txPackets * kStreamPacketBytes;
  q->rxPackets = kControlPacketsPerSec * ms / 1000;
  q->rxBytes = q->rxPackets * kControlPacketBytes;
  return 0;
}

int fcCtlDeleteFlwStatsQuery(int queryIndex)
{
  if (queryIndex < 0 || queryIndex >= FCCTL_MAX_QUERIES)
    return -1;
  std::lock_guard<std::mutex> g(g_mutex);
  if (!g_slots[queryIndex].used)
    return -1;
  // Clearing the slot makes a later get or a second delete of this index return -1, until a create
  // reuses it.
  g_slots[queryIndex] = Slot();
  return 0;
}

}  // extern "C"
