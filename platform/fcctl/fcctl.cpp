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
// Rules and counters are made and read over nf_tables netlink directly: each change is one
// small transaction, each read one message per counter, with no ruleset cache (the kernel's
// tables of every other daemon stay out of this process) and no parser.
#include "fcctl.h"

#include "counters.h"
#include "hosts.h"
#include "nfbatch.h"
#include "orv_fd.h"
#include "orv_log.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>
#include <linux/netfilter_bridge.h>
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

const char kTable[] = "orv_fcctl";
constexpr uint8_t kInet = NFPROTO_INET, kBridge = NFPROTO_BRIDGE;

// Sends one transaction; false (logged) when the kernel refused it.
bool commit(fcctl::NfBatch &b)
{
  OrvFd fd(fcctl::openNfSocket());
  std::string error = "no netlink socket";
  if (fd && b.commit(fd.get(), &error))
    return true;
  orvLog_error("flow statistics rules not applied: %s", error.c_str());
  return false;
}

void tableAdd(fcctl::NfBatch &b, uint8_t family)
{
  b.message(NFT_MSG_NEWTABLE, NLM_F_CREATE, family);
  b.putString(NFTA_TABLE_NAME, kTable);
  b.putU32(NFTA_TABLE_FLAGS, 0);
}

void tableDelete(fcctl::NfBatch &b, uint8_t family)
{
  b.message(NFT_MSG_DELTABLE, 0, family);
  b.putString(NFTA_TABLE_NAME, kTable);
}

// A counter made only where it is missing, so one that exists keeps its figures.
void counterAdd(fcctl::NfBatch &b, uint8_t family, const std::string &name)
{
  b.message(NFT_MSG_NEWOBJ, NLM_F_CREATE, family);
  b.putString(NFTA_OBJ_TABLE, kTable);
  b.putString(NFTA_OBJ_NAME, name.c_str());
  b.putU32(NFTA_OBJ_TYPE, NFT_OBJECT_COUNTER);
  size_t data = b.beginNest(NFTA_OBJ_DATA);
  uint64_t zero = 0;
  b.putBytes(NFTA_COUNTER_BYTES, &zero, sizeof(zero));
  b.putBytes(NFTA_COUNTER_PACKETS, &zero, sizeof(zero));
  b.endNest(data);
}

void counterDelete(fcctl::NfBatch &b, uint8_t family, const std::string &name)
{
  b.message(NFT_MSG_DELOBJ, 0, family);
  b.putString(NFTA_OBJ_TABLE, kTable);
  b.putString(NFTA_OBJ_NAME, name.c_str());
  b.putU32(NFTA_OBJ_TYPE, NFT_OBJECT_COUNTER);
}

// A filter base chain at priority 0 that accepts by default (hook: NF_INET_* or NF_BR_*).
void chainAdd(fcctl::NfBatch &b, uint8_t family, const std::string &name, uint32_t hook)
{
  b.message(NFT_MSG_NEWCHAIN, NLM_F_CREATE, family);
  b.putString(NFTA_CHAIN_TABLE, kTable);
  b.putString(NFTA_CHAIN_NAME, name.c_str());
  size_t h = b.beginNest(NFTA_CHAIN_HOOK);
  b.putU32(NFTA_HOOK_HOOKNUM, hook);
  b.putU32(NFTA_HOOK_PRIORITY, 0);
  b.endNest(h);
  b.putU32(NFTA_CHAIN_POLICY, NF_ACCEPT);
  b.putString(NFTA_CHAIN_TYPE, "filter");
}

void chainFlush(fcctl::NfBatch &b, uint8_t family, const std::string &name)
{
  b.message(NFT_MSG_DELRULE, 0, family);
  b.putString(NFTA_RULE_TABLE, kTable);
  b.putString(NFTA_RULE_CHAIN, name.c_str());
}

void chainDelete(fcctl::NfBatch &b, uint8_t family, const std::string &name)
{
  b.message(NFT_MSG_DELCHAIN, 0, family);
  b.putString(NFTA_CHAIN_TABLE, kTable);
  b.putString(NFTA_CHAIN_NAME, name.c_str());
}

// One rule appended to a chain, its expressions in order: the kernel's form of what nft
// writes as, e.g., "ip daddr 192.168.1.40 counter name q0_tx" (register 1 carries each value
// from its load to its comparison).
class Rule {
public:
  Rule(fcctl::NfBatch &b, uint8_t family, const std::string &chain) : b_(b)
  {
    b_.message(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND, family);
    b_.putString(NFTA_RULE_TABLE, kTable);
    b_.putString(NFTA_RULE_CHAIN, chain.c_str());
    exprs_ = b_.beginNest(NFTA_RULE_EXPRESSIONS);
  }
  ~Rule() { b_.endNest(exprs_); }
  Rule(const Rule &) = delete;
  Rule &operator=(const Rule &) = delete;

  Rule &meta(uint32_t key)
  {
    size_t d = begin("meta");
    b_.putU32(NFTA_META_DREG, NFT_REG_1);
    b_.putU32(NFTA_META_KEY, key);
    return end(d);
  }
  Rule &payload(uint32_t base, uint32_t offset, uint32_t len)
  {
    size_t d = begin("payload");
    b_.putU32(NFTA_PAYLOAD_DREG, NFT_REG_1);
    b_.putU32(NFTA_PAYLOAD_BASE, base);
    b_.putU32(NFTA_PAYLOAD_OFFSET, offset);
    b_.putU32(NFTA_PAYLOAD_LEN, len);
    return end(d);
  }
  Rule &cmp(uint32_t op, const void *value, size_t len)
  {
    size_t d = begin("cmp");
    b_.putU32(NFTA_CMP_SREG, NFT_REG_1);
    b_.putU32(NFTA_CMP_OP, op);
    size_t v = b_.beginNest(NFTA_CMP_DATA);
    b_.putBytes(NFTA_DATA_VALUE, value, len);
    b_.endNest(v);
    return end(d);
  }
  // Register 1 &= mask (the xor part of the kernel's bitwise is zero).
  Rule &mask(const void *m, size_t len)
  {
    unsigned char zero[16] = {};
    size_t d = begin("bitwise");
    b_.putU32(NFTA_BITWISE_SREG, NFT_REG_1);
    b_.putU32(NFTA_BITWISE_DREG, NFT_REG_1);
    b_.putU32(NFTA_BITWISE_LEN, (uint32_t)len);
    size_t v = b_.beginNest(NFTA_BITWISE_MASK);
    b_.putBytes(NFTA_DATA_VALUE, m, len);
    b_.endNest(v);
    v = b_.beginNest(NFTA_BITWISE_XOR);
    b_.putBytes(NFTA_DATA_VALUE, zero, len);
    b_.endNest(v);
    return end(d);
  }
  Rule &counter(const std::string &name)
  {
    size_t d = begin("objref");
    b_.putU32(NFTA_OBJREF_IMM_TYPE, NFT_OBJECT_COUNTER);
    b_.putString(NFTA_OBJREF_IMM_NAME, name.c_str());
    return end(d);
  }
  Rule &verdictReturn()
  {
    size_t d = begin("immediate");
    b_.putU32(NFTA_IMMEDIATE_DREG, NFT_REG_VERDICT);
    size_t data = b_.beginNest(NFTA_IMMEDIATE_DATA), verdict = b_.beginNest(NFTA_DATA_VERDICT);
    b_.putU32(NFTA_VERDICT_CODE, (uint32_t)NFT_RETURN);
    b_.endNest(verdict);
    b_.endNest(data);
    return end(d);
  }

  // The comparisons nft makes of its words: an interface name or kind is matched on all
  // IFNAMSIZ bytes, so "p1" is not "p10".
  Rule &name(uint32_t key, const std::string &text)
  {
    char padded[IFNAMSIZ] = {};
    snprintf(padded, sizeof(padded), "%s", text.c_str());
    return meta(key).cmp(NFT_CMP_EQ, padded, sizeof(padded));
  }
  Rule &mac(uint32_t offset, const unsigned char m[6])
  {
    return payload(NFT_PAYLOAD_LL_HEADER, offset, 6).cmp(NFT_CMP_EQ, m, 6);
  }
  // The network header is IPv4 (nft's dependency: nfproto in inet tables, the ethertype in
  // bridge tables).
  Rule &ipv4(uint8_t family)
  {
    if (family == kInet) {
      uint8_t proto = NFPROTO_IPV4;
      return meta(NFT_META_NFPROTO).cmp(NFT_CMP_EQ, &proto, 1);
    }
    uint16_t proto = htons(ETH_P_IP);
    return meta(NFT_META_PROTOCOL).cmp(NFT_CMP_EQ, &proto, 2);
  }
  Rule &ipv6()
  {
    uint16_t proto = htons(ETH_P_IPV6);
    return meta(NFT_META_PROTOCOL).cmp(NFT_CMP_EQ, &proto, 2);
  }
  Rule &network(uint32_t offset, uint32_t op, const void *value, size_t len)
  {
    return payload(NFT_PAYLOAD_NETWORK_HEADER, offset, (uint32_t)len).cmp(op, value, len);
  }

private:
  size_t begin(const char *name)
  {
    size_t e = b_.beginNest(NFTA_LIST_ELEM);
    b_.putString(NFTA_EXPR_NAME, name);
    size_t d = b_.beginNest(NFTA_EXPR_DATA);
    elem_ = e;
    return d;
  }
  Rule &end(size_t data)
  {
    b_.endNest(data);
    b_.endNest(elem_);
    return *this;
  }

  fcctl::NfBatch &b_;
  size_t exprs_ = 0, elem_ = 0;
};

bool validIp(const char *ip)
{
  struct in_addr a;
  // The terminator is looked for first because inet_pton would read past a 16-byte field that
  // lacks one; the longest address takes 15 characters and the NUL.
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
bool installQuery(int i)
{
  const Slot &s = g_slots[i];
  std::string n = std::to_string(i), tx = counterName(i, "tx"), rx = counterName(i, "rx");
  std::string h = "h" + n, streams = "s" + n;
  fcctl::NfBatch b;
  for (uint8_t family : {kInet, kBridge}) {
    counterAdd(b, family, tx);
    counterAdd(b, family, rx);
    chainAdd(b, family, h, family == kInet ? (uint32_t)NF_INET_FORWARD : (uint32_t)NF_BR_FORWARD);
  }
  chainAdd(b, kBridge, streams, NF_BR_POST_ROUTING);
  chainFlush(b, kInet, h);
  chainFlush(b, kBridge, h);
  chainFlush(b, kBridge, streams);

  in_addr ip;
  inet_pton(AF_INET, s.ipAddr, &ip);
  // A bridged packet that the IP hooks see too (br_netfilter) has a bridge at both ends: it is
  // counted as bridged only.
  Rule(b, kInet, h).name(NFT_META_IIFKIND, "bridge").name(NFT_META_OIFKIND, "bridge").verdictReturn();
  Rule(b, kInet, h).ipv4(kInet).network(16, NFT_CMP_EQ, &ip, 4).counter(tx);
  Rule(b, kInet, h).ipv4(kInet).network(12, NFT_CMP_EQ, &ip, 4).counter(rx);
  unsigned char mac[6];
  if (!s.mac.empty() && sscanf(s.mac.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &mac[0], &mac[1], &mac[2], &mac[3],
                               &mac[4], &mac[5]) == 6) {
    Rule(b, kBridge, h).mac(0, mac).counter(tx);
    // What the host floods (its ARP, its IPv6 housekeeping) is no flow of its own.
    const unsigned char group[6] = {1, 0, 0, 0, 0, 0}, none[6] = {};
    Rule(b, kBridge, h)
        .mac(6, mac)
        .payload(NFT_PAYLOAD_LL_HEADER, 0, 6)
        .mask(group, 6)
        .cmp(NFT_CMP_EQ, none, 6)
        .counter(rx);
  }
  if (!s.port.empty()) {
    // IP multicast out of the port, without link-local control (224.0.0.0/24, ff02::/16) and
    // SSDP (239.255.255.250, ff05::c).
    const unsigned char v4Top[4] = {0xf0, 0, 0, 0}, v4Mcast[4] = {224, 0, 0, 0}, v4Ssdp[4] = {239, 255, 255, 250};
    Rule(b, kBridge, streams)
        .name(NFT_META_OIFNAME, s.port)
        .ipv4(kBridge)
        .payload(NFT_PAYLOAD_NETWORK_HEADER, 16, 4)
        .mask(v4Top, 4)
        .cmp(NFT_CMP_EQ, v4Mcast, 4)
        .network(16, NFT_CMP_NEQ, v4Mcast, 3)
        .network(16, NFT_CMP_NEQ, v4Ssdp, 4)
        .counter(tx);
    const unsigned char v6Mcast[1] = {0xff}, v6Link[2] = {0xff, 0x02};
    in6_addr v6Ssdp;
    inet_pton(AF_INET6, "ff05::c", &v6Ssdp);
    Rule(b, kBridge, streams)
        .name(NFT_META_OIFNAME, s.port)
        .ipv6()
        .network(24, NFT_CMP_EQ, v6Mcast, 1)
        .network(24, NFT_CMP_NEQ, v6Link, 2)
        .network(24, NFT_CMP_NEQ, &v6Ssdp, 16)
        .counter(tx);
  }
  return commit(b);
}

// The query's chains and counters go (its counters may be made again for a later query).
bool removeQuery(int i)
{
  std::string n = std::to_string(i);
  fcctl::NfBatch b;
  for (auto [family, chain] : {std::pair{kInet, "h"}, std::pair{kBridge, "h"}, std::pair{kBridge, "s"}}) {
    chainFlush(b, family, chain + n);
    chainDelete(b, family, chain + n);
  }
  for (uint8_t family : {kInet, kBridge})
    for (const char *dir : {"tx", "rx"})
      counterDelete(b, family, counterName(i, dir));
  return commit(b);
}

// Makes the tables for the first query, from empty (those of a previous run of the program
// counted for queries that are gone).
bool openTables()
{
  if (g_tables)
    return true;
  fcctl::NfBatch b;
  for (uint8_t family : {kInet, kBridge}) {
    tableAdd(b, family);
    tableDelete(b, family);
    tableAdd(b, family);
  }
  g_tables = commit(b);
  return g_tables;
}

// The tables go with the last query.
void closeTablesIfIdle()
{
  if (!g_tables || anyUsed())
    return;
  fcctl::NfBatch b;
  for (uint8_t family : {kInet, kBridge}) {
    tableAdd(b, family);
    tableDelete(b, family);
  }
  commit(b);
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
    if (!openTables())
      return -1;
    s = Slot();
    s.used = true;
    snprintf(s.ipAddr, sizeof(s.ipAddr), "%s", q->ipAddr);
    locate(s);
    // Its counters are new (a query's go with it), so they start at zero.
    if (!installQuery(i)) {
      s = Slot();
      closeTablesIfIdle();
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
  if (locate(s) && !installQuery(q->queryIndex))
    return -1;
  OrvFd fd(fcctl::openNfSocket());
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
  if (g_tables)
    removeQuery(queryIndex);
  closeTablesIfIdle();
  return 0;
}

}  // extern "C"
