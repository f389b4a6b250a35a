#include "vaskd_fixture.h"

#include "mroute.h"
#include "orv.h"
#include "snoop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vaskdtest {

namespace {

// SetUp does not reset this, so the clock carries on from one test to the next and never jumps
// back; tests should rely on differences, not absolute times.
uint64_t g_nowMs = 1000000;
std::vector<MrtCall> g_mrt;
int g_mrtErr = 0;
std::vector<SnoopCall> g_snoops;

int snoopRecorder(int proto, vaskd_interface_obj *ifp, vaskd_group_obj *gp, uint8_t action, const vaskd_pkt_info *pkt,
                  const void *src, const void *rep)
{
  size_t n = proto ? 16 : 4;
  SnoopCall c;
  c.proto = proto;
  c.iface = ifp ? ifp->name : "";
  // The name may fill all 16 bytes without a terminator, hence strnlen rather than a plain string
  // conversion.
  c.port = pkt ? std::string(pkt->port_name, strnlen(pkt->port_name, 16)) : "";
  c.action = action;
  c.grp.assign(gp->addr, gp->addr + n);
  if (src)
    c.src.assign((const uint8_t *)src, (const uint8_t *)src + n);
  else
    c.src.assign(n, 0);
  // Unlike src, rep must not be null. A null src is recorded as n zero bytes, so the recorded
  // addresses have the length of the family.
  c.rep.assign((const uint8_t *)rep, (const uint8_t *)rep + n);
  g_snoops.push_back(c);
  return 0;
}
int snoop4(vaskd_interface_obj *i, vaskd_group_obj *g, uint8_t a, const vaskd_pkt_info *p, const void *s,
           const void *r)
{
  return snoopRecorder(0, i, g, a, p, s, r);
}
int snoop6(vaskd_interface_obj *i, vaskd_group_obj *g, uint8_t a, const vaskd_pkt_info *p, const void *s,
           const void *r)
{
  return snoopRecorder(1, i, g, a, p, s, r);
}

void testClock(OrvTimestamp *t)
{
  // Splits milliseconds into seconds and nanoseconds: 1001250 ms becomes 1001 s and 250000000 ns.
  t->sec = (UINT32)(g_nowMs / 1000);
  t->nsec = (UINT32)(g_nowMs % 1000) * 1000000u;
}

int recorder(int, int level, int name, const void *val, socklen_t len)
{
  MrtCall c{level, name, {}};
  if (val && len)
    c.val.assign((const uint8_t *)val, (const uint8_t *)val + len);
  // Recorded before the error check, so a call that is made to fail still shows up in mrt().
  g_mrt.push_back(c);
  if (g_mrtErr) {
    errno = g_mrtErr;
    return -1;
  }
  return 0;
}

}  // namespace

InNs::InNs(const orvtest::NetNs &ns)
{
  // setns() moves the calling thread alone, so the way back is taken from thread-self. It has to
  // be opened before the switch, since afterwards the same path names the new namespace.
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0)
    close(fd);
}

InNs::~InNs()
{
  if (home_ >= 0) {
    // Goes back only if the constructor really switched; home_ is closed in either case.
    if (ok_)
      setns(home_, CLONE_NEWNET);
    close(home_);
  }
}

void VaskdTest::SetUp()
{
  root = std::make_unique<orvtest::TempDir>("vaskdt");
  setenv("ORV_ROOT", root->path().c_str(), 1);
  orvtest::sh("mkdir -p '" + root->path() + "/var' '" + root->path() + "/tmp'");
  memset(&router, 0, sizeof(router));
  // Zero is a valid descriptor, so after the memset the sockets need -1 to count as unopened;
  // TearDown closes whatever is not negative.
  router.netlink_sock = router.igmp_sock = router.icmpv6_sock = -1;
  vaskd_fill_operations(&router.ops);
  // The recorders replace table entries, so they go in after vaskd_fill_operations() has been
  // given the table.
  router.ops.update_snooping[0] = snoop4;
  router.ops.update_snooping[1] = snoop6;
  g_snoops.clear();
  router.igmp_config.max_groups = router.mld_config.max_groups = 25;
  router.igmp_config.max_members = router.mld_config.max_members = 25;
  router.igmp_config.max_sources = router.mld_config.max_sources = 10;
  router.igmp_config.max_groups_per_host = router.mld_config.max_groups_per_host = 8;
  vaskd_init_mem_utility();
  orvTms_setClock(testClock);
  orvTmr_init(&tmrHandle);
  orvLog_initWithName(EID_VASKD, "vaskd");
  orvLog_setLevel(LOG_LEVEL_DEBUG);
  g_mrt.clear();
  g_mrtErr = 0;
  mroute_set_backend(recorder);
  snoop_reset();
}

void VaskdTest::TearDown()
{
  // Groups go before their interface because vaskd_group_destroy() reaches the list through
  // gp->ifp. It also cancels timers, so the timer handle is cleaned up only after this loop.
  while (router.interfaces) {
    vaskd_interface_obj *ifp = router.interfaces;
    for (int p = 0; p < 2; p++)
      while (p ? ifp->mld_groups : ifp->igmp_groups)
        vaskd_group_destroy(p, p ? ifp->mld_groups : ifp->igmp_groups);
    router.interfaces = ifp->next;
    vaskd_free(INTERFACE_OBJ, ifp);
  }
  orvTmr_cleanup(&tmrHandle);
  orvTms_setClock(nullptr);
  mroute_set_backend(nullptr);
  for (int fd : {router.netlink_sock, router.igmp_sock, router.icmpv6_sock, kernelFd})
    if (fd >= 0)
      close(fd);
  free(router.netlink_buf);
  memset(&router, 0, sizeof(router));
  snoop_reset();
  unsetenv("ORV_ROOT");
}

void VaskdTest::advance(uint32_t ms) { g_nowMs += ms; }

void VaskdTest::runTimers() { orvTmr_executeExpiredEvents(tmrHandle); }

vaskd_interface_obj *VaskdTest::addInterface(const char *name, uint16_t ifindex, uint32_t dir, uint32_t mode,
                                             uint32_t flags, const char *ipv4)
{
  vaskd_interface_obj *ifp = vaskd_interface_create();
  snprintf(ifp->name, sizeof(ifp->name), "%s", name);
  ifp->ifindex = ifindex;
  ifp->direction = dir;
  ifp->mode = mode;
  ifp->proto_flags = flags;
  if (ipv4)
    inet_pton(AF_INET, ipv4, &ifp->ipv4_addr);
  // Pushing at the head means the interface added last is the first one a list walk meets.
  ifp->next = router.interfaces;
  router.interfaces = ifp;
  return ifp;
}

void VaskdTest::openChannel()
{
  ASSERT_EQ(0, orvFil_makeDirs("/var/snoop"));
  kernelFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof(sa.sun_path), "%s%s", root->path().c_str(), VASKD_NL_KERNEL_PATH);
  // The kernel end is bound before vaskd_netlink_init() runs, so its address already exists by
  // then. A failed ASSERT leaves this function only, not the calling test.
  ASSERT_EQ(0, bind(kernelFd, (sockaddr *)&sa, sizeof(sa)));
  ASSERT_EQ(0, vaskd_netlink_init());
}

std::vector<uint8_t> VaskdTest::kernelReceive(int timeoutMs)
{
  pollfd p{kernelFd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1)
    return {};
  std::vector<uint8_t> buf(4096);
  ssize_t n = recv(kernelFd, buf.data(), buf.size(), 0);
  // A failed receive gives an empty vector, the same answer as a timeout.
  buf.resize(n > 0 ? (size_t)n : 0);
  return buf;
}

void VaskdTest::kernelSend(const std::vector<uint8_t> &msg)
{
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof(sa.sun_path), "%s%s", root->path().c_str(), VASKD_NL_DAEMON_PATH);
  ASSERT_EQ((ssize_t)msg.size(), sendto(kernelFd, msg.data(), msg.size(), 0, (sockaddr *)&sa, sizeof(sa)));
}

std::vector<MrtCall> &VaskdTest::mrt() { return g_mrt; }

std::vector<SnoopCall> &VaskdTest::snoops() { return g_snoops; }

void VaskdTest::mrtFails(int err) { g_mrtErr = err; }

std::vector<uint8_t> a4(const char *text)
{
  std::vector<uint8_t> a(4);
  inet_pton(AF_INET, text, a.data());
  return a;
}

std::vector<uint8_t> a6(const char *text)
{
  std::vector<uint8_t> a(16);
  inet_pton(AF_INET6, text, a.data());
  return a;
}

std::vector<uint8_t> nlMessage(uint16_t type, const std::vector<uint8_t> &payload, uint16_t payloadLenField)
{
  // Sixteen bytes of netlink header, two of type and two of length come before the payload, so 24
  // payload bytes make a 44-byte message. The inner length is the caller's own value and may
  // differ from the real payload size.
  std::vector<uint8_t> m(20 + payload.size());
  uint32_t len = (uint32_t)m.size(), seq = 1, pid = 0;
  uint16_t nlType = 5, flags = 0;
  memcpy(&m[0], &len, 4);
  memcpy(&m[4], &nlType, 2);
  memcpy(&m[6], &flags, 2);
  memcpy(&m[8], &seq, 4);
  memcpy(&m[12], &pid, 4);
  memcpy(&m[16], &type, 2);
  memcpy(&m[18], &payloadLenField, 2);
  if (!payload.empty())
    memcpy(&m[20], payload.data(), payload.size());
  return m;
}

vaskd_pkt_info pktInfo(const char *bridge, const char *port, uint32_t portNo, uint32_t ifindex, uint32_t len)
{
  vaskd_pkt_info p;
  memset(&p, 0, sizeof(p));
  snprintf(p.br_name, sizeof(p.br_name), "%s", bridge);
  snprintf(p.port_name, sizeof(p.port_name), "%s", port);
  p.port_no = portNo;
  p.ifindex = ifindex;
  p.pkt_len = len;
  return p;
}

}  // namespace vaskdtest
