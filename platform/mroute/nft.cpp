// Multicast forwarding for kernels without multicast routing: the VIFs and forwarding-cache
// entries a router sets are mirrored into nftables netdev rules that duplicate each (S,G)
// stream from its upstream device to the downstream devices whose TTL threshold it passes.
// Used where MRT_INIT / MRT6_INIT are refused and "/etc/orv/mroute.conf" says "backend=nft".
#include "mroute.h"
#include "orv_log.h"
#include "orv_prctl.h"
#include "orv_root.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/mroute.h>
#include <linux/mroute6.h>
#include <net/if.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>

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

// The whole table again, in one transaction: it never shows half an update.
int apply()
{
  std::map<std::string, std::string> chains; // upstream device -> rules
  for (auto &[k, m] : g_mfc4) {
    // An entry whose upstream interface is missing stays in the map and gets rules once the
    // interface is set and apply runs again.
    if (m.parent >= MAXVIFS || !g_vifs[m.parent].used)
      continue;
    for (unsigned v = 0; v < MAXVIFS; v++) {
      // A TTL threshold of 0 or 255 means no forwarding to this interface, as in the kernel. The
      // upstream itself is left out, so the stream is not sent back.
      if (v == m.parent || !g_vifs[v].used || m.ttls[v] == 0 || m.ttls[v] == 255)
        continue;
      std::string rule = "    ";
      if (k.origin != INADDR_ANY)
        rule += "ip saddr " + text4(k.origin) + " ";
      // With a threshold of 1, a packet with TTL 1 is not duplicated and one with TTL 2 is.
      rule += "ip daddr " + text4(k.group) + " ip ttl > " + std::to_string(m.ttls[v]) + " dup to \"" +
              g_vifs[v].dev + "\"\n";
      chains[g_vifs[m.parent].dev] += rule;
    }
  }
  for (auto &[k, m] : g_mfc6) {
    if (m.parent >= MAXMIFS || !g_mifs[m.parent].used)
      continue;
    for (unsigned v = 0; v < MAXMIFS; v++) {
      if (v == m.parent || !g_mifs[v].used || !IF_ISSET(v, &m.ifset))
        continue;
      std::string rule = "    ";
      if (!IN6_IS_ADDR_UNSPECIFIED(&k.origin))
        rule += "ip6 saddr " + text6(k.origin) + " ";
      // The IPv6 entry holds just a set of interfaces, so the limit comes from the interface
      // record.
      rule += "ip6 daddr " + text6(k.group) + " ip6 hoplimit > " + std::to_string(g_mifs[v].threshold) +
              " dup to \"" + g_mifs[v].dev + "\"\n";
      chains[g_mifs[m.parent].dev] += rule;
    }
  }
  // Deleting a missing table would fail the whole load, so an empty one is declared first. With no
  // chains the file ends here and just removes the old rules.
  std::string nft = "table netdev orv_mroute {}\ndelete table netdev orv_mroute\n";
  if (!chains.empty()) {
    nft += "table netdev orv_mroute {\n";
    for (auto &[dev, rules] : chains)
      nft += "  chain up_" + dev + " {\n    type filter hook ingress device \"" + dev +
             "\" priority 0; policy accept;\n" + rules + "  }\n";
    nft += "}\n";
  }
  char path[ORV_PATH_MAX];
  if (!orvRoot_path("/var/orv/mroute.nft", path, sizeof path))
    return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return -1;
  // A short write counts as failure, so nft is not run on a cut-off file.
  bool ok = write(fd, nft.data(), nft.size()) == (ssize_t)nft.size();
  close(fd);
  const char *argv[] = {"nft", "-f", path, nullptr};
  // The tables keep the change even when loading fails, so the next apply tries it again.
  if (!ok || prctl_runCommandBlocking(argv, nullptr) != 0) {
    orvLog_error("multicast forwarding rules not applied (%s)", path);
    errno = EIO;
    return -1;
  }
  return 0;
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
      // Init and done both reset the IPv4 side only; apply still writes the IPv6 rules.
      for (Vif &v : g_vifs)
        v = Vif{};
      g_mfc4.clear();
      return apply();
    case MRT_ADD_VIF:
      // Each break on a short record leads to the EINVAL at the end of the function.
      if (len < sizeof(vifctl))
        break;
      return addVif((const vifctl *)val);
    case MRT_DEL_VIF: {
      if (len < sizeof(vifctl))
        break;
      const vifctl *vc = (const vifctl *)val;
      if (vc->vifc_vifi >= MAXVIFS || !g_vifs[vc->vifc_vifi].used) {
        errno = EADDRNOTAVAIL;
        return -1;
      }
      g_vifs[vc->vifc_vifi] = Vif{};
      return apply();
    }
    case MRT_ADD_MFC:
    case MRT_DEL_MFC: {
      if (len < sizeof(mfcctl))
        break;
      const mfcctl *mc = (const mfcctl *)val;
      Key4 k{mc->mfcc_origin.s_addr, mc->mfcc_mcastgrp.s_addr};
      if (name == MRT_DEL_MFC) {
        if (g_mfc4.erase(k) == 0) {
          errno = ENOENT;
          return -1;
        }
      } else {
        Mfc4 m;
        m.parent = mc->mfcc_parent;
        memcpy(m.ttls, mc->mfcc_ttls, sizeof m.ttls);
        g_mfc4[k] = m;
      }
      return apply();
    }
    default:
      return 0; // assert, PIM and the like: nothing to mirror
    }
  } else if (level == IPPROTO_IPV6) {
    switch (name) {
    case MRT6_INIT:
    case MRT6_DONE:
      for (Vif &v : g_mifs)
        v = Vif{};
      g_mfc6.clear();
      return apply();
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
        // Tells the two refusals apart: if the name is usable, the number was taken.
        errno = validDev(dev) ? EADDRINUSE : EADDRNOTAVAIL;
        return -1;
      }
      g_mifs[mc->mif6c_mifi] = Vif{true, dev, mc->vifc_threshold};
      return 0;
    }
    case MRT6_DEL_MIF: {
      // Deleting takes just the interface number, not a whole record as for IPv4.
      if (len < sizeof(mifi_t))
        break;
      mifi_t mifi = *(const mifi_t *)val;
      if (mifi >= MAXMIFS || !g_mifs[mifi].used) {
        errno = EADDRNOTAVAIL;
        return -1;
      }
      g_mifs[mifi] = Vif{};
      return apply();
    }
    case MRT6_ADD_MFC:
    case MRT6_DEL_MFC: {
      if (len < sizeof(mf6cctl))
        break;
      const mf6cctl *mc = (const mf6cctl *)val;
      Key6 k{mc->mf6cc_origin.sin6_addr, mc->mf6cc_mcastgrp.sin6_addr};
      if (name == MRT6_DEL_MFC) {
        if (g_mfc6.erase(k) == 0) {
          errno = ENOENT;
          return -1;
        }
      } else {
        g_mfc6[k] = Mfc6{mc->mf6cc_parent, mc->mf6cc_ifset};
      }
      return apply();
    }
    default:
      return 0;
    }
  }
  errno = EINVAL; // an option value too short for its record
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
