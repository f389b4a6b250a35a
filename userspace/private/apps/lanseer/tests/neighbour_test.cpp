// Neighbour notifications: the datagram walk and its framing faults, the message filter, the
// receive loop's exits (against a netlink sender of the test's own), and the advertisement
// parser and solicitation of the neighbour scan.
#include "lanseer.h"
#include "netns.h"
#include "process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/icmp6.h>
#include <limits.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A neighbour message as the kernel sends it.
std::vector<UINT8> neighMsg(UINT16 type, int family, int ifindex, UINT16 state, const void *dst, size_t dstLen,
                            const UINT8 *lladdr, size_t llLen)
{
  // The vector starts with room for the netlink and neighbour headers, 16 + 12 = 28 bytes, and
  // each attribute is appended behind them. An IPv4 address adds 8 bytes and a MAC 12, so a
  // message with both has 48.
  std::vector<UINT8> m(NLMSG_LENGTH(sizeof(struct ndmsg)), 0);
  auto addAttr = [&](UINT16 t, const void *data, size_t len) {
    size_t off = NLMSG_ALIGN(m.size());
    // The buffer grows by the padded size while rta_len keeps the unpadded one: a MAC has a length
    // of 10 but takes 12 bytes. The resize may move the storage, so addresses into m are taken
    // after it.
    m.resize(off + RTA_ALIGN(RTA_LENGTH(len)), 0);
    struct rtattr rta = {(unsigned short)RTA_LENGTH(len), t};
    memcpy(&m[off], &rta, sizeof(rta));
    memcpy(&m[off + RTA_LENGTH(0)], data, len);
  };
  if (dst)
    addAttr(NDA_DST, dst, dstLen);
  if (lladdr)
    addAttr(NDA_LLADDR, lladdr, llLen);
  // Filled in last, because the length has to cover the attributes.
  struct nlmsghdr h = {(UINT32)m.size(), type, 0, 0, 0};
  memcpy(m.data(), &h, sizeof(h));
  struct ndmsg nd = {};
  nd.ndm_family = (UINT8)family;
  nd.ndm_ifindex = ifindex;
  nd.ndm_state = state;
  memcpy(m.data() + NLMSG_HDRLEN, &nd, sizeof(nd));
  return m;
}

struct Applied {
  std::string ip, mac;
  bool del;
  int family;
};
// The seam is a plain function pointer and can't carry a capture, so the calls are collected in a
// global. Tests clear it between cases to count only their own.
std::vector<Applied> gApplied;
void recordApply(const char *ip, const char *mac, UBOOL8 del, int family)
{
  gApplied.push_back({ip, mac, del != 0, family});
}
// Index 7 is the bridge whose neighbours count, and 8 an interface whose messages must be ignored.
const char *fakeIfName(unsigned index, char *buf)
{
  snprintf(buf, IF_NAMESIZE, "%s", index == 7 ? "br0" : index == 8 ? "eth9" : "lo");
  return buf;
}

const UINT8 kMac[6] = {0x02, 0xAB, 0, 0, 0, 0x01};

class Neighbour : public ::testing::Test {
protected:
  void SetUp() override
  {
    orvLog_initWithName(EID_LANSEER, "lanseer");
    // The descriptions and the reasons for ignoring a message are checked in the captured log, so
    // the level must let them through.
    orvLog_setLevel(LOG_LEVEL_DEBUG);
    gApplied.clear();
    gLanseerSeams.apply = recordApply;
    gLanseerSeams.ifName = fakeIfName;
  }
  void TearDown() override { gLanseerSeams.apply = azo_LanseerUpdateAzoLanDevices; }
};

// The defaults give a new-neighbour message on br0 with a MAC, so a case names only what differs.
// Without withMac the link-layer attribute is left out altogether, not sent empty.
std::vector<UINT8> v4(UINT16 state, int ifindex = 7, UINT16 type = RTM_NEWNEIGH, bool withMac = true)
{
  struct in_addr a;
  inet_pton(AF_INET, "192.168.1.10", &a);
  return neighMsg(type, AF_INET, ifindex, state, &a, 4, withMac ? kMac : nullptr, 6);
}

TEST_F(Neighbour, MessagesThatCount)
{
  struct in6_addr a6;
  inet_pton(AF_INET6, "fd00::10", &a6);
  // In each case, applied tells whether the handler is called at all, and del whether the call
  // reports a departure. A valid state bit beside NUD_FAILED outweighs it, so "failed and stale"
  // is no departure.
  struct {
    const char *what;
    std::vector<UINT8> msg;
    bool applied;
    bool del;
  } cases[] = {
      {"reachable", v4(NUD_REACHABLE), true, false},
      {"stale", v4(NUD_STALE), true, false},
      {"permanent", v4(NUD_PERMANENT), true, false},
      {"state 0", v4(0), true, false},
      {"failed", v4(NUD_FAILED), true, true},
      {"failed and stale", v4(NUD_FAILED | NUD_STALE), true, false},
      {"incomplete", v4(NUD_INCOMPLETE), false, false},
      {"noarp", v4(NUD_NOARP), false, false},
      {"another interface", v4(NUD_REACHABLE, 8), false, false},
      // Removed while valid (collected when idle, flushed): no departure.
      {"removed while stale", v4(NUD_STALE, 7, RTM_DELNEIGH), false, false},
      {"removed while reachable", v4(NUD_REACHABLE, 7, RTM_DELNEIGH), false, false},
      {"removed noarp", v4(NUD_NOARP, 7, RTM_DELNEIGH), false, false},
      {"ipv6", neighMsg(RTM_NEWNEIGH, AF_INET6, 7, NUD_REACHABLE, &a6, 16, kMac, 6), true, false},
  };
  for (auto &c : cases) {
    gApplied.clear();
    ::testing::internal::CaptureStderr();
    // An ignored message gives the same result as an applied one: filtering is no fault of the
    // datagram, and reading goes on.
    EXPECT_EQ(lanseer_walkNetlinkDatagram(c.msg.data(), c.msg.size(), false), NLWALK_AGAIN) << c.what;
    std::string log = ::testing::internal::GetCapturedStderr();
    // An assert, because gApplied[0] is read below and would not exist after a missed call.
    ASSERT_EQ(gApplied.size(), c.applied ? 1u : 0u) << c.what << "\n" << log;
    if (!c.applied)
      continue;
    EXPECT_EQ(gApplied[0].mac, "02:ab:00:00:00:01") << c.what;
    EXPECT_EQ(gApplied[0].del, c.del) << c.what;
    EXPECT_EQ(gApplied[0].ip, gApplied[0].family == AF_INET ? "192.168.1.10" : "fd00::10");
  }
  // The one-line description of a notification.
  auto m = v4(NUD_REACHABLE | NUD_PROBE);
  ::testing::internal::CaptureStderr();
  // Two state bits are set, and the description names both.
  lanseer_walkNetlinkDatagram(m.data(), m.size(), false);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" RTM_NEWNEIGH | AF_INET | br0 | 192.168.1.10 | 02:ab:00:00:00:01 | REACHABLE | PROBE |  "),
            std::string::npos)
      << log;
  auto gone = v4(NUD_FAILED, 7, RTM_DELNEIGH, false);
  gApplied.clear();
  ::testing::internal::CaptureStderr();
  // Unlike the removals above, this one has the failed state and so counts as a departure. With no
  // MAC in the message, the description drops that field and the handler gets an empty text.
  lanseer_walkNetlinkDatagram(gone.data(), gone.size(), false);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" RTM_DELNEIGH | AF_INET | br0 | 192.168.1.10 | FAILED |  "), std::string::npos) << log;
  ASSERT_EQ(gApplied.size(), 1u);
  EXPECT_EQ(gApplied[0].mac, "");
  EXPECT_TRUE(gApplied[0].del);
  auto i = v4(NUD_INCOMPLETE);
  ::testing::internal::CaptureStderr();
  lanseer_walkNetlinkDatagram(i.data(), i.size(), false);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("STATE = 1 is not one of\tNUD_REACHABLE/NUD_FAILED/NUD_DELAY/NUD_PROBE/NUD_PERMANENT/"
                     "NUD_STALE, ignore the message"),
            std::string::npos)
      << log;
}

// A three-byte IPv4 address yields an empty text, and a 20-byte link-layer address is cut to its
// first six octets. The message is applied all the same.
TEST_F(Neighbour, AttributesOfTheWrongSizeAreNotAddresses)
{
  UINT8 shortDst[3] = {192, 168, 1};
  UINT8 longMac[20];
  memset(longMac, 0xee, sizeof(longMac));
  auto a = neighMsg(RTM_NEWNEIGH, AF_INET, 7, NUD_REACHABLE, shortDst, 3, longMac, sizeof(longMac));
  lanseer_walkNetlinkDatagram(a.data(), a.size(), false);
  ASSERT_EQ(gApplied.size(), 1u);
  EXPECT_EQ(gApplied[0].ip, "");
  EXPECT_EQ(gApplied[0].mac, "ee:ee:ee:ee:ee:ee");
  // A message too short for its neighbour header is passed over.
  std::vector<UINT8> bare(NLMSG_HDRLEN, 0);
  // The length equals the header's own size, so the framing is valid and the walk goes on, but
  // there is no room for the neighbour header. The count below is still that of the first message.
  struct nlmsghdr h = {NLMSG_HDRLEN, RTM_NEWNEIGH, 0, 0, 0};
  memcpy(bare.data(), &h, sizeof(h));
  EXPECT_EQ(lanseer_walkNetlinkDatagram(bare.data(), bare.size(), false), NLWALK_AGAIN);
  EXPECT_EQ(gApplied.size(), 1u);
}

// NLWALK_AGAIN lets the receive loop read on, NLWALK_FAIL makes it return -1, and NLWALK_EXIT ends
// the process with code 1. ReceiveLoopEndings checks the same outcomes through the loop itself.
TEST_F(Neighbour, FramingFaults)
{
  auto good = v4(NUD_REACHABLE);
  // Makes a bare 16-byte header whose length field may claim anything: 64 reaches beyond the data,
  // and 8 is less than the header itself.
  auto withHeader = [](UINT32 len, UINT16 type) {
    std::vector<UINT8> m(NLMSG_HDRLEN, 0);
    struct nlmsghdr h = {len, type, 0, 0, 0};
    memcpy(m.data(), &h, sizeof(h));
    return m;
  };
  auto twoGood = good;
  twoGood.insert(twoGood.end(), good.begin(), good.end());
  auto remnant = good;
  // Eight bytes are too few for another header, so they are reported as a remnant, after the good
  // message before them has been applied.
  remnant.insert(remnant.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  auto tooLong = withHeader(64, RTM_NEWNEIGH);
  auto tooShort = withHeader(8, RTM_NEWNEIGH);
  struct {
    const char *what;
    std::vector<UINT8> data;
    // Whether the receive cut the datagram. The same overlong message ends the process when this
    // is false but only fails the walk when it is true, since the cut then explains the missing
    // bytes.
    bool truncated;
    NlWalkResult result;
    const char *log;
    size_t applied;
  } cases[] = {
      {"two messages", twoGood, false, NLWALK_AGAIN, nullptr, 2},
      {"done", withHeader(NLMSG_HDRLEN, NLMSG_DONE), false, NLWALK_FAIL, nullptr, 0},
      {"error", withHeader(NLMSG_HDRLEN, NLMSG_ERROR), false, NLWALK_FAIL, "Some type of netlink error.", 0},
      {"longer than the datagram", tooLong, false, NLWALK_EXIT, "!!!malformed message: len=64", 0},
      {"shorter than its header", tooShort, false, NLWALK_EXIT, "!!!malformed message: len=8", 0},
      {"cut by the receive", tooLong, true, NLWALK_FAIL, "Truncated message", 0},
      {"truncated after whole messages", good, true, NLWALK_AGAIN, "Message truncated", 1},
      {"remnant", remnant, false, NLWALK_FAIL, "!!!Remnant of size 8", 1},
  };
  for (auto &c : cases) {
    gApplied.clear();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lanseer_walkNetlinkDatagram(c.data.data(), c.data.size(), c.truncated), c.result) << c.what;
    std::string log = ::testing::internal::GetCapturedStderr();
    // A null text means that the case has no log line to look for.
    if (c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << c.what << "\n" << log;
    }
    EXPECT_EQ(gApplied.size(), c.applied) << c.what;
  }
}

// Every walk below is for request 9. Messages numbered 8 are passed over, and so is their
// NLMSG_DONE: the end of an older answer must not finish this dump.
TEST_F(Neighbour, TableDumpAnswers)
{
  // Works on its own copy of the message, so the caller's stays unchanged. The parts of a dump
  // carry NLM_F_MULTI; the error cases pass 0 instead.
  auto withSeq = [](std::vector<UINT8> m, UINT32 seq, UINT16 flags = NLM_F_MULTI) {
    struct nlmsghdr h;
    memcpy(&h, m.data(), sizeof(h));
    h.nlmsg_seq = seq;
    h.nlmsg_flags = flags;
    memcpy(m.data(), &h, sizeof(h));
    return m;
  };
  // The claimed length and the real size are separate, so header(64, RTM_NEWNEIGH, NLMSG_HDRLEN)
  // claims 64 bytes but holds 16.
  auto header = [](UINT32 len, UINT16 type, size_t size) {
    std::vector<UINT8> m(size, 0);
    struct nlmsghdr h = {len, type, 0, 0, 0};
    memcpy(m.data(), &h, sizeof(h));
    return m;
  };
  auto join = [](std::initializer_list<std::vector<UINT8>> parts) {
    std::vector<UINT8> d;
    for (const auto &p : parts)
      d.insert(d.end(), p.begin(), p.end());
    return d;
  };
  std::vector<UINT8> refused = header(NLMSG_LENGTH(sizeof(struct nlmsgerr)), NLMSG_ERROR,
                                      NLMSG_LENGTH(sizeof(struct nlmsgerr)));
  struct nlmsgerr e = {};
  // Netlink carries errors as negative errno values.
  e.error = -EINVAL;
  memcpy(refused.data() + NLMSG_HDRLEN, &e, sizeof(e));
  std::vector<UINT8> oddError = refused;  // any value may come from outside
  // The positive counterpart of INT_MIN does not fit an int, so plainly negating this error to get
  // an errno would overflow.
  e.error = INT_MIN;
  memcpy(oddError.data() + NLMSG_HDRLEN, &e, sizeof(e));
  struct {
    const char *what;
    std::vector<UINT8> data;
    NlDumpResult result;
    size_t applied;
  } cases[] = {
      {"entries, more to come", join({withSeq(v4(NUD_STALE), 9), withSeq(v4(NUD_REACHABLE), 9)}), NLDUMP_MORE, 2},
      {"entries and the end",
       join({withSeq(v4(NUD_STALE), 9), withSeq(header(NLMSG_HDRLEN, NLMSG_DONE, NLMSG_HDRLEN), 9)}), NLDUMP_DONE, 1},
      // Entries are filtered as notifications are.
      {"another interface", withSeq(v4(NUD_STALE, 8), 9), NLDUMP_MORE, 0},
      {"incomplete", withSeq(v4(NUD_INCOMPLETE), 9), NLDUMP_MORE, 0},
      {"answer to another request",
       join({withSeq(v4(NUD_STALE), 8), withSeq(header(NLMSG_HDRLEN, NLMSG_DONE, NLMSG_HDRLEN), 8)}), NLDUMP_MORE, 0},
      {"refused", withSeq(refused, 9, 0), NLDUMP_FAIL, 0},
      {"refused with the lowest error", withSeq(oddError, 9, 0), NLDUMP_FAIL, 0},
      {"error too short to read", withSeq(header(NLMSG_HDRLEN, NLMSG_ERROR, NLMSG_HDRLEN), 9, 0), NLDUMP_FAIL, 0},
      {"longer than the datagram", withSeq(header(64, RTM_NEWNEIGH, NLMSG_HDRLEN), 9), NLDUMP_FAIL, 0},
  };
  for (auto &c : cases) {
    gApplied.clear();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lanseer_walkNeighbourDump(c.data.data(), c.data.size(), 9), c.result) << c.what;
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(gApplied.size(), c.applied) << c.what;
  }
}

// A bound netlink socket the loop reads, and a sender of the test's own that unicasts to it.
class NetlinkPeer {
public:
  // Binding with port id 0 lets the kernel choose a free one for each socket. The one given to rx
  // is read back, as send() needs it for the address.
  NetlinkPeer()
  {
    rx = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    tx = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    struct sockaddr_nl a = {};
    a.nl_family = AF_NETLINK;
    bind(rx, (struct sockaddr *)&a, sizeof(a));
    bind(tx, (struct sockaddr *)&a, sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(rx, (struct sockaddr *)&a, &l);
    rxPid = a.nl_pid;
  }
  ~NetlinkPeer()
  {
    close(rx);
    close(tx);
  }
  // The kernel queues the datagram, so a test can send everything first and then run the loop in
  // the same thread. A partial send counts as failure.
  bool send(const std::vector<UINT8> &d)
  {
    struct sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = rxPid;
    return sendto(tx, d.data(), d.size(), 0, (struct sockaddr *)&to, sizeof(to)) == (ssize_t)d.size();
  }
  int rx = -1, tx = -1;
  UINT32 rxPid = 0;
};

using NeighbourDeathTest = Neighbour;

// GoogleTest runs suites whose names end in DeathTest before the others, hence the alias for the
// same fixture.
TEST_F(NeighbourDeathTest, ReceiveLoopEndings)
{
  // In this style each EXPECT_EXIT starts the test program anew and runs this test from its
  // beginning up to that statement, so the child makes its own sockets and sends its own
  // datagrams.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    NetlinkPeer p;
    ASSERT_GE(p.rx, 0);
    // Events go on being read until the kernel says done: the loop then fails.
    ASSERT_TRUE(p.send(v4(NUD_REACHABLE)));
    // The walk fails on this message, which is what gets the loop to return; otherwise it would
    // wait for another datagram.
    std::vector<UINT8> done(NLMSG_HDRLEN, 0);
    struct nlmsghdr h = {NLMSG_HDRLEN, NLMSG_DONE, 0, 0, 0};
    memcpy(done.data(), &h, sizeof(h));
    ASSERT_TRUE(p.send(done));
    EXPECT_EQ(azo_LanseerListenNetLinkMsg(p.rx), -1);
    EXPECT_EQ(gApplied.size(), 1u);
  }
  {
    NetlinkPeer p;
    std::vector<UINT8> bad(NLMSG_HDRLEN, 0);
    // Claims 200 bytes in a datagram of 16 that was not cut, which ends the process, so the loop
    // has to run in a child.
    struct nlmsghdr h = {200, RTM_NEWNEIGH, 0, 0, 0};
    memcpy(bad.data(), &h, sizeof(h));
    ASSERT_TRUE(p.send(bad));
    EXPECT_EXIT(azo_LanseerListenNetLinkMsg(p.rx), ::testing::ExitedWithCode(1), "!!!malformed message: len=200");
  }
  {
    // A datagram longer than the receive buffer whose last message is cut.
    NetlinkPeer p;
    std::vector<UINT8> big;
    auto one = v4(NUD_REACHABLE);
    // Adds whole messages of 48 bytes until 9000 is reached, which gives 188 of them or 9024
    // bytes.
    while (big.size() < 9000)
      big.insert(big.end(), one.begin(), one.end());
    ASSERT_TRUE(p.send(big));
    EXPECT_EQ(azo_LanseerListenNetLinkMsg(p.rx), -1);
  }
  {
    // A sender address that is not a netlink one ends the process.
    int sv[2];
    // A Unix datagram pair passes the bytes on, but its sender address does not have the size of a
    // netlink one.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    auto m = v4(NUD_REACHABLE);
    ASSERT_EQ(write(sv[1], m.data(), m.size()), (ssize_t)m.size());
    EXPECT_EXIT(azo_LanseerListenNetLinkMsg(sv[0]), ::testing::ExitedWithCode(1), "Sender address length == ");
    close(sv[0]);
    close(sv[1]);
  }
  {
    // The other end gone: end of file, the loop fails.
    int sv[2];
    // The type matters: a SOCK_SEQPACKET pair is connected and reports end of file once the peer
    // closes, while a Unix datagram socket would go on waiting.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    close(sv[1]);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(azo_LanseerListenNetLinkMsg(sv[0]), -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("EOF on netlink"), std::string::npos);
    close(sv[0]);
  }
}

// The last MAC each address was applied with; the first event waits until the test lets it
// go, as the listener waits for the list while a refresh holds it.
struct HeldApply {
  // Guards all the fields below. The one condition variable serves both ways: the listener
  // announces waiting, and the test announces that held is cleared.
  std::mutex m;
  std::condition_variable cv;
  bool held = true, waiting = false;
  std::map<std::string, std::string> lastMac;
};
// Points to a local of the running test, so the listener must be joined before that test returns.
HeldApply *gHeld;
void heldApply(const char *ip, const char *mac, UBOOL8 del, int family)
{
  (void)del;
  (void)family;
  std::unique_lock<std::mutex> l(gHeld->m);
  gHeld->waiting = true;
  gHeld->cv.notify_all();
  // The wait gives up the mutex, which lets the test see waiting and clear held. After that, later
  // events pass straight through.
  gHeld->cv.wait(l, [] { return !gHeld->held; });
  // A later event overwrites an earlier one, so only the final MAC counts and changes lost in
  // between do not matter.
  gHeld->lastMac[ip] = mac;
}
const char *realIfName(unsigned index, char *buf) { return if_indextoname(index, buf); }

// While the handler is held, 60 addresses change 25 times each, 1500 notifications that nobody
// reads. The kernel drops what does not fit, so the final MACs can be complete only if the
// listener reads the table again.
TEST_F(Neighbour, LostNotificationsAreReadAgainFromTheTable)
{
  if (!orvtest::canUseNetns())
    GTEST_SKIP() << orvtest::netnsSkipReason();
  orvtest::NetNs gw("lsn");
  ASSERT_TRUE(gw.ok());
  ASSERT_EQ(gw.run("ip link add br0 type bridge && ip link set br0 up"), 0);
  // A burst of changes: each address ends with the MAC of the last round.
  const int kHosts = 60, kRounds = 25;
  std::string batch;
  for (int r = 0; r < kRounds; r++)
    for (int h = 0; h < kHosts; h++) {
      char line[128];
      snprintf(line, sizeof(line), "neigh replace 192.168.1.%d lladdr 02:00:00:00:%02x:%02x dev br0 nud permanent\n",
               10 + h, h, r);
      batch += line;
    }
  std::string file = "/tmp/lanseer_burst." + std::to_string(getpid());
  FILE *f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(batch.c_str(), f);
  fclose(f);
  HeldApply held;
  gHeld = &held;
  gLanseerSeams.apply = heldApply;
  gLanseerSeams.ifName = realIfName;
  orvLog_setLevel(LOG_LEVEL_NOTICE);
  int sock = -1;
  {
    // A socket stays in the namespace it was opened in, so this thread can leave again at the end
    // of the block and the socket still hears the bridge in gw.
    orvtest::EnterNetNs in(gw);
    ASSERT_TRUE(in.ok());
    sock = azo_LanseerOpenNetlinkSocket();
  }
  ASSERT_GE(sock, 0);
  ::testing::internal::CaptureStderr();
  std::thread listener;
  {
    orvtest::EnterNetNs in(gw);  // the thread's table reads are made in the namespace it starts in
    listener = std::thread([sock] { azo_LanseerListenNetLinkMsg(sock); });
  }
  // The listener takes the first event and waits; the burst meanwhile overflows its socket.
  EXPECT_EQ(gw.run("ip neigh add 192.168.1.250 lladdr 02:00:00:00:fa:00 dev br0 nud permanent"), 0);
  {
    std::unique_lock<std::mutex> l(held.m);
    // The burst may start only once the handler is held, or the listener would keep emptying its
    // socket. This is no assert, because returning here with the thread still joinable would
    // terminate the program.
    EXPECT_TRUE(held.cv.wait_for(l, std::chrono::seconds(10), [&] { return held.waiting; }));
  }
  EXPECT_EQ(gw.run("ip -batch " + file), 0);
  unlink(file.c_str());
  {
    std::lock_guard<std::mutex> l(held.m);
    held.held = false;
    held.cv.notify_all();
  }
  // True once each of the 60 addresses has the MAC of the last round. It takes the lock because
  // the listener may still be writing the map.
  auto whole = [&] {
    std::lock_guard<std::mutex> l(held.m);
    for (int h = 0; h < kHosts; h++) {
      char ip[32], mac[18];
      snprintf(ip, sizeof(ip), "192.168.1.%d", 10 + h);
      snprintf(mac, sizeof(mac), "02:00:00:00:%02x:%02x", h, kRounds - 1);
      auto it = held.lastMac.find(ip);
      if (it == held.lastMac.end() || it->second != mac)
        return false;
    }
    return true;
  };
  // Kept for later instead of asserted here, since the listener has to be ended and joined first.
  bool ok = orvtest::eventually(whole, 10000);
  // Ends the listener: a "done" from a netlink socket of the test's own.
  {
    orvtest::EnterNetNs in(gw);
    // Netlink port ids belong to a namespace, so the sender must be opened in gw to reach the
    // listener's socket.
    int tx = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    struct sockaddr_nl a = {};
    a.nl_family = AF_NETLINK;
    socklen_t l = sizeof(a);
    getsockname(sock, (struct sockaddr *)&a, &l);
    struct nlmsghdr done = {NLMSG_HDRLEN, NLMSG_DONE, 0, 0, 0};
    struct sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = a.nl_pid;
    EXPECT_EQ(sendto(tx, &done, sizeof(done), 0, (struct sockaddr *)&to, sizeof(to)), (ssize_t)sizeof(done));
    close(tx);
  }
  // From here on the map can be read without the lock, and held can go out of scope.
  listener.join();
  close(sock);
  std::string log = ::testing::internal::GetCapturedStderr();
  // The burst did overflow the socket.
  EXPECT_NE(log.find("netlink receive error No buffer space available (105)"), std::string::npos);
  std::string last;
  for (auto &kv : held.lastMac)
    last += kv.first + "=" + kv.second + " ";
  EXPECT_TRUE(ok) << last;
  gLanseerSeams.ifName = fakeIfName;
}

TEST_F(Neighbour, TheListenerSocket)
{
  int s = azo_LanseerOpenNetlinkSocket();
  ASSERT_GE(s, 0);
  int rcv = 0;
  socklen_t l = sizeof(rcv);
  getsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcv, &l);
  // Linux reports double the size that was set and may cap the request, so only a lower bound is
  // checked.
  EXPECT_GE(rcv, 131072);
  struct sockaddr_nl a = {};
  l = sizeof(a);
  getsockname(s, (struct sockaddr *)&a, &l);
  // Equality, not a bit test: the socket must be in the neighbour group alone.
  EXPECT_EQ(a.nl_groups, (UINT32)RTMGRP_NEIGH);
  close(s);
}

// Advertisements as the scan receives them.
std::vector<UINT8> advert(UINT8 type, UINT8 code, const std::vector<std::vector<UINT8>> &options)
{
  // The ICMPv6 header of 8 bytes and the target address of 16 come before the options. The target
  // stays zero, so a confirmation here rests on the sender's address and the MAC option.
  std::vector<UINT8> p(24, 0);
  p[0] = type;
  p[1] = code;
  for (const auto &o : options)
    p.insert(p.end(), o.begin(), o.end());
  return p;
}

// The address starts as waiting for its test, so a confirmation shows as a change of state. The
// memory comes from calloc and goes back through freeDevices, which expects one address for each
// device.
AzoLanDeviceList_t *makeDevice(const char *mac, const char *ip, AzoLanDeviceList_t *next)
{
  auto *d = (AzoLanDeviceList_t *)calloc(1, sizeof(AzoLanDeviceList_t));
  lanseer_copy(d->MAC, mac);
  auto *n = (AzoIP6AddressList_t *)calloc(1, sizeof(AzoIP6AddressList_t));
  lanseer_copy(n->IP, ip);
  n->state = DEVICE_ENTRY_TEST_REACHABILITY;
  d->LanIP6Entry.ip6AddrList = n;
  d->LanIP6Entry.NumberIP6Address = 1;
  d->Next = next;
  return d;
}

void freeDevices(AzoLanDeviceList_t *d)
{
  while (d) {
    AzoLanDeviceList_t *n = d->Next;
    free(d->LanIP6Entry.ip6AddrList);
    free(d);
    d = n;
  }
}

TEST_F(Neighbour, AdvertisementsConfirmOnlyTheirOwnAddress)
{
  // An option is its type, its length in units of eight bytes, and the MAC. Type 2 holds the
  // target's MAC and type 1 the source's. zeroLen would never move a parser forward, and tooLong
  // claims 16 bytes where 8 are left.
  std::vector<UINT8> tlla = {2, 1, 0x02, 0xab, 0, 0, 0, 0x01};
  std::vector<UINT8> other = {2, 1, 0x02, 0xab, 0, 0, 0, 0x02};
  std::vector<UINT8> slla = {1, 1, 9, 9, 9, 9, 9, 9};
  std::vector<UINT8> zeroLen = {2, 0, 0x02, 0xab, 0, 0, 0, 0x01};
  std::vector<UINT8> tooLong = {2, 2, 0x02, 0xab, 0, 0, 0, 0x01};
  struct {
    const char *what;
    std::vector<UINT8> pkt;
    const char *from;
    bool confirmed;
  } cases[] = {
      {"advert with its MAC", advert(136, 0, {tlla}), "fd00::1", true},
      {"MAC after another option", advert(136, 0, {slla, tlla}), "FD00::1", true},
      {"another MAC", advert(136, 0, {other}), "fd00::1", false},
      {"another IP", advert(136, 0, {tlla}), "fd00::9", false},
      {"no options", advert(136, 0, {}), "fd00::1", false},
      {"zero-length option", advert(136, 0, {zeroLen}), "fd00::1", false},
      {"option beyond the packet", advert(136, 0, {tooLong}), "fd00::1", false},
      {"solicitation", advert(135, 0, {tlla}), "fd00::1", false},
      {"code 1", advert(136, 1, {tlla}), "fd00::1", false},
      {"short", std::vector<UINT8>(23, 0), "fd00::1", false},
  };
  for (auto &c : cases) {
    // A new device for each case, so no confirmation carries over. Its MAC is in upper case to
    // show that the comparison ignores case.
    AzoLanDeviceList_t *head = makeDevice("02:AB:00:00:00:01", "fd00::1", nullptr);
    struct sockaddr_in6 from = {};
    from.sin6_family = AF_INET6;
    inet_pton(AF_INET6, c.from, &from.sin6_addr);
    azo_LanseerParseNeighborAdvert(c.pkt.data(), c.pkt.size(), &from, head);
    EXPECT_EQ(head->LanIP6Entry.ip6AddrList->state == DEVICE_ENTRY_REACHABILITY_CONFIRMED, c.confirmed) << c.what;
    freeDevices(head);
  }
  // Two devices with one MAC in different case: only the first in the list is looked at.
  AzoLanDeviceList_t *second = makeDevice("02:ab:00:00:00:01", "fd00::2", nullptr);
  AzoLanDeviceList_t *head = makeDevice("02:AB:00:00:00:01", "fd00::1", second);
  struct sockaddr_in6 from = {};
  from.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fd00::2", &from.sin6_addr);
  auto p = advert(136, 0, {tlla});
  // The MAC matches the head of the list, which has only fd00::1. The search does not go on to the
  // second device, so fd00::2 stays unconfirmed.
  azo_LanseerParseNeighborAdvert(p.data(), p.size(), &from, head);
  EXPECT_EQ(second->LanIP6Entry.ip6AddrList->state, DEVICE_ENTRY_TEST_REACHABILITY);
  freeDevices(head);
}

// The 32 bytes are the 8-byte header, the target address at 8, and at 24 an option of type 1 and
// length 1 with the sender's MAC.
TEST_F(Neighbour, SolicitationLayout)
{
  struct in6_addr target, dst;
  inet_pton(AF_INET6, "fd00::12:3456", &target);
  UINT8 mac[6] = {0x0a, 1, 2, 3, 4, 5};
  UINT8 pkt[32];
  lanseer_buildSolicitation(&target, mac, pkt, &dst);
  EXPECT_EQ(pkt[0], 135);
  EXPECT_EQ(pkt[1], 0);
  // Bytes 2 and 3 are the checksum, which the kernel fills in on a raw ICMPv6 socket; the other
  // four are reserved.
  for (int i = 2; i < 8; i++)
    EXPECT_EQ(pkt[i], 0) << i;
  EXPECT_EQ(memcmp(pkt + 8, &target, 16), 0);
  EXPECT_EQ(pkt[24], 1);
  EXPECT_EQ(pkt[25], 1);
  EXPECT_EQ(memcmp(pkt + 26, mac, 6), 0);
  char text[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &dst, text, sizeof(text));
  // The solicited-node multicast address: ff02::1:ff followed by the last three bytes of the
  // target, here 12 34 56.
  EXPECT_STREQ(text, "ff02::1:ff12:3456");
}

// Octets are written only while they fit with the closing zero. The 18 bytes hold six, so an
// eight-byte address is cut there, and 6 bytes hold "de:ad". Length 0 gives an empty text, not
// null.
TEST_F(Neighbour, LinkLayerAddressText)
{
  UINT8 a[8] = {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3};
  char buf[18];
  EXPECT_STREQ(azo_Lanseer_ll_addr_string(a, 6, buf, sizeof(buf)), "de:ad:be:ef:00:01");
  EXPECT_STREQ(azo_Lanseer_ll_addr_string(a, 8, buf, sizeof(buf)), "de:ad:be:ef:00:01");
  EXPECT_STREQ(azo_Lanseer_ll_addr_string(a, 0, buf, sizeof(buf)), "");
  char small[6];
  EXPECT_STREQ(azo_Lanseer_ll_addr_string(a, 6, small, sizeof(small)), "de:ad");
}

}  // namespace
