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
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace snoop {
namespace {

// Entry attributes as the kernel defines them (older uapi headers lack some).
constexpr uint16_t kMdbeAttrSource = 1;

// Builds rtnetlink requests in a byte buffer, sends them over one shared socket and waits for the
// kernel's acknowledgement. A request takes its header and body first, then its attributes, and
// gets its total length just before it is sent. The socket opens on first use, in the network
// namespace of the calling thread, and stays until it is closed explicitly. Socket, sequence
// counter and list of prepared bridges are shared by all callers without a lock, so calls must not
// overlap.
int g_fd = -1;
// Numbers each request so that its answer can be told from late ones. It keeps counting when the
// socket is closed.
uint32_t g_seq = 0;
// Bridges whose snooping versions are already set. Interface indexes belong to a namespace, so the
// list is emptied together with the socket.
std::vector<int> g_prepared;

class Request {
public:
  Request(uint16_t type, uint16_t flags, const void *body, size_t len)
  {
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    h.nlmsg_seq = ++g_seq;
    put(&h, sizeof(h));
    put(body, len);
  }
  // Returns the offset of the attribute, for nesting.
  size_t attr(uint16_t type, const void *data, size_t len)
  {
    // An offset, not a pointer, because later appends may move the buffer.
    size_t at = buf_.size();
    rtattr a{};
    a.rta_type = type;
    // The length leaves out the padding: a one-byte value is recorded as 5 and takes 8 bytes in
    // the buffer.
    a.rta_len = (unsigned short)RTA_LENGTH(len);
    put(&a, sizeof(a));
    put(data, len);
    return at;
  }
  size_t nest(uint16_t type) { return attr(type | NLA_F_NESTED, nullptr, 0); }
  // Writes the real length of a nested attribute, from its header to the present end of the
  // buffer. Call it once all its children are appended.
  void end(size_t at)
  {
    unsigned short len = (unsigned short)(buf_.size() - at);
    memcpy(buf_.data() + at, &len, sizeof(len));
  }
  int send()
  {
    uint32_t len = (uint32_t)buf_.size();
    memcpy(buf_.data(), &len, sizeof(len));
    return transact(buf_.data(), buf_.size());
  }

private:
  void put(const void *data, size_t len)
  {
    const uint8_t *p = (const uint8_t *)data;
    if (len)
      buf_.insert(buf_.end(), p, p + len);
    // Netlink wants headers and attributes on 4-byte boundaries, so every piece is filled up with
    // zeros.
    while (buf_.size() % 4)
      buf_.push_back(0);
  }
  static int transact(const uint8_t *msg, size_t len);
  std::vector<uint8_t> buf_;
};

// Returns the descriptor or a negative errno. After a failure the stored descriptor is -1 again,
// so the next request retries.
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
    // Saved first, since close may overwrite errno.
    int e = errno;
    close(g_fd);
    g_fd = -1;
    return -e;
  }
  return g_fd;
}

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
    // One read can hold several messages. If none answers this request, the outer loop reads
    // again.
    for (nlmsghdr *h = (nlmsghdr *)reply; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != seq)
        continue; // a late answer to an earlier request
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
          return -EPROTO;
        // An acknowledgement is an error message with code 0, so success and failure both return
        // here.
        return ((nlmsgerr *)NLMSG_DATA(h))->error;
      }
    }
  }
}

}  // namespace

int mdbChange(bool add, int proto, int bridgeIndex, int portIndex, uint16_t vid, const uint8_t *grp,
              const uint8_t *src, bool temporary)
{
  br_port_msg bpm{};
  bpm.family = AF_BRIDGE;
  bpm.ifindex = (uint32_t)bridgeIndex;
  // Create and replace together let an add succeed whether or not the entry exists.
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
    memcpy(&e.addr.u.ip4, grp, 4);
    e.addr.proto = htons(ETH_P_IP);
  }
  req.attr(MDBA_SET_ENTRY, &e, sizeof(e));
  if (src != nullptr) {
    // The source travels as a nested attribute; without it the entry is (*, G).
    size_t at = req.nest(MDBA_SET_ENTRY_ATTRS);
    req.attr(kMdbeAttrSource, src, alen);
    req.end(at);
  }
  int r = req.send();
  // What is asked is already there (or already gone).
  if ((add && r == -EEXIST) || (!add && r == -ENOENT))
    r = 0;
  return r;
}

int mdbPrepareBridge(int bridgeIndex)
{
  for (int b : g_prepared)
    if (b == bridgeIndex)
      return 0;
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = bridgeIndex;
  Request req(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, &ifi, sizeof(ifi));
  size_t info = req.nest(IFLA_LINKINFO);
  // The length 7 includes the terminating zero.
  req.attr(IFLA_INFO_KIND, "bridge", 7);
  size_t data = req.nest(IFLA_INFO_DATA);
  uint8_t v3 = 3, v2 = 2;
  req.attr(IFLA_BR_MCAST_IGMP_VERSION, &v3, 1);
  req.attr(IFLA_BR_MCAST_MLD_VERSION, &v2, 1);
  req.end(data);
  req.end(info);
  int r = req.send();
  // Only a success is remembered, so a bridge that refused is tried again on the next call.
  if (r == 0)
    g_prepared.push_back(bridgeIndex);
  return r;
}

void mdbClose()
{
  if (g_fd >= 0)
    close(g_fd);
  g_fd = -1;
  g_prepared.clear();
}

}  // namespace snoop
