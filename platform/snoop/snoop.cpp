// The snooping library: turns the controller's per-reporter changes into per-port entries of the
// bridge's multicast database. An entry is made when the first reporter of (port, group, source)
// arrives and removed when the last one goes.
#include "snoop.h"

#include "mdb.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <vector>

namespace {

using Addr = std::array<uint8_t, 16>;

struct Holding {
  int proto;
  bool exclude;  // EXCLUDE record (actions 3/4); the zero source is the any-source join
  char bridge[SNOOP_IFNAME_LEN + 1];
  char port[SNOOP_IFNAME_LEN + 1];
  uint32_t portNo;
  int bridgeIndex;
  int portIndex;
  uint16_t vid;
  Addr grp, src;
  std::vector<Addr> reporters;
};

// Adding or erasing moves the elements, so a pointer from find is good only until the next change.
std::vector<Holding> g_holdings;
std::vector<snoop_call> g_calls;

size_t addrLen(int proto) { return proto == 1 ? 16 : 4; }

// An IPv4 address fills the first 4 bytes and leaves the rest zero, so whole arrays can be
// compared for both protocols. A null pointer gives the zero address, which stands for any source.
Addr toAddr(int proto, const uint8_t *p)
{
  Addr a{};
  if (p != nullptr)
    memcpy(a.data(), p, addrLen(proto));
  return a;
}

bool isZero(const Addr &a)
{
  for (uint8_t b : a)
    if (b)
      return false;
  return true;
}

// A name in the packet record may fill all 16 bytes with no terminator, so the copy has a 17th
// byte for it.
void copyName(char *dst, const char *src)
{
  memcpy(dst, src, SNOOP_IFNAME_LEN);
  dst[SNOOP_IFNAME_LEN] = '\0';
}

// A port is named by its device, or by its number alone when the change comes from the
// controller's own timers (it keeps no packet).
Holding *find(int proto, bool exclude, const char *bridge, const char *port, uint32_t portNo, const Addr &grp,
              const Addr &src)
{
  for (Holding &h : g_holdings)
    if (h.proto == proto && h.exclude == exclude && strcmp(h.bridge, bridge) == 0 &&
        (port[0] ? strcmp(h.port, port) == 0 : h.portNo == portNo) && h.grp == grp && h.src == src)
      return &h;
  return nullptr;
}

// The bridge entry of a holding: INCLUDE sources are (S, G) entries, the any-source join is
// the (*, G) entry. A source an EXCLUDE-mode host shuts out is kept as a record only: the
// port's (*, G) entry already carries the group.
bool programs(const Holding &h) { return !h.exclude || isZero(h.src); }

int kernelChange(bool add, const Holding &h)
{
  // Zero counts as success here, so a holding that is only a record is stored and dropped like the
  // others.
  if (!programs(h))
    return 0;
  return snoop::mdbChange(add, h.proto, h.bridgeIndex, h.portIndex, h.vid, h.grp.data(),
                          h.exclude ? nullptr : h.src.data());
}

void text(int proto, const Addr &a, char *buf, size_t len)
{
  if (inet_ntop(proto == 1 ? AF_INET6 : AF_INET, a.data(), buf, (socklen_t)len) == nullptr)
    snprintf(buf, len, "?");
}

// The calls a test reads back. A daemon makes calls for as long as it runs: only the latest
// ones are kept, so the record never grows without bound.
constexpr size_t kKeptCalls = 1024;

void record(const snoop_call &c)
{
  // At 1024 calls the oldest 512 are dropped in one go, leaving 513 after the new one. Indexes
  // shift and earlier pointers into the list become invalid.
  if (g_calls.size() >= kKeptCalls)
    g_calls.erase(g_calls.begin(), g_calls.begin() + kKeptCalls / 2);
  g_calls.push_back(c);
  const char *path = getenv("SNOOP_RECORD_FILE");
  if (path == nullptr || *path == '\0')
    return;
  // Opened and closed for each call, so a reader of the file finds the line as soon as the call
  // returns.
  FILE *f = fopen(path, "a");
  if (f == nullptr)
    return;
  char g[64], s[64], r[64];
  Addr ga, sa, ra;
  memcpy(ga.data(), c.grp, 16);
  memcpy(sa.data(), c.src, 16);
  memcpy(ra.data(), c.rep, 16);
  text(c.proto, ga, g, sizeof(g));
  text(c.proto, sa, s, sizeof(s));
  text(c.proto, ra, r, sizeof(r));
  fprintf(f, "%s action=%d bridge=%s port=%s portno=%u group=%s source=%s reporter=%s result=%d\n",
          c.proto == 1 ? "mld" : "igmp", c.action, c.bridge, c.port, c.port_no, g, s, r, c.result);
  fclose(f);
}

int update(int proto, const void *pkt_info, uint32_t port_no, uint16_t vid, uint32_t port_ifindex, const uint8_t *grp,
           const uint8_t *src, const uint8_t *rep, int action)
{
  snoop_call c{};
  c.proto = proto;
  c.action = action;
  c.port_no = port_no;
  if (pkt_info != nullptr) {
    copyName(c.bridge, (const char *)pkt_info);
    copyName(c.port, (const char *)pkt_info + SNOOP_IFNAME_LEN);
  }
  size_t al = addrLen(proto);
  if (grp)
    memcpy(c.grp, grp, al);
  if (src)
    memcpy(c.src, src, al);
  if (rep)
    memcpy(c.rep, rep, al);

  int result = -1;
  if (pkt_info != nullptr && grp != nullptr && rep != nullptr && action >= 1 && action <= 4) {
    Addr g = toAddr(proto, grp), s = toAddr(proto, src), r = toAddr(proto, rep);
    bool exclude = action == SNOOP_ADD_EXCLUDE || action == SNOOP_DEL_EXCLUDE;
    bool add = action == SNOOP_ADD_INCLUDE || action == SNOOP_ADD_EXCLUDE;
    Holding *h = find(proto, exclude, c.bridge, c.port, port_no, g, s);
    if (add && c.port[0] == '\0' && port_ifindex == 0) {
      result = h != nullptr ? 0 : -1;  // an entry is only made for a port the packet named
    } else if (add) {
      if (h == nullptr) {
        Holding n{};
        n.proto = proto;
        n.exclude = exclude;
        memcpy(n.bridge, c.bridge, sizeof(n.bridge));
        memcpy(n.port, c.port, sizeof(n.port));
        n.portNo = port_no;
        n.bridgeIndex = snoop::mdbIndex(c.bridge);
        n.portIndex = c.port[0] ? snoop::mdbIndex(c.port) : (int)port_ifindex;
        n.vid = vid;
        n.grp = g;
        n.src = s;
        n.reporters.push_back(r);
        result = -1;
        if (n.bridgeIndex > 0 && n.portIndex > 0) {
          snoop::mdbPrepareBridge(n.bridgeIndex);
          result = kernelChange(true, n);
        }
        if (result == 0)
          g_holdings.push_back(n);
      } else {
        bool known = false;
        for (const Addr &x : h->reporters)
          known = known || x == r;
        if (!known)
          h->reporters.push_back(r);
        result = 0;
      }
    } else {
      result = 0;
      if (h != nullptr) {
        for (size_t i = 0; i < h->reporters.size(); i++) {
          if (h->reporters[i] == r) {
            h->reporters.erase(h->reporters.begin() + (long)i);
            break;
          }
        }
        if (h->reporters.empty()) {
          result = kernelChange(false, *h);
          g_holdings.erase(g_holdings.begin() + (h - g_holdings.data()));
        }
      }
    }
  }
  c.result = result;
  record(c);
  return result == 0 ? 0 : -1;
}

}  // namespace

extern "C" {

int snoop_update_igmp(int sock, const void *pkt_info, uint32_t port_no, uint16_t vid, uint32_t port_ifindex,
                      const uint8_t *grp, const uint8_t *src, const uint8_t *rep, int action,
                      const snoop_if_entry *if_table)
{
  (void)sock;
  (void)if_table;
  return update(0, pkt_info, port_no, vid, port_ifindex, grp, src, rep, action);
}

int snoop_update_mld(int sock, const void *pkt_info, uint32_t port_no, uint16_t vid, uint32_t port_ifindex,
                     const uint8_t *grp, const uint8_t *src, const uint8_t *rep, const uint8_t *macs, int action,
                     const snoop_if_entry *if_table)
{
  (void)sock;
  (void)macs;
  (void)if_table;
  return update(1, pkt_info, port_no, vid, port_ifindex, grp, src, rep, action);
}

size_t snoop_call_count(void) { return g_calls.size(); }

// The pointer leads into the live list and holds only until the next change or clear.
const snoop_call *snoop_call_get(size_t i) { return i < g_calls.size() ? &g_calls[i] : nullptr; }

void snoop_calls_clear(void) { g_calls.clear(); }

int snoop_reporter_count(int proto, const char *bridge, const char *port, const uint8_t *grp, const uint8_t *src,
                         int exclude)
{
  if (bridge == nullptr || port == nullptr || grp == nullptr)
    return 0;
  char b[SNOOP_IFNAME_LEN + 1], p[SNOOP_IFNAME_LEN + 1];
  snprintf(b, sizeof(b), "%s", bridge);
  snprintf(p, sizeof(p), "%s", port);
  const Holding *h = p[0] ? find(proto, exclude != 0, b, p, 0, toAddr(proto, grp), toAddr(proto, src)) : nullptr;
  return h ? (int)h->reporters.size() : 0;
}

// Goes through all holdings, as one reporter may be in many groups on the port. The result counts
// the holdings it left, including those that other reporters keep alive.
int snoop_purge_reporter(int proto, const char *bridge, uint32_t port_no, const uint8_t *rep)
{
  if (bridge == nullptr || rep == nullptr)
    return 0;
  Addr r = toAddr(proto, rep);
  int dropped = 0;
  for (size_t i = 0; i < g_holdings.size();) {
    Holding &h = g_holdings[i];
    bool hit = false;
    if (h.proto == proto && h.portNo == port_no && strncmp(h.bridge, bridge, SNOOP_IFNAME_LEN) == 0) {
      for (size_t k = 0; k < h.reporters.size(); k++) {
        if (h.reporters[k] == r) {
          h.reporters.erase(h.reporters.begin() + (long)k);
          hit = true;
          break;
        }
      }
    }
    if (hit)
      dropped++;
    // After the erase the next holding sits at index i, so i advances only when nothing was
    // erased. The kernel's answer is ignored here.
    if (hit && h.reporters.empty()) {
      kernelChange(false, h);
      g_holdings.erase(g_holdings.begin() + (long)i);
    } else {
      i++;
    }
  }
  return dropped;
}

void snoop_flush(void)
{
  for (const Holding &h : g_holdings)
    kernelChange(false, h);
  g_holdings.clear();
  // What an earlier process left (it ended without cleaning up) carries the library's mark.
  snoop::mdbSweep();
}

int snoop_drop_bridge(int proto, const char *bridge)
{
  if (bridge == nullptr)
    return 0;
  int dropped = 0;
  for (size_t i = 0; i < g_holdings.size();) {
    Holding &h = g_holdings[i];
    if ((proto == 2 || h.proto == proto) && strncmp(h.bridge, bridge, SNOOP_IFNAME_LEN) == 0) {
      kernelChange(false, h);
      g_holdings.erase(g_holdings.begin() + (long)i);
      dropped++;
    } else {
      i++;
    }
  }
  return dropped;
}

void snoop_reset(void)
{
  g_holdings.clear();
  g_calls.clear();
  // Closing the socket also forgets the prepared bridges, so the next change can start in another
  // namespace.
  snoop::mdbClose();
}

}  // extern "C"
