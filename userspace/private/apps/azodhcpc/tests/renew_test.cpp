// The client thread itself, in this process, on a virtual clock: a 2-minute lease from
// dnsmasq is renewed by unicast and runs out without waiting minutes.
#include "azodhcpc.h"
#include "dhcplab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

using namespace orvtest;
using namespace dhcplab;

namespace {

std::atomic<int64_t> g_offsetNs{0};
std::atomic<bool> g_leaseApplied{false};
std::atomic<int> g_jitter{-20};

void virtualClock(OrvTimestamp *t)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t ns = (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec + g_offsetNs.load();
  t->sec = (UINT32)(ns / 1000000000LL);
  t->nsec = (UINT32)(ns % 1000000000LL);
}

int64_t nsUntil(const OrvTimestamp *deadline)
{
  OrvTimestamp now;
  virtualClock(&now);
  return ((int64_t)deadline->sec - now.sec) * 1000000000LL + ((int64_t)deadline->nsec - now.nsec);
}

// Real waits of at most g_patienceNs; when nothing came, the clock jumps to the deadline. A
// test that expects an answer raises the patience: a loaded machine may be slow to carry it.
std::atomic<int64_t> g_patienceNs{1000000000LL};

// While set, the client thread stays in its wait (another thread of the test goes on).
std::atomic<bool> g_clientHeld{false};
thread_local bool t_isClient = false;
std::atomic<pid_t> g_clientTid{0};

int virtualWait(int fd, const OrvTimestamp *deadline)
{
  for (int i = 0; t_isClient && g_clientHeld && i < 3000; i++)
    usleep(10000);
  int64_t left = nsUntil(deadline);
  if (left <= 0)
    return 0;
  int64_t patience = g_patienceNs.load();
  int64_t realNs = left < patience ? left : patience;
  struct timeval tv = {(time_t)(realNs / 1000000000LL), (suseconds_t)(realNs % 1000000000LL / 1000)};
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  int n = select(fd + 1, &set, nullptr, nullptr, &tv);
  if (n != 0)
    return n;
  left = nsUntil(deadline);
  if (left > 0)
    g_offsetNs += left;
  return 0;
}

// A lease sleep passes at once, but only once ovk has put the address on the link.
void virtualSleep(unsigned sec)
{
  for (int i = 0; i < 3000 && !g_leaseApplied; i++)
    usleep(10000);
  g_offsetNs += (int64_t)sec * 1000000000LL;
}

int fixedJitter() { return g_jitter; }

struct Worker {
  std::string ns;
  wanInterfaceData_t *record;
};

void *inNamespace(void *arg)
{
  Worker *w = (Worker *)arg;
  int fd = open(("/var/run/netns/" + w->ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
    return nullptr;
  close(fd);
  t_isClient = true;
  g_clientTid = (pid_t)syscall(SYS_gettid);
  return dhcpProcess(w->record);
}

void *discoveryInNamespace(void *arg)
{
  Worker *w = (Worker *)arg;
  int fd = open(("/var/run/netns/" + w->ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
    return nullptr;
  close(fd);
  return broadcastDiscoveryOnBridge(w->record);
}

class RenewTest : public LabTest {
protected:
  void SetUp() override
  {
    LabTest::SetUp();
    if (IsSkipped())
      return;
    ASSERT_TRUE(bed.start());
    ovk = bed.entity(EID_OVK);
    self = bed.entity(EID_AZODHCPC);
    ASSERT_TRUE(ovk && self);
    g_msgHandle = self->handle();
    client = std::make_unique<NetNs>("dhr");
    server = std::make_unique<NetNs>("dhs");
    ASSERT_EQ(sh("ip link add ptm0 netns " + client->name() + " type veth peer name srv0 netns " + server->name()), 0);
    ASSERT_EQ(client->run("ip link set ptm0 up"), 0);
    ASSERT_EQ(server->run("ip addr add 10.77.0.1/24 dev srv0 && ip link set srv0 up"), 0);
    wire = std::make_unique<Capture>(*server, "srv0", bed.root());
    ASSERT_TRUE(wire->ok());
    dnsmasq = std::make_unique<Dnsmasq>(*server, "srv0", "10.77.0.50,10.77.0.60,255.255.255.0,2m",
                                        std::vector<std::string>{"--dhcp-option=3,10.77.0.1",
                                                                 "--dhcp-option=6,10.77.0.1"},
                                        bed.root());
    ASSERT_TRUE(dnsmasq->ok());
    snprintf(azoOption60, sizeof(azoOption60), "1.0.0|HW|AZO|SN");
    snprintf(azoOption61, sizeof(azoOption61), "user|secret");
    orvTms_setClock(virtualClock);
    g_azodhcpcSeams = {virtualWait, virtualSleep, fixedJitter};
    g_leaseApplied = false;
    g_clientHeld = false;
    g_jitter = -20;
    g_patienceNs = 1000000000LL;
    memset(&record, 0, sizeof(record));
    record.socketFD = record.kernelSocketFD = -1;
    snprintf(record.interface, sizeof(record.interface), "ptm0");
    record.isDSL = 1;
    worker = {client->name(), &record};
  }
  void TearDown() override
  {
    killThread(&thread);
    orvTms_setClock(nullptr);
    g_azodhcpcSeams = savedSeams;
    g_msgHandle = nullptr;
  }
  // Mode 3, the client on a port a discovery found, its lease applied before.
  void discoveredPort(const char *ifName)
  {
    bed.setField(MDMOID_AZO_WAN_MODE, iid(), "wanMode", "3");
    snprintf(record.interface, sizeof(record.interface), "%s", ifName);
    record.isDSL = 0;
    record.requireOption43 = 1;
    record.wanDiscover = 1;
    g_leaseApplied = true;
  }
  void startClient() { ASSERT_EQ(pthread_create(&thread, nullptr, inNamespace, &worker), 0); }
  bool report(AzoDhcpcStateChangedMsgBody *b, int ms = 10000)
  {
    OrvMsgHeader *m = ovk->receiveType(ORV_MSG_DHCPC_STATE_CHANGED, ms);
    if (!m)
      return false;
    memcpy(b, m + 1, sizeof(*b));
    orvMem_free(m);
    return true;
  }

  TestBed bed;
  std::unique_ptr<Entity> ovk, self;
  std::unique_ptr<NetNs> client, server;
  std::unique_ptr<Capture> wire;
  std::unique_ptr<Dnsmasq> dnsmasq;
  wanInterfaceData_t record;
  Worker worker;
  AzodhcpcSeams savedSeams = g_azodhcpcSeams;
  pthread_t thread = THREAD_NONE;
};

TEST_F(RenewTest, ShortLeaseIsRenewedByUnicastThenRunsOutAndIsReleased)
{
  g_patienceNs = 15000000000LL;  // the server answers every request until it is stopped
  ASSERT_NO_FATAL_FAILURE(startClient());
  AzoDhcpcStateChangedMsgBody s;
  ASSERT_TRUE(report(&s));
  ASSERT_EQ(s.addressAssigned, 1);
  EXPECT_EQ(s.isDSL, 1);
  EXPECT_EQ(record.leaseTimeRemaining, 120);
  std::string ip = dotted(s.ip);
  ASSERT_EQ(client->run("ip addr add " + ip + "/24 dev ptm0"), 0);
  g_leaseApplied = true;

  // 120 s lease, shortest half sleep (48 s): 72 s left, so a renew goes out.
  AzoDhcpcStateChangedMsgBody renewed;
  ASSERT_TRUE(report(&renewed, 20000));
  EXPECT_EQ(renewed.addressAssigned, 1);
  EXPECT_EQ(renewed.ip, s.ip);
  EXPECT_EQ(dotted(renewed.router), "10.77.0.1");
  EXPECT_EQ(renewed.dnsServer1, 0u);

  // The server goes away: the next renew gets no answer, the lease runs out.
  dnsmasq.reset();
  g_patienceNs = 1000000000LL;
  // Renewals answered before the server stopped are reported on the way.
  AzoDhcpcStateChangedMsgBody expired;
  do
    ASSERT_TRUE(report(&expired, 20000));
  while (expired.addressAssigned == 1 && expired.ip == s.ip);
  EXPECT_EQ(expired.addressAssigned, 0);
  EXPECT_EQ(expired.isExpired, 1);
  EXPECT_EQ(expired.isDSL, 0);
  EXPECT_EQ(expired.ip, 0u);
  EXPECT_STREQ(expired.dhcpcInterface, "ptm0");
  ASSERT_TRUE(wire->waitFor(DHCP_MESSAGE_TYPE_RELEASE, 5000));
  // Discovery starts again.
  ASSERT_TRUE(wire->waitFor(DHCP_MESSAGE_TYPE_DISCOVER, 5000, 2));

  int renewals = 0;
  for (const WireDhcp &m : wire->messages()) {
    if (m.type == DHCP_MESSAGE_TYPE_REQUEST && m.ciaddr != "0.0.0.0") {
      renewals++;
      EXPECT_EQ(m.srcIp, ip);
      EXPECT_EQ(m.dstIp, "10.77.0.1");
      EXPECT_NE(m.dstMac[0] & 1, 1) << "sent to the server's own address, not broadcast";
      EXPECT_EQ(m.order, (std::vector<int>{53, 61, 60, 55}));
    }
    if (m.type == DHCP_MESSAGE_TYPE_RELEASE) {
      EXPECT_EQ(m.srcIp, ip);
      EXPECT_EQ(m.dstIp, "10.77.0.1");
      EXPECT_EQ(m.order, (std::vector<int>{53, 50, 54}));
    }
  }
  EXPECT_GE(renewals, 2);  // the one answered and the one that was not
}

TEST_F(RenewTest, LeaseWithoutRoomForARenewIsNotRenewed)
{
  g_jitter = 19;  // the longest half sleep: 71 s of 120, 49 s left
  ASSERT_NO_FATAL_FAILURE(startClient());
  AzoDhcpcStateChangedMsgBody s;
  ASSERT_TRUE(report(&s));
  ASSERT_EQ(client->run("ip addr add " + dotted(s.ip) + "/24 dev ptm0"), 0);
  g_leaseApplied = true;
  AzoDhcpcStateChangedMsgBody next;
  ASSERT_TRUE(report(&next, 20000));
  EXPECT_EQ(next.isExpired, 1);
  ASSERT_TRUE(wire->waitFor(DHCP_MESSAGE_TYPE_RELEASE, 5000));
  for (const WireDhcp &m : wire->messages()) {
    if (m.type == DHCP_MESSAGE_TYPE_RELEASE)
      break;
    EXPECT_FALSE(m.type == DHCP_MESSAGE_TYPE_REQUEST && m.ciaddr != "0.0.0.0") << "no renew";
  }
}

int64_t virtualSeconds()
{
  OrvTimestamp t;
  virtualClock(&t);
  return t.sec;
}

TEST_F(RenewTest, DiscoveredEthernetPortWithoutServerIsHandedBackToTheLan)
{
  dnsmasq.reset();  // nobody answers
  ASSERT_EQ(client->run("ip link add eth0 type veth peer name eth0x && ip link set eth0 up && ip link set eth0x up"),
            0);
  Capture onEth0(*client, "eth0x", bed.root());
  ASSERT_TRUE(onEth0.ok());
  discoveredPort("eth0");
  int64_t started = virtualSeconds();
  ASSERT_NO_FATAL_FAILURE(startClient());
  OrvMsgHeader *m = ovk->receiveType(ORV_MSG_MOVE_ETHPORT_TO_BRIDGE, 30000);
  int64_t gaveUp = virtualSeconds();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->wordData, 0u);  // eth0
  EXPECT_EQ(m->dataLength, 0u);
  EXPECT_TRUE(m->flags.request);
  orvMem_free(m);
  void *result = nullptr;
  ASSERT_EQ(pthread_join(thread, &result), 0);  // the thread ended by itself
  thread = THREAD_NONE;
  EXPECT_EQ(record.socketFD, -1);
  EXPECT_EQ(record.kernelSocketFD, -1);
  EXPECT_EQ(bed.getField(MDMOID_INTERFACE_CONTROL, iid(), "ifName"), "eth0");
  EXPECT_EQ(bed.getField(MDMOID_INTERFACE_CONTROL, iid(), "moveToLANSide"), "1");
  EXPECT_EQ(bed.getField(MDMOID_INTERFACE_CONTROL, iid(), "moveToWANSide"), "0");
  // With the jitter at -20 % the waits are 1.6, 2.8, 5.2, 10, 19.6, 38.8, 77.2 and 154 s; the
  // next would be 307.6 s, the first above 300 s: the client gives up instead of sending it.
  size_t discovers = 0;
  for (const WireDhcp &w : onEth0.messages())
    discovers += w.type == DHCP_MESSAGE_TYPE_DISCOVER;
  EXPECT_EQ(discovers, 8u);
  EXPECT_GE(gaveUp - started, 309);
  EXPECT_LT(gaveUp - started, 340);
}

TEST_F(RenewTest, GiveUpAfterTheLinkWentDownMovesTheClientsOwnPortNotTheOneFoundSince)
{
  // Mode 3: the client runs on eth0, the port an earlier discovery found; its link went down
  // and the client was left to fail on its own. Meanwhile a new discovery finds the operator
  // behind eth2 and writes eth2 into the same record.
  dnsmasq.reset();
  NetNs op("dho");
  ASSERT_TRUE(op.ok());
  ASSERT_EQ(client->run("ip link add eth0 type veth peer name eth0x && ip link set eth0 up && ip link set eth0x up && "
                        "ip link add br0 type bridge && ip link set br0 up"),
            0);
  ASSERT_EQ(sh("ip link add eth2 netns " + client->name() + " type veth peer name p2 netns " + op.name()), 0);
  ASSERT_EQ(client->run("ip link set eth2 master br0 && ip link set eth2 up"), 0);
  ASSERT_EQ(op.run("ip addr add 10.82.0.1/24 dev p2 && ip link set p2 up"), 0);
  Dnsmasq operatorServer(op, "p2", "10.82.0.50,10.82.0.60,255.255.255.0,1h",
                         {"--dhcp-option=3,10.82.0.1", "--dhcp-option=43,AzoBB-DHCP"}, bed.root());
  ASSERT_TRUE(operatorServer.ok());
  Capture onEth0(*client, "eth0x", bed.root());
  ASSERT_TRUE(onEth0.ok());
  discoveredPort("eth0");
  g_clientHeld = true;
  ASSERT_NO_FATAL_FAILURE(startClient());
  ASSERT_TRUE(onEth0.waitFor(DHCP_MESSAGE_TYPE_DISCOVER, 10000));

  pthread_t discovery;
  ASSERT_EQ(pthread_create(&discovery, nullptr, discoveryInNamespace, &worker), 0);
  AzoDhcpcStateChangedMsgBody found;
  bool reported = report(&found, 20000);
  g_clientHeld = false;
  pthread_join(discovery, nullptr);
  ASSERT_TRUE(reported);
  EXPECT_EQ(found.vessaFound, 1);
  EXPECT_STREQ(found.dhcpcInterface, "eth2");
  EXPECT_STREQ(record.interface, "eth2");

  // The client gives up: it hands back eth0, on which it ran, and leaves eth2 alone.
  OrvMsgHeader *m = ovk->receiveType(ORV_MSG_MOVE_ETHPORT_TO_BRIDGE, 30000);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->wordData, 0u) << "the port given back";
  orvMem_free(m);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  thread = THREAD_NONE;
  EXPECT_EQ(bed.getField(MDMOID_INTERFACE_CONTROL, iid(), "ifName"), "eth0");
  EXPECT_EQ(bed.getField(MDMOID_INTERFACE_CONTROL, iid(), "moveToLANSide"), "1");
}

// The system call a thread of this process sleeps in, or -1.
long sleepingIn(pid_t tid)
{
  std::string s = readFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  return s.empty() ? -1 : strtol(s.c_str(), nullptr, 10);
}

TEST_F(RenewTest, GiveUpRuleReadsTheModeWithoutBeingCancelledInside)
{
  dnsmasq.reset();
  ASSERT_EQ(client->run("ip link add eth0 type veth peer name eth0x && ip link set eth0 up && ip link set eth0x up"),
            0);
  discoveredPort("eth0");
  g_clientTid = 0;
  g_patienceNs = 20000000LL;  // on to the rule's mode read quickly
  bool endedWhileLocked = false;
  // With the lock held here the client waits for it in its mode read; a stop asked for then
  // must wait until the read is done.
  ASSERT_EQ(bed.withLock(
                [&] {
                  ASSERT_NO_FATAL_FAILURE(startClient());
                  ASSERT_TRUE(eventually([&] { return g_clientTid && sleepingIn(g_clientTid) == SYS_recvfrom; },
                                         30000));
                  pthread_cancel(thread);
                  struct timespec until;
                  clock_gettime(CLOCK_REALTIME, &until);
                  until.tv_sec += 2;
                  endedWhileLocked = pthread_timedjoin_np(thread, nullptr, &until) == 0;
                },
                10000),
            ORVRET_SUCCESS);
  if (!endedWhileLocked) {
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
  }
  thread = THREAD_NONE;
  EXPECT_FALSE(endedWhileLocked) << "cancelled inside the data-model lock section";
}

TEST_F(RenewTest, DslRecordNeverGivesUp)
{
  dnsmasq.reset();
  bed.setField(MDMOID_AZO_WAN_MODE, iid(), "wanMode", "3");
  record.wanDiscover = 1;
  g_leaseApplied = true;
  ASSERT_NO_FATAL_FAILURE(startClient());
  // Ten retries on: well past 300 s of virtual time, still discovering.
  ASSERT_TRUE(wire->waitFor(DHCP_MESSAGE_TYPE_DISCOVER, 20000, 11));
  OrvMsgHeader *m = ovk->receiveType(ORV_MSG_MOVE_ETHPORT_TO_BRIDGE, 100);
  EXPECT_EQ(m, nullptr);
  orvMem_free(m);
  EXPECT_GT(g_offsetNs.load(), 900LL * 1000000000LL);
}

}  // namespace
