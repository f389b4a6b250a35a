// Multicast forwarding for kernels without multicast routing: the VIFs and forwarding-cache
// entries a router sets are mirrored into nftables netdev rules that duplicate each (S,G)
// stream from its upstream device to the downstream devices whose TTL threshold it passes.
// `nft list table netdev orv_mroute` shows them. Used where MRT_INIT / MRT6_INIT are refused and "/etc/orv/mroute.conf" says "backend=nft".
#include "mroute.h"
#include "orv_log.h"
#include "orv_root.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <linux/mroute.h>
#include <linux/mroute6.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <nftables/libnftables.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Keeps a userspace copy of the interfaces and forwarding entries a router sets, and turns it into
// nftables rules. mroute_nft_backend hands each option to backend, which checks the record and
// updates the tables of its address family. apply then writes the rules of both families to one
// file and has nft load it. Adding an interface changes the tables alone, so rules that use it
// come with the next apply.
struct Vif {
  bool used = false;
  std::string dev;
  unsigned threshold = 1;
};

// The order follows the raw network-order values and has no numeric meaning; the map just needs it
// to be consistent.
struct Key4 {
  in_addr_t origin, group;
  bool operator<(const Key4 &o) const { return origin != o.origin ? origin < o.origin : group < o.group; }
};
struct Mfc4 {
  unsigned parent;
  unsigned char ttls[MAXVIFS];
};

struct Key6 {
  in6_addr origin, group;
  bool operator<(const Key6 &o) const
  {
    int c = memcmp(&origin, &o.origin, sizeof origin);
    return c ? c < 0 : memcmp(&group, &o.group, sizeof group) < 0;
  }
};
struct Mfc6 {
  unsigned parent;
  if_set ifset;
};

Vif g_vifs[MAXVIFS], g_mifs[MAXMIFS];
std::map<Key4, Mfc4> g_mfc4;
std::map<Key6, Mfc6> g_mfc6;

// The name goes into the nft file as text, so a quote, space or brace in it would change the
// rules. Also refuses the empty name that the lookups below return on failure, and names over 15
// characters.
bool validDev(const std::string &d)
{
  if (d.empty() || d.size() >= IFNAMSIZ)
    return false;
  for (char c : d)
    if (!isalnum((unsigned char)c) && c != '.' && c != '-' && c != '_')
      return false;
  return true;
}

std::string devByAddress(in_addr a)
{
  ifaddrs *ifa = nullptr;
  std::string dev;
  if (getifaddrs(&ifa) != 0)
    return dev;
  for (ifaddrs *i = ifa; i; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
        ((sockaddr_in *)i->ifa_addr)->sin_addr.s_addr == a.s_addr) {
      dev = i->ifa_name;
      break;
    }
  freeifaddrs(ifa);
  return dev;
}

std::string devByIndex(unsigned idx)
{
  char name[IF_NAMESIZE];
  return if_indextoname(idx, name) ? name : "";
}

std::string text4(in_addr_t a)
{
  char b[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

std::string text6(const in6_addr &a)
{
  char b[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a, b, sizeof b);
  return b;
}

// The table is static rules over sets: per upstream device one ingress chain, and in it per
// downstream interface (and TTL threshold) one rule matching a set of (group, source) pairs, or
// of groups for any-source entries. A forwarding-cache change only adds and deletes the
// elements of the entry that changed, in one transaction through libnftables in process: no
// process start, and the cost does not grow with the number of streams forwarded.
struct Slot {
  std::string chainDev;  // the upstream device whose ingress chain holds the rule
  std::string type;      // the set's element type
  std::string rule;      // the rule, after the chain name
};

struct Elem {
  std::string set, value;
  std::string key;  // the value as the kernel holds it: group, then source
  bool operator<(const Elem &o) const { return set != o.set ? set < o.set : value < o.value; }
};

std::map<std::string, Slot> g_slots;  // sets (and their rule) in the table now
std::set<std::string> g_chains;       // upstream devices with their chain in the table now
std::set<Elem> g_elems;               // elements in the sets now
bool g_tableMade = false;
bool g_stale = true;  // the table may differ from what is recorded: make it again at the next change

// Runs nft commands in process, in the caller's namespace. The library and its cache of the
// namespace's whole ruleset (megabytes in a gateway's) are let go after: tables, chains and sets
// change rarely, elements go by netlink (below).
bool nftRun(const std::string &cmds)
{
  void *lib = dlopen("libnftables.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    orvLog_error("multicast forwarding: no libnftables (%s)", dlerror());
    return false;
  }
  auto ctxNew = (nft_ctx * (*)(uint32_t)) dlsym(lib, "nft_ctx_new");
  auto ctxFree = (void (*)(nft_ctx *))dlsym(lib, "nft_ctx_free");
  auto bufferError = (int (*)(nft_ctx *))dlsym(lib, "nft_ctx_buffer_error");
  auto bufferOutput = (int (*)(nft_ctx *))dlsym(lib, "nft_ctx_buffer_output");
  auto errorBuffer = (const char *(*)(nft_ctx *))dlsym(lib, "nft_ctx_get_error_buffer");
  auto run = (int (*)(nft_ctx *, const char *))dlsym(lib, "nft_run_cmd_from_buffer");
  bool ok = false;
  nft_ctx *ctx = nullptr;
  if (ctxNew && ctxFree && bufferError && bufferOutput && errorBuffer && run && (ctx = ctxNew(NFT_CTX_DEFAULT))) {
    bufferError(ctx);
    bufferOutput(ctx);
    ok = run(ctx, cmds.c_str()) == 0;
    if (!ok) {
      const char *err = errorBuffer(ctx);
      orvLog_error("multicast forwarding rules not applied: %s", err ? err : "");
    }
    ctxFree(ctx);
  } else {
    orvLog_error("multicast forwarding: libnftables unusable");
  }
  dlclose(lib);
  malloc_trim(0);
  return ok;
}

// Element changes, the frequent ones, go to nf_tables as one netlink batch of our own: libnftables
// would first list every table, chain and set of the namespace (a dozen round trips).
int g_nl = -1;
uint32_t g_nlSeq = 0;

// A new socket at INIT: the router may have moved to another namespace since.
void nftReset()
{
  if (g_nl >= 0)
    close(g_nl);
  g_nl = -1;
}

struct Batch {
  std::string b;
  std::vector<size_t> nests;
  unsigned acks = 0;
  void msg(uint16_t type, uint16_t flags, uint8_t family, uint16_t resId)
  {
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = (uint16_t)(NLM_F_REQUEST | flags);
    h.nlmsg_seq = ++g_nlSeq;
    nfgenmsg g{};
    g.nfgen_family = family;
    g.version = NFNETLINK_V0;
    g.res_id = htons(resId);
    start = b.size();
    b.append((const char *)&h, sizeof h);
    b.append((const char *)&g, sizeof g);
    if (flags & NLM_F_ACK)
      acks++;
  }
  void end() { ((nlmsghdr *)&b[start])->nlmsg_len = (uint32_t)(b.size() - start); }
  void attr(uint16_t type, const void *data, size_t len)
  {
    nlattr a{};
    a.nla_len = (uint16_t)(NLA_HDRLEN + len);
    a.nla_type = type;
    b.append((const char *)&a, sizeof a);
    b.append((const char *)data, len);
    b.append(NLA_ALIGN(len) - len, '\0');
  }
  void open(uint16_t type)
  {
    nests.push_back(b.size());
    attr((uint16_t)(type | NLA_F_NESTED), nullptr, 0);
  }
  void close()
  {
    ((nlattr *)&b[nests.back()])->nla_len = (uint16_t)(b.size() - nests.back());
    nests.pop_back();
  }
  size_t start = 0;
};

// The elements added to and deleted from existing sets, in one transaction.
bool sendElems(const std::map<std::string, std::vector<const Elem *>> &adds,
               const std::map<std::string, std::vector<const Elem *>> &dels)
{
  if (g_nl < 0) {
    g_nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    timeval tv{2, 0};  // the kernel answers at once: never wait long for a lost answer
    if (g_nl < 0 || bind(g_nl, (sockaddr *)&sa, sizeof sa) != 0 ||
        setsockopt(g_nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      if (g_nl >= 0)
        ::close(g_nl);
      g_nl = -1;
      return false;
    }
  }
  Batch m;
  m.msg(NFNL_MSG_BATCH_BEGIN, 0, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
  m.end();
  uint32_t first = g_nlSeq + 1;
  for (int pass = 0; pass < 2; pass++)
    for (auto &[set, elems] : pass == 0 ? dels : adds) {
      m.msg((uint16_t)((NFNL_SUBSYS_NFTABLES << 8) | (pass == 0 ? NFT_MSG_DELSETELEM : NFT_MSG_NEWSETELEM)),
            (uint16_t)(NLM_F_ACK | (pass == 0 ? 0 : NLM_F_CREATE)), NFPROTO_NETDEV, 0);
      m.attr(NFTA_SET_ELEM_LIST_TABLE, "orv_mroute", sizeof "orv_mroute");
      m.attr(NFTA_SET_ELEM_LIST_SET, set.c_str(), set.size() + 1);
      m.open(NFTA_SET_ELEM_LIST_ELEMENTS);
      for (const Elem *e : elems) {
        m.open(NFTA_LIST_ELEM);
        m.open(NFTA_SET_ELEM_KEY);
        m.attr(NFTA_DATA_VALUE, e->key.data(), e->key.size());
        m.close();
        m.close();
      }
      m.close();
      m.end();
    }
  uint32_t last = g_nlSeq;
  m.msg(NFNL_MSG_BATCH_END, 0, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
  m.end();
  for (char junk[256]; recv(g_nl, junk, sizeof junk, MSG_DONTWAIT) > 0;) {
  }
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  if (sendto(g_nl, m.b.data(), m.b.size(), 0, (sockaddr *)&to, sizeof to) != (ssize_t)m.b.size())
    return false;
  // One answer a message: all of them, or the first refusal (the batch is then undone).
  for (unsigned got = 0; got < m.acks;) {
    alignas(nlmsghdr) char buf[4096];
    ssize_t n = recv(g_nl, buf, sizeof buf, 0);
    if (n <= 0)
      return false;
    for (nlmsghdr *h = (nlmsghdr *)buf; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != NLMSG_ERROR || h->nlmsg_seq < first || h->nlmsg_seq > last ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
        continue;
      const nlmsgerr *e = (const nlmsgerr *)NLMSG_DATA(h);
      if (e->error != 0) {
        orvLog_error("multicast forwarding: element change refused (%s)", strerror(-e->error));
        return false;
      }
      got++;
    }
  }
  return true;
}

// The elements one forwarding-cache entry puts in the table, and the sets they need.
void elems4(const Key4 &k, const Mfc4 &m, std::vector<std::pair<Elem, Slot>> &out)
{
  if (m.parent >= MAXVIFS || !g_vifs[m.parent].used)
    return;
  bool any = k.origin == INADDR_ANY;
  for (unsigned v = 0; v < MAXVIFS; v++) {
    if (v == m.parent || !g_vifs[v].used || m.ttls[v] == 0 || m.ttls[v] == 255)
      continue;
    std::string set = std::string(any ? "any4_" : "fwd4_") + std::to_string(m.parent) + "_" + std::to_string(v);
    if (m.ttls[v] != 1)
      set += "_t" + std::to_string(m.ttls[v]);
    Slot s{g_vifs[m.parent].dev, any ? "ipv4_addr" : "ipv4_addr . ipv4_addr",
           std::string(any ? "ip daddr @" : "ip daddr . ip saddr @") + set + " ip ttl > " + std::to_string(m.ttls[v]) +
               " dup to \"" + g_vifs[v].dev + "\""};
    std::string key((const char *)&k.group, 4);
    if (!any)
      key.append((const char *)&k.origin, 4);
    out.push_back({Elem{set, any ? text4(k.group) : text4(k.group) + " . " + text4(k.origin), key}, std::move(s)});
  }
}

void elems6(const Key6 &k, const Mfc6 &m, std::vector<std::pair<Elem, Slot>> &out)
{
  if (m.parent >= MAXMIFS || !g_mifs[m.parent].used)
    return;
  bool any = IN6_IS_ADDR_UNSPECIFIED(&k.origin);
  for (unsigned v = 0; v < MAXMIFS; v++) {
    if (v == m.parent || !g_mifs[v].used || !IF_ISSET(v, &m.ifset))
      continue;
    std::string set = std::string(any ? "any6_" : "fwd6_") + std::to_string(m.parent) + "_" + std::to_string(v);
    Slot s{g_mifs[m.parent].dev, any ? "ipv6_addr" : "ipv6_addr . ipv6_addr",
           std::string(any ? "ip6 daddr @" : "ip6 daddr . ip6 saddr @") + set + " ip6 hoplimit > " +
               std::to_string(g_mifs[v].threshold) + " dup to \"" + g_mifs[v].dev + "\""};
    std::string key((const char *)&k.group, 16);
    if (!any)
      key.append((const char *)&k.origin, 16);
    out.push_back({Elem{set, any ? text6(k.group) : text6(k.group) + " . " + text6(k.origin), key}, std::move(s)});
  }
}

void elemsAll(std::vector<std::pair<Elem, Slot>> &out)
{
  for (auto &[k, m] : g_mfc4)
    elems4(k, m, out);
  for (auto &[k, m] : g_mfc6)
    elems6(k, m, out);
}

// One transaction: the table, chains, sets and rules the added elements need, then the
// elements deleted and added. Nothing to change, nothing sent.
int commit(const std::vector<std::pair<Elem, Slot>> &add, const std::vector<Elem> &del, bool remake)
{
  std::string cmds;
  if (remake) {
    cmds = "table netdev orv_mroute {}\ndelete table netdev orv_mroute\n";
    g_slots.clear();
    g_chains.clear();
    g_elems.clear();
    g_tableMade = false;
  }
  std::map<std::string, Slot> slots;
  std::set<std::string> chains;
  for (const Elem &e : del)
    if (g_elems.count(e))
      cmds += "delete element netdev orv_mroute " + e.set + " { " + e.value + " }\n";
  std::map<std::string, std::string> adds;  // set -> elements, one command a set
  std::map<std::string, std::vector<const Elem *>> addKeys, delKeys;
  for (const Elem &e : del)
    if (g_elems.count(e))
      delKeys[e.set].push_back(&e);
  for (auto &[e, s] : add) {
    if (g_elems.count(e))
      continue;
    addKeys[e.set].push_back(&e);
    if (!g_chains.count(s.chainDev) && chains.insert(s.chainDev).second) {
      if (!g_tableMade && chains.size() == 1)
        cmds += "add table netdev orv_mroute\n";
      cmds += "add chain netdev orv_mroute up_" + s.chainDev + " { type filter hook ingress device \"" + s.chainDev +
              "\" priority 0; policy accept; }\n";
    }
    if (!g_slots.count(e.set) && slots.emplace(e.set, s).second)
      cmds += "add set netdev orv_mroute " + e.set + " { type " + s.type + "; }\nadd rule netdev orv_mroute up_" +
              s.chainDev + " " + s.rule + "\n";
    std::string &list = adds[e.set];
    list += (list.empty() ? "" : ", ") + e.value;
  }
  for (auto &[set, list] : adds)
    cmds += "add element netdev orv_mroute " + set + " { " + list + " }\n";
  if (cmds.empty())
    return 0;
  bool structure = remake || !chains.empty() || !slots.empty();
  if (!structure && !sendElems(addKeys, delKeys)) {
    orvLog_error("multicast forwarding rules not applied");
    g_stale = true;
    errno = EIO;
    return -1;
  }
  if (structure && !nftRun(cmds)) {
    g_stale = true;
    errno = EIO;
    return -1;
  }
  if (!chains.empty())
    g_tableMade = true;
  g_chains.insert(chains.begin(), chains.end());
  g_slots.insert(slots.begin(), slots.end());
  for (const Elem &e : del)
    g_elems.erase(e);
  for (auto &ae : add)
    g_elems.insert(ae.first);
  g_stale = false;
  return 0;
}

// The whole table made again from the entries: at INIT and DONE, when an interface goes, or
// after a failed change.
int rebuild()
{
  std::vector<std::pair<Elem, Slot>> add;
  elemsAll(add);
  return commit(add, {}, true);
}

// Brings the table to the entries after an interface came: only what differs is sent.
int sync()
{
  if (g_stale)
    return rebuild();
  std::vector<std::pair<Elem, Slot>> add;
  elemsAll(add);
  std::set<Elem> want;
  for (auto &ae : add)
    want.insert(ae.first);
  std::vector<Elem> del;
  for (const Elem &e : g_elems)
    if (!want.count(e))
      del.push_back(e);
  return commit(add, del, false);
}

// True while a router of that protocol has interfaces or entries.
template <class M> bool inUse(const Vif (&vifs)[MAXVIFS], const M &mfc)
{
  if (!mfc.empty())
    return true;
  for (const Vif &v : vifs)
    if (v.used)
      return true;
  return false;
}

// One entry changed from `before` to `after` (either may be empty): its elements only.
int change(std::vector<std::pair<Elem, Slot>> &before, std::vector<std::pair<Elem, Slot>> &after)
{
  if (g_stale)
    return rebuild();
  std::set<Elem> keep;
  for (auto &ae : after)
    keep.insert(ae.first);
  std::vector<Elem> del;
  for (auto &be : before)
    if (!keep.count(be.first))
      del.push_back(be.first);
  return commit(after, del, false);
}

int addVif(const vifctl *vc)
{
  if (vc->vifc_vifi >= MAXVIFS) {
    errno = ENFILE;
    return -1;
  }
  // Address and index share a union in the record; the flag says which one is valid.
  std::string dev = (vc->vifc_flags & VIFF_USE_IFINDEX) ? devByIndex((unsigned)vc->vifc_lcl_ifindex)
                                                        : devByAddress(vc->vifc_lcl_addr);
  if (!validDev(dev)) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  Vif &v = g_vifs[vc->vifc_vifi];
  // A number has to be released by MRT_DEL_VIF, or by a reset, before it is used again.
  if (v.used) {
    errno = EADDRINUSE;
    return -1;
  }
  v.used = true;
  v.dev = dev;
  v.threshold = vc->vifc_threshold;
  return 0;
}

int backend(int fd, int level, int name, const void *val, socklen_t len)
{
  (void)fd;
  if (level == IPPROTO_IP) {
    switch (name) {
    case MRT_INIT:
    case MRT_DONE:
      for (Vif &v : g_vifs)
        v = Vif{};
      g_mfc4.clear();
      if (inUse(g_mifs, g_mfc6))
        return sync();  // the other protocol's router keeps its streams
      if (name == MRT_INIT)
        nftReset();
      return rebuild();
    case MRT_ADD_VIF:
      if (len < sizeof(vifctl))
        break;
      if (addVif((const vifctl *)val) != 0)
        return -1;
      return sync();  // entries set before their interface came now forward to it
    case MRT_DEL_VIF: {
      if (len < sizeof(vifctl))
        break;
      const vifctl *vc = (const vifctl *)val;
      if (vc->vifc_vifi >= MAXVIFS || !g_vifs[vc->vifc_vifi].used) {
        errno = EADDRNOTAVAIL;
        return -1;
      }
      g_vifs[vc->vifc_vifi] = Vif{};
      return rebuild();
    }
    case MRT_ADD_MFC:
    case MRT_DEL_MFC: {
      if (len < sizeof(mfcctl))
        break;
      const mfcctl *mc = (const mfcctl *)val;
      Key4 k{mc->mfcc_origin.s_addr, mc->mfcc_mcastgrp.s_addr};
      std::vector<std::pair<Elem, Slot>> before, after;
      auto it = g_mfc4.find(k);
      if (it != g_mfc4.end())
        elems4(k, it->second, before);
      if (name == MRT_DEL_MFC) {
        if (it == g_mfc4.end()) {
          errno = ENOENT;
          return -1;
        }
        g_mfc4.erase(it);
      } else {
        Mfc4 m;
        m.parent = mc->mfcc_parent;
        memcpy(m.ttls, mc->mfcc_ttls, sizeof m.ttls);
        g_mfc4[k] = m;
        elems4(k, m, after);
      }
      return change(before, after);
    }
    default: return 0;  // assert, PIM and the like: nothing to mirror
    }
  } else if (level == IPPROTO_IPV6) {
    switch (name) {
    case MRT6_INIT:
    case MRT6_DONE:
      for (Vif &v : g_mifs)
        v = Vif{};
      g_mfc6.clear();
      if (inUse(g_vifs, g_mfc4))
        return sync();  // the other protocol's router keeps its streams
      if (name == MRT6_INIT)
        nftReset();
      return rebuild();
    case MRT6_ADD_MIF: {
      if (len < sizeof(mif6ctl))
        break;
      const mif6ctl *mc = (const mif6ctl *)val;
      if (mc->mif6c_mifi >= MAXMIFS) {
        errno = ENFILE;
        return -1;
      }
      std::string dev = devByIndex(mc->mif6c_pifi);
      if (!validDev(dev) || g_mifs[mc->mif6c_mifi].used) {
        errno = validDev(dev) ? EADDRINUSE : EADDRNOTAVAIL;
        return -1;
      }
      g_mifs[mc->mif6c_mifi] = Vif{true, dev, mc->vifc_threshold};
      return sync();
    }
    case MRT6_DEL_MIF: {
      if (len < sizeof(mifi_t))
        break;
      mifi_t mifi = *(const mifi_t *)val;
      if (mifi >= MAXMIFS || !g_mifs[mifi].used) {
        errno = EADDRNOTAVAIL;
        return -1;
      }
      g_mifs[mifi] = Vif{};
      return rebuild();
    }
    case MRT6_ADD_MFC:
    case MRT6_DEL_MFC: {
      if (len < sizeof(mf6cctl))
        break;
      const mf6cctl *mc = (const mf6cctl *)val;
      Key6 k{mc->mf6cc_origin.sin6_addr, mc->mf6cc_mcastgrp.sin6_addr};
      std::vector<std::pair<Elem, Slot>> before, after;
      auto it = g_mfc6.find(k);
      if (it != g_mfc6.end())
        elems6(k, it->second, before);
      if (name == MRT6_DEL_MFC) {
        if (it == g_mfc6.end()) {
          errno = ENOENT;
          return -1;
        }
        g_mfc6.erase(it);
      } else {
        Mfc6 m{mc->mf6cc_parent, mc->mf6cc_ifset};
        g_mfc6[k] = m;
        elems6(k, m, after);
      }
      return change(before, after);
    }
    default: return 0;
    }
  }
  errno = EINVAL;  // an option value too short for its record
  return -1;
}

}  // namespace

extern "C" int mroute_nft_backend(int fd, int level, int name, const void *val, socklen_t len)
{
  int r = backend(fd, level, name, val, len);
  // apply can return -1 without setting errno itself, when the path of the rules file cannot be
  // formed.
  if (r < 0 && errno == 0)
    errno = EINVAL;
  return r;
}

extern "C" int mroute_nft_wanted(void)
{
  char path[ORV_PATH_MAX], line[64] = "";
  if (!orvRoot_path("/etc/orv/mroute.conf", path, sizeof path))
    return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  // Reads at most 63 bytes, leaving room for the terminator, so the setting has to be within them.
  // A missing, empty or unreadable file means no.
  ssize_t n = read(fd, line, sizeof line - 1);
  close(fd);
  line[n > 0 ? n : 0] = '\0';
  return strstr(line, "backend=nft") != nullptr;
}
