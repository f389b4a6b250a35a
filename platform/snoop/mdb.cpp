// rtnetlink requests for the bridge's multicast database: RTM_NEWMDB / RTM_DELMDB and the
// bridge's snooping versions.
#include "mdb.h"

#include <errno.h>
#include <linux/if_bridge.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace snoop {
namespace {

// Entry attributes as the kernel defines them (older uapi headers lack some).
constexpr uint16_t kMdbeAttrSource = 1;
constexpr uint16_t kMdbeAttrRtprot = 4;
// A dump numbers the same two facts differently from a request: the source is 1 when sent and 4
// when read back, the protocol 4 and then 5. The two pairs can't be swapped, since 4 is valid in
// both with another meaning.
constexpr uint16_t kMdbEattrSource = 4;
constexpr uint16_t kMdbEattrRtprot = 5;
// The routing-protocol mark of the entries this library makes (above the kernel's own values),
// so that a later process can tell them from the bridge's and an administrator's.
constexpr uint8_t kOwnProtocol = 98;

int g_fd = -1;
uint32_t g_seq = 0;
// Indexes of the bridges whose snooping versions were set successfully. They mean something only
// in the namespace of the current socket.
std::vector<int> g_prepared;
// Kernels before 6.3 refuse the mark: entries are then made without it.
bool g_noMark = false;

// Builds one netlink message front to back in a byte vector: header, fixed body, then attributes.
// Lengths that aren't known yet are written later by end() and send(), so nothing may be appended
// once send() has run.
class Request {
public:
  Request(uint16_t type, uint16_t flags, const void *body, size_t len)
  {
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    // transact() matches answers by this number, so each request needs its own.
    h.nlmsg_seq = ++g_seq;
    put(&h, sizeof(h));
    put(body, len);
  }
  // Returns the offset of the attribute, for nesting.
  size_t attr(uint16_t type, const void *data, size_t len)
  {
    // An offset stays valid when the vector grows and moves its storage; a pointer would not.
    size_t at = buf_.size();
    rtattr a{};
    a.rta_type = type;
    // The length counts the 4-byte attribute header but not the padding: a 1-byte value gives 5,
    // while put() fills the buffer up to 8.
    a.rta_len = (unsigned short)RTA_LENGTH(len);
    put(&a, sizeof(a));
    put(data, len);
    return at;
  }
  size_t nest(uint16_t type) { return attr(type | NLA_F_NESTED, nullptr, 0); }
  void end(size_t at)
  {
    // Covers the nest's own header and all that was appended since, so call it after the last
    // child and before any sibling. An IPv4 source plus the mark gives 4 + 8 + 8 = 20.
    unsigned short len = (unsigned short)(buf_.size() - at);
    memcpy(buf_.data() + at, &len, sizeof(len));
  }
  int send()
  {
    uint32_t len = (uint32_t)buf_.size();
    // The total length is the first field of nlmsghdr, hence offset 0.
    memcpy(buf_.data(), &len, sizeof(len));
    return transact(buf_.data(), buf_.size());
  }

private:
  void put(const void *data, size_t len)
  {
    const uint8_t *p = (const uint8_t *)data;
    if (len)
      buf_.insert(buf_.end(), p, p + len);
    // Netlink wants each part to start on a 4-byte boundary; padding after every piece keeps that
    // true for the next one.
    while (buf_.size() % 4)
      buf_.push_back(0);
  }
  static int transact(const uint8_t *msg, size_t len);
  std::vector<uint8_t> buf_;
};

int openSocket()
{
  if (g_fd >= 0)
    return g_fd;
  g_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (g_fd < 0)
    return -errno;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  if (bind(g_fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
    int e = errno;
    close(g_fd);
    // Back to -1 so that the next call tries again instead of using a closed descriptor.
    g_fd = -1;
    return -e;
  }
  return g_fd;
}

// Sends one message and blocks until the kernel's answer to it arrives. Success is reported only
// through an acknowledgement, so the request must carry NLM_F_ACK or this would wait on after a
// success.
int Request::transact(const uint8_t *msg, size_t len)
{
  int fd = openSocket();
  if (fd < 0)
    return fd;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, msg, len, 0, (sockaddr *)&kernel, sizeof(kernel)) < 0)
    return -errno;
  uint32_t seq;
  memcpy(&seq, msg + offsetof(nlmsghdr, nlmsg_seq), sizeof(seq));
  alignas(nlmsghdr) uint8_t reply[4096];
  for (;;) {
    ssize_t n = recv(fd, reply, sizeof(reply), 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return -errno;
    }
    for (nlmsghdr *h = (nlmsghdr *)reply; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != seq)
        continue;  // a late answer to an earlier request
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
          return -EPROTO;
        // An acknowledgement is an error message with code 0; a refusal holds a negative errno.
        return ((nlmsgerr *)NLMSG_DATA(h))->error;
      }
    }
  }
}

}  // namespace

namespace {

int change(bool add, bool mark, int proto, int bridgeIndex, int portIndex, uint16_t vid, const uint8_t *grp,
           const uint8_t *src, bool temporary)
{
  br_port_msg bpm{};
  bpm.family = AF_BRIDGE;
  bpm.ifindex = (uint32_t)bridgeIndex;
  uint16_t flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_REPLACE : 0);
  Request req(add ? RTM_NEWMDB : RTM_DELMDB, flags, &bpm, sizeof(bpm));
  br_mdb_entry e{};
  e.ifindex = (uint32_t)portIndex;
  // Permanent: the controller's timers decide when it goes.
  e.state = temporary ? MDB_TEMPORARY : MDB_PERMANENT;
  e.vid = vid;
  size_t alen = proto == 1 ? 16 : 4;
  if (proto == 1) {
    memcpy(&e.addr.u.ip6, grp, 16);
    e.addr.proto = htons(ETH_P_IPV6);
  } else {
    // Only four bytes are read for IPv4, so the group may be a 4-byte buffer or the front of a
    // 16-byte one.
    memcpy(&e.addr.u.ip4, grp, 4);
    e.addr.proto = htons(ETH_P_IP);
  }
  req.attr(MDBA_SET_ENTRY, &e, sizeof(e));
  // The fixed entry has no room for a source or a mark. With neither, the nest is left out
  // altogether.
  if (src != nullptr || mark) {
    size_t at = req.nest(MDBA_SET_ENTRY_ATTRS);
    if (src != nullptr)
      req.attr(kMdbeAttrSource, src, alen);
    if (mark)
      req.attr(kMdbeAttrRtprot, &kOwnProtocol, 1);
    req.end(at);
  }
  int r = req.send();
  // What is asked is already there (or already gone).
  if ((add && r == -EEXIST) || (!add && r == -ENOENT))
    r = 0;
  return r;
}

}  // namespace

int mdbChange(bool add, int proto, int bridgeIndex, int portIndex, uint16_t vid, const uint8_t *grp,
              const uint8_t *src, bool temporary)
{
  bool mark = add && !g_noMark;
  int r = change(add, mark, proto, bridgeIndex, portIndex, vid, grp, src, temporary);
  // EINVAL can have causes other than the mark, so only a retry that succeeds without it turns the
  // mark off for later calls. Removals never carry it.
  if (mark && r == -EINVAL) {
    r = change(add, false, proto, bridgeIndex, portIndex, vid, grp, src, temporary);
    if (r == 0)
      g_noMark = true;
  }
  return r;
}

namespace {

// What change() needs to delete an entry again. IPv4 addresses fill the first four bytes, the rest
// stay zero.
struct Found {
  int proto, bridge, port;
  uint16_t vid;
  uint8_t grp[16], src[16];
  bool hasSrc;
};

// One message of a dump: the port entries in it that this library made.
void collect(const nlmsghdr *h, std::vector<Found> &out)
{
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(br_port_msg)))
    return;
  const br_port_msg *bpm = (const br_port_msg *)NLMSG_DATA(h);
  int alen = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(*bpm));
  for (const rtattr *a = (const rtattr *)((const char *)bpm + NLMSG_ALIGN(sizeof(*bpm))); RTA_OK(a, alen);
       a = RTA_NEXT(a, alen)) {
    // The mask strips the nested flag, which may be set on the type.
    if ((a->rta_type & NLA_TYPE_MASK) != MDBA_MDB)
      continue;
    int elen = (int)RTA_PAYLOAD(a);
    for (const rtattr *e = (const rtattr *)RTA_DATA(a); RTA_OK(e, elen); e = RTA_NEXT(e, elen)) {
      if ((e->rta_type & NLA_TYPE_MASK) != MDBA_MDB_ENTRY)
        continue;
      int ilen = (int)RTA_PAYLOAD(e);
      for (const rtattr *i = (const rtattr *)RTA_DATA(e); RTA_OK(i, ilen); i = RTA_NEXT(i, ilen)) {
        if ((i->rta_type & NLA_TYPE_MASK) != MDBA_MDB_ENTRY_INFO || RTA_PAYLOAD(i) < sizeof(br_mdb_entry))
          continue;
        br_mdb_entry ent;
        memcpy(&ent, RTA_DATA(i), sizeof(ent));
        Found f{};
        f.bridge = (int)bpm->ifindex;
        f.port = (int)ent.ifindex;
        f.vid = ent.vid;
        if (ent.addr.proto == htons(ETH_P_IP)) {
          f.proto = 0;
          memcpy(f.grp, &ent.addr.u.ip4, 4);
        } else if (ent.addr.proto == htons(ETH_P_IPV6)) {
          f.proto = 1;
          memcpy(f.grp, &ent.addr.u.ip6, 16);
        } else {
          continue;
        }
        // -1 means no mark was reported, which no byte value can equal. A permanent entry marked 4
        // is therefore left alone, one without a mark is taken, and one marked 98 is taken
        // whatever its state.
        int mark = -1;
        int xlen = (int)RTA_PAYLOAD(i) - (int)RTA_ALIGN(sizeof(ent));
        for (const rtattr *x = (const rtattr *)((const char *)RTA_DATA(i) + RTA_ALIGN(sizeof(ent)));
             xlen > 0 && RTA_OK(x, xlen); x = RTA_NEXT(x, xlen)) {
          if (x->rta_type == kMdbEattrRtprot && RTA_PAYLOAD(x) >= 1) {
            mark = *(const uint8_t *)RTA_DATA(x);
          } else if (x->rta_type == kMdbEattrSource && RTA_PAYLOAD(x) == (f.proto == 1 ? 16u : 4u)) {
            memcpy(f.src, RTA_DATA(x), RTA_PAYLOAD(x));
            f.hasSrc = true;
          }
        }
        // Ours: our mark; or, where the kernel keeps no mark, a permanent entry of a port (the
        // bridge learns only temporary ones).
        bool ours = mark == kOwnProtocol || (mark < 0 && ent.state == MDB_PERMANENT);
        if (ours && f.port != f.bridge)
          out.push_back(f);
      }
    }
  }
}

}  // namespace

int mdbSweep()
{
  int fd = openSocket();
  if (fd < 0)
    return fd;
  // The bridge index stays 0, so the dump covers every bridge.
  struct {
    nlmsghdr h;
    br_port_msg bpm;
  } req{};
  req.h.nlmsg_len = sizeof(req);
  req.h.nlmsg_type = RTM_GETMDB;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = ++g_seq;
  req.bpm.family = AF_BRIDGE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &req, sizeof(req), 0, (sockaddr *)&kernel, sizeof(kernel)) < 0)
    return -errno;
  std::vector<Found> found;
  // The kernel fills a dump message to what the reader's buffer took before, at least a page.
  alignas(nlmsghdr) uint8_t reply[8192];
  bool done = false;
  while (!done) {
    ssize_t n = recv(fd, reply, sizeof(reply), 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return -errno;
    }
    for (nlmsghdr *h = (nlmsghdr *)reply; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != req.h.nlmsg_seq)
        continue;
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      // The kernel answers a dump with RTM_GETMDB messages (RTM_NEWMDB in notifications).
      if (h->nlmsg_type == RTM_GETMDB || h->nlmsg_type == RTM_NEWMDB)
        collect(h, found);
    }
  }
  int removed = 0;
  // Deleting starts only after the dump is read: both use one socket, and transact() would throw
  // away dump messages as answers to another request. A failed deletion isn't counted and doesn't
  // stop the others; an entry already gone counts as removed.
  for (const Found &f : found)
    if (change(false, false, f.proto, f.bridge, f.port, f.vid, f.grp, f.hasSrc ? f.src : nullptr, false) == 0)
      removed++;
  return removed;
}

int mdbPrepareBridge(int bridgeIndex)
{
  for (int b : g_prepared)
    if (b == bridgeIndex)
      return 0;
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = bridgeIndex;
  // Without NLM_F_CREATE this can only change an existing link, not make one.
  Request req(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, &ifi, sizeof(ifi));
  size_t info = req.nest(IFLA_LINKINFO);
  // Seven bytes: the six letters and the terminating zero.
  req.attr(IFLA_INFO_KIND, "bridge", 7);
  size_t data = req.nest(IFLA_INFO_DATA);
  uint8_t v3 = 3, v2 = 2;
  req.attr(IFLA_BR_MCAST_IGMP_VERSION, &v3, 1);
  req.attr(IFLA_BR_MCAST_MLD_VERSION, &v2, 1);
  req.end(data);
  req.end(info);
  int r = req.send();
  // A failure isn't remembered, so the next call for this bridge tries again.
  if (r == 0)
    g_prepared.push_back(bridgeIndex);
  return r;
}

int mdbIndex(const char *name)
{
  int fd = openSocket();
  if (fd < 0 || name == nullptr)
    return 0;
  ifreq ifr{};
  // A name longer than the field is cut, and always ends in a zero.
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
  return ioctl(fd, SIOCGIFINDEX, &ifr) == 0 ? ifr.ifr_ifindex : 0;
}

void mdbClose()
{
  if (g_fd >= 0)
    close(g_fd);
  g_fd = -1;
  // The next socket may belong to another namespace, where the same index can be a different
  // bridge. g_noMark stays, as it depends on the kernel and not on the socket.
  g_prepared.clear();
}

}  // namespace snoop
