// The rtnetlink dumps of the stand-ins beside the same dumps through libmnl, on a bridge the
// caller filled (run inside its namespace): the page server's forwarding-database read
// (httpd::readFdb) and the snooping library's database walk (snoop::mdbSweep, which removes
// nothing here: the entries are the bridge's temporary ones). Each pair must agree.
//   rtnl_bench BRIDGE RUNS
#include "httpd.h"
#include "mdb.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_bridge.h>
#include <linux/if_ether.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

double nowUs()
{
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// One dump through libmnl: each message to cb, read with a buffer of bufLen bytes (the kernel
// fills each dump message to the size of the reader's buffer).
bool mnlDump(uint16_t type, const void *body, size_t len, mnl_cb_t cb, void *data, size_t bufLen)
{
  mnl_socket *nl = mnl_socket_open(NETLINK_ROUTE);
  if (nl == nullptr || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    if (nl)
      mnl_socket_close(nl);
    return false;
  }
  alignas(nlmsghdr) char buf[32768];
  nlmsghdr *nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = 1;
  memcpy(mnl_nlmsg_put_extra_header(nlh, len), body, len);
  bool ok = mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) >= 0;
  unsigned portid = mnl_socket_get_portid(nl);
  while (ok) {
    ssize_t n = mnl_socket_recvfrom(nl, buf, std::min(bufLen, sizeof(buf)));
    if (n <= 0) {
      ok = false;
      break;
    }
    int r = mnl_cb_run(buf, (size_t)n, 1, portid, cb, data);
    if (r <= MNL_CB_STOP) {
      ok = r == MNL_CB_STOP;
      break;
    }
  }
  mnl_socket_close(nl);
  return ok;
}

// libmnl's walking macros are C (void * to nlattr *): the same walks spelt out for C++.
const nlattr *firstAttr(const nlmsghdr *nh, size_t offset)
{
  return (const nlattr *)mnl_nlmsg_get_payload_offset(nh, offset);
}
const nlattr *firstNested(const nlattr *nest) { return (const nlattr *)mnl_attr_get_payload(nest); }
bool attrIn(const nlattr *a, const void *tail) { return mnl_attr_ok(a, (int)((const char *)tail - (const char *)a)); }

struct FdbRead {
  unsigned brIndex;
  std::map<std::string, std::string> out;
  std::map<unsigned, std::string> portNames;  // as the page server keeps them, once per port
};

int fdbEntry(const nlmsghdr *nh, void *data)
{
  FdbRead &r = *(FdbRead *)data;
  if (nh->nlmsg_type != RTM_NEWNEIGH || mnl_nlmsg_get_payload_len(nh) < sizeof(ndmsg))
    return MNL_CB_OK;
  const ndmsg *nd = (const ndmsg *)mnl_nlmsg_get_payload(nh);
  if (nd->ndm_family != AF_BRIDGE || (nd->ndm_state & NUD_PERMANENT) || (unsigned)nd->ndm_ifindex == r.brIndex)
    return MNL_CB_OK;
  unsigned master = 0;
  const unsigned char *mac = nullptr;
  const nlattr *a;
  const void *tail = mnl_nlmsg_get_payload_tail(nh);
  for (a = firstAttr(nh, sizeof(*nd)); attrIn(a, tail); a = mnl_attr_next(a)) {
    if (mnl_attr_get_type(a) == NDA_MASTER && mnl_attr_validate(a, MNL_TYPE_U32) == 0)
      master = mnl_attr_get_u32(a);
    else if (mnl_attr_get_type(a) == NDA_LLADDR && mnl_attr_get_payload_len(a) == 6)
      mac = (const unsigned char *)mnl_attr_get_payload(a);
  }
  if (master != r.brIndex || mac == nullptr)
    return MNL_CB_OK;
  auto known = r.portNames.find((unsigned)nd->ndm_ifindex);
  if (known == r.portNames.end()) {
    char name[IF_NAMESIZE] = "";
    const char *found = if_indextoname((unsigned)nd->ndm_ifindex, name);
    known = r.portNames.emplace((unsigned)nd->ndm_ifindex, found ? found : "").first;
  }
  if (known->second.empty())
    return MNL_CB_OK;
  char key[18];
  snprintf(key, sizeof key, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  r.out[key] = known->second;
  return r.out.size() < 4096 ? MNL_CB_OK : MNL_CB_STOP;
}

std::map<std::string, std::string> mnlReadFdb(const std::string &bridge)
{
  FdbRead r;
  r.brIndex = if_nametoindex(bridge.c_str());
  if (r.brIndex == 0)
    return r.out;
  ndmsg q{};
  q.ndm_family = AF_BRIDGE;
  mnlDump(RTM_GETNEIGH, &q, sizeof q, fdbEntry, &r, 32768);  // the page server's buffer
  return r.out;
}

// The snooping library's walk of the database, through libmnl: the port entries it would take
// for its own (here: every port entry, counted by mark and state as the library tells them).
struct MdbRead {
  int entries = 0, ours = 0;
};

int mdbMessage(const nlmsghdr *nh, void *data)
{
  MdbRead &r = *(MdbRead *)data;
  if ((nh->nlmsg_type != RTM_GETMDB && nh->nlmsg_type != RTM_NEWMDB) ||
      mnl_nlmsg_get_payload_len(nh) < sizeof(br_port_msg))
    return MNL_CB_OK;
  const br_port_msg *bpm = (const br_port_msg *)mnl_nlmsg_get_payload(nh);
  const nlattr *a, *e, *i, *x;
  const void *tail = mnl_nlmsg_get_payload_tail(nh);
  for (a = firstAttr(nh, sizeof(*bpm)); attrIn(a, tail); a = mnl_attr_next(a)) {
    if (mnl_attr_get_type(a) != MDBA_MDB)
      continue;
    const void *aEnd = (const char *)mnl_attr_get_payload(a) + mnl_attr_get_payload_len(a);
    for (e = firstNested(a); attrIn(e, aEnd); e = mnl_attr_next(e)) {
      if (mnl_attr_get_type(e) != MDBA_MDB_ENTRY)
        continue;
      const void *eEnd = (const char *)mnl_attr_get_payload(e) + mnl_attr_get_payload_len(e);
      for (i = firstNested(e); attrIn(i, eEnd); i = mnl_attr_next(i)) {
        if (mnl_attr_get_type(i) != MDBA_MDB_ENTRY_INFO || mnl_attr_get_payload_len(i) < sizeof(br_mdb_entry))
          continue;
        br_mdb_entry ent;
        memcpy(&ent, mnl_attr_get_payload(i), sizeof(ent));
        if (ent.addr.proto != htons(ETH_P_IP) && ent.addr.proto != htons(ETH_P_IPV6))
          continue;
        int mark = -1;
        // The entry's own attributes follow its record inside the same attribute.
        size_t at = MNL_ALIGN(sizeof(ent)), end = mnl_attr_get_payload_len(i);
        const char *base = (const char *)mnl_attr_get_payload(i);
        while (at + sizeof(nlattr) <= end) {
          x = (const nlattr *)(base + at);
          if (!mnl_attr_ok(x, (int)(end - at)))
            break;
          if (mnl_attr_get_type(x) == 5 && mnl_attr_get_payload_len(x) >= 1)
            mark = mnl_attr_get_u8(x);
          at += MNL_ALIGN(x->nla_len);
        }
        r.entries++;
        if (mark == 98 || (mark < 0 && ent.state == MDB_PERMANENT))
          r.ours++;
      }
    }
  }
  return MNL_CB_OK;
}

MdbRead mnlReadMdb(size_t bufLen)
{
  MdbRead r;
  br_port_msg q{};
  q.family = AF_BRIDGE;
  mnlDump(RTM_GETMDB, &q, sizeof q, mdbMessage, &r, bufLen);
  return r;
}

void row(const char *what, std::vector<double> us)
{
  std::sort(us.begin(), us.end());
  printf("  %-44s %8.1f / %8.1f / %8.1f us\n", what, us.front(), us[us.size() / 2], us.back());
}

}  // namespace

int main(int argc, char **argv)
{
  if (argc < 3) {
    fprintf(stderr, "usage: rtnl_bench BRIDGE RUNS\n");
    return 2;
  }
  std::string bridge = argv[1];
  int runs = atoi(argv[2]);
  std::map<std::string, std::string> a = httpd::readFdb(bridge), b = mnlReadFdb(bridge);
  MdbRead m = mnlReadMdb(8192);
  int swept = snoop::mdbSweep();
  printf("forwarding database: %zu learnt hosts (ours) / %zu (libmnl), %s\n", a.size(), b.size(),
         a == b ? "the same" : "DIFFERENT");
  printf("multicast database: %d port entries (libmnl), %d of them the library's; the library's walk removed %d\n",
         m.entries, m.ours, swept);
  if (a != b || m.ours != 0 || swept != 0)
    return 1;
  printf("one dump and its attribute walk, min / median / max of %d runs:\n", runs);
  std::vector<double> t1, t2, t3, t4, t5;
  for (int k = 0; k < runs; k++) {
    double t0 = nowUs();
    httpd::readFdb(bridge);
    double t1_ = nowUs();
    mnlReadFdb(bridge);
    double t2_ = nowUs();
    snoop::mdbSweep();
    double t3_ = nowUs();
    mnlReadMdb(8192);  // the library's buffer
    double t4_ = nowUs();
    mnlReadMdb(32768);
    double t5_ = nowUs();
    t5.push_back(t5_ - t4_);
    t1.push_back(t1_ - t0);
    t2.push_back(t2_ - t1_);
    t3.push_back(t3_ - t2_);
    t4.push_back(t4_ - t3_);
  }
  row("page server's readFdb (ours)", t1);
  row("the same through libmnl", t2);
  row("snooping library's database walk (ours)", t3);
  row("the same through libmnl (8 KB buffer, as ours)", t4);
  row("the same through libmnl, 32 KB buffer", t5);
  return 0;
}
