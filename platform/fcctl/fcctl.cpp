// libfcctl stand-in: per-host flow counters, counted by the kernel. Each query is a pair of
// nftables counters ("tx" towards the host, "rx" from it) fed by rules that match the flows the
// gateway forwards for the host:
//   routed   IPv4 the gateway routes to or from the host's address (table inet orv_fcctl);
//   bridged  unicast frames the bridge passes between LAN ports to or from the host's MAC;
//   streams  IP multicast the bridge sends out of the host's port (a television stream from
//            the WAN, or one from another LAN port), link-local control and SSDP left out
//            (both in table bridge orv_fcctl).
// The host's MAC and port come from the neighbour table and the bridge's forwarding database
// at each get, so the rules follow a host that moves. Until the kernel knows the host, only
// its routed flows are counted. Nothing is made up: a host that sends and gets nothing stays
// at zero.
// Counters are read over nf_tables netlink one by one (every box at each refresh); libnftables
// is opened only for the rare rule changes and closed after each, its cache (every table of the
// namespace) and parser state given back at once.
#include "fcctl.h"

#include "counters.h"
#include "hosts.h"
#include "orv_fd.h"
#include "orv_log.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <malloc.h>
#include <nftables/libnftables.h>
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

namespace {

struct Slot {
  bool used = false;
  char ipAddr[16] = {};
  // The MAC and port the bridge rules were made for ("" while the host is not known).
  std::string mac, port;
};

std::mutex g_mutex;
Slot g_slots[FCCTL_MAX_QUERIES];
// True while the tables exist (from the first query to the last one's end).
bool g_tables = false;

// An nftables context for one call's rule changes (its netlink socket is of the caller's
// namespace). The heap it leaves is trimmed: its cache is a few MB once other daemons have
// tables, and glibc would otherwise keep that top of the heap for good.
class NftSession {
public:
  NftSession() : ctx_(nft_ctx_new(NFT_CTX_DEFAULT))
  {
    if (ctx_ != nullptr) {
      nft_ctx_buffer_output(ctx_);
      nft_ctx_buffer_error(ctx_);
    }
  }
  ~NftSession()
  {
    if (ctx_ != nullptr) {
      nft_ctx_free(ctx_);
      malloc_trim(0);
    }
  }
  NftSession(const NftSession &) = delete;
  NftSession &operator=(const NftSession &) = delete;

  // Runs nft commands; false (logged) when they were refused.
  bool run(const std::string &cmds)
  {
    if (ctx_ == nullptr)
      return false;
    if (nft_run_cmd_from_buffer(ctx_, cmds.c_str()) != 0) {
      const char *err = nft_ctx_get_error_buffer(ctx_);
      orvLog_error("flow statistics rules not applied: %s", err ? err : "");
      return false;
    }
    return true;
  }

private:
  struct nft_ctx *ctx_;
};

bool validIp(const char *ip)
{
  struct in_addr a;
  return memchr(ip, '\0', 16) != nullptr && inet_pton(AF_INET, ip, &a) == 1;
}

bool anyUsed()
{
  for (const Slot &s : g_slots)
    if (s.used)
      return true;
  return false;
}

std::string counterName(int i, const char *dir) { return "q" + std::to_string(i) + "_" + dir; }

// One query's counters and chains, its rules made again for where the host is now; one small
// transaction that touches no other query (the counters stay as they are when they exist).
// Each query has its own base chains, so a change never rewrites another's rules.
bool installQuery(NftSession &nftSession, int i)
{
  const Slot &s = g_slots[i];
  std::string n = std::to_string(i);
  std::string tx = "\"" + counterName(i, "tx") + "\"", rx = "\"" + counterName(i, "rx") + "\"";
  std::string nft = "table inet orv_fcctl {\n  counter " + counterName(i, "tx") + " {}\n  counter " + counterName(i, "rx") +
                    " {}\n  chain h" + n + " { type filter hook forward priority 0; policy accept; }\n}\n"
                    "table bridge orv_fcctl {\n  counter " + counterName(i, "tx") + " {}\n  counter " + counterName(i, "rx") +
                    " {}\n  chain h" + n + " { type filter hook forward priority 0; policy accept; }\n  chain s" + n +
                    " { type filter hook postrouting priority 0; policy accept; }\n}\n"
                    "flush chain inet orv_fcctl h" + n + "\nflush chain bridge orv_fcctl h" + n +
                    "\nflush chain bridge orv_fcctl s" + n + "\n";
  // A bridged packet that the IP hooks see too (br_netfilter) has a bridge at both ends: it is
  // counted as bridged only.
  std::string routed = "add rule inet orv_fcctl h" + n + " ", bridged = "add rule bridge orv_fcctl h" + n + " ",
              streams = "add rule bridge orv_fcctl s" + n + " ";
  nft += routed + "meta iifkind \"bridge\" meta oifkind \"bridge\" return\n";
  nft += routed + "ip daddr " + s.ipAddr + " counter name " + tx + "\n";
  nft += routed + "ip saddr " + s.ipAddr + " counter name " + rx + "\n";
  if (!s.mac.empty()) {
    nft += bridged + "ether daddr " + s.mac + " counter name " + tx + "\n";
    // What the host floods (its ARP, its IPv6 housekeeping) is no flow of its own.
    nft += bridged + "ether saddr " + s.mac + " ether daddr & 01:00:00:00:00:00 == 00:00:00:00:00:00 counter name " + rx +
           "\n";
  }
  if (!s.port.empty()) {
    nft += streams + "oifname \"" + s.port +
           "\" ip daddr 224.0.0.0/4 ip daddr != 224.0.0.0/24 ip daddr != 239.255.255.250 counter name " + tx + "\n";
    nft += streams + "oifname \"" + s.port + "\" ip6 daddr ff00::/8 ip6 daddr != ff02::/16 ip6 daddr != ff05::c counter name " +
           tx + "\n";
  }
  return nftSession.run(nft);
}

// The query's chains and counters go (its counters may be made again for a later query).
bool removeQuery(NftSession &nftSession, int i)
{
  std::string n = std::to_string(i), nft;
  for (const char *chain : {"inet orv_fcctl h", "bridge orv_fcctl h", "bridge orv_fcctl s"})
    nft += std::string("flush chain ") + chain + n + "\ndelete chain " + chain + n + "\n";
  for (const char *family : {"inet", "bridge"})
    for (const char *dir : {"tx", "rx"})
      nft += std::string("delete counter ") + family + " orv_fcctl " + counterName(i, dir) + "\n";
  return nftSession.run(nft);
}

// Makes the tables for the first query, from empty (those of a previous run of the program
// counted for queries that are gone).
bool openTables(NftSession &nft)
{
  if (g_tables)
    return true;
  g_tables = nft.run("table inet orv_fcctl {}\ndelete table inet orv_fcctl\ntable bridge orv_fcctl {}\n"
             "delete table bridge orv_fcctl\ntable inet orv_fcctl {}\ntable bridge orv_fcctl {}\n");
  return g_tables;
}

// The tables go with the last query.
void closeTablesIfIdle(NftSession &nft)
{
  if (!g_tables || anyUsed())
    return;
  nft.run("table inet orv_fcctl {}\ndelete table inet orv_fcctl\ntable bridge orv_fcctl {}\ndelete table bridge orv_fcctl\n");
  g_tables = false;
}

std::string macText(const unsigned char m[6])
{
  char b[18];
  snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return b;
}

// Where the host is now, as the neighbour table and the bridge have it; true when that moved
// its bridge rules. A host the kernel has lost sight of is still counted where it was.
bool locate(Slot &s)
{
  unsigned char mac[6];
  if (!fcctl::hostMac(s.ipAddr, mac))
    return false;
  std::string m = macText(mac), port = fcctl::hostPort(mac);
  // A box that only listens to its stream may age out of the bridge's database: it is still on
  // the port it was last seen on.
  if (port.empty() && m == s.mac)
    port = s.port;
  if (m == s.mac && port == s.port)
    return false;
  s.mac = m;
  s.port = port;
  return true;
}

}  // namespace

extern "C" {

int fcCtlCreateFlwStatsQuery(void *query)
{
  auto *q = static_cast<FcFlwStatsQuery *>(query);
  if (q == nullptr || !validIp(q->ipAddr))
    return -1;
  std::lock_guard<std::mutex> g(g_mutex);
  for (int i = 0; i < FCCTL_MAX_QUERIES; i++) {
    Slot &s = g_slots[i];
    if (s.used)
      continue;
    NftSession nft;
    if (!openTables(nft))
      return -1;
    s = Slot();
    s.used = true;
    snprintf(s.ipAddr, sizeof(s.ipAddr), "%s", q->ipAddr);
    locate(s);
    // Its counters are new (a query's go with it), so they start at zero.
    if (!installQuery(nft, i)) {
      s = Slot();
      closeTablesIfIdle(nft);
      return -1;
    }
    q->queryIndex = i;
    q->txPackets = q->txBytes = q->rxPackets = q->rxBytes = 0;
    return 0;
  }
  return -1;
}

int fcCtlGetFlwStatsQuery(void *query)
{
  auto *q = static_cast<FcFlwStatsQuery *>(query);
  if (q == nullptr || q->queryIndex < 0 || q->queryIndex >= FCCTL_MAX_QUERIES)
    return -1;
  std::lock_guard<std::mutex> g(g_mutex);
  Slot &s = g_slots[q->queryIndex];
  if (!s.used || !g_tables)
    return -1;
  if (locate(s)) {
    NftSession nft;
    if (!installQuery(nft, q->queryIndex))
      return -1;
  }
  OrvFd fd(fcctl::openCounterSocket());
  if (!fd)
    return -1;
  FcFlwStatsQuery got = *q;
  got.txPackets = got.txBytes = got.rxPackets = got.rxBytes = 0;
  std::string tx = counterName(q->queryIndex, "tx"), rx = counterName(q->queryIndex, "rx");
  // The query's counters in both tables.
  for (uint8_t family : {(uint8_t)NFPROTO_INET, (uint8_t)NFPROTO_BRIDGE}) {
    if (!fcctl::addCounter(fd.get(), family, "orv_fcctl", tx.c_str(), &got.txPackets, &got.txBytes) ||
        !fcctl::addCounter(fd.get(), family, "orv_fcctl", rx.c_str(), &got.rxPackets, &got.rxBytes))
      return -1;
  }
  snprintf(got.ipAddr, sizeof(got.ipAddr), "%s", s.ipAddr);
  *q = got;
  return 0;
}

int fcCtlDeleteFlwStatsQuery(int queryIndex)
{
  if (queryIndex < 0 || queryIndex >= FCCTL_MAX_QUERIES)
    return -1;
  std::lock_guard<std::mutex> g(g_mutex);
  if (!g_slots[queryIndex].used)
    return -1;
  g_slots[queryIndex] = Slot();
  NftSession nft;
  if (g_tables)
    removeQuery(nft, queryIndex);
  closeTablesIfIdle(nft);
  return 0;
}

}  // extern "C"
