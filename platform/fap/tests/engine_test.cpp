// The engine over loopback, in a network namespace of the test's own: a
// start packet from a real UDP socket, the flow it starts, what is counted.
#include "fapctl.h"
#include "flow.h"
#include "process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

uint32_t lo() { return inet_addr("127.0.0.1"); }

struct Udp {
  int fd = -1;
  uint16_t port = 0;
  explicit Udp(const char *addr = "127.0.0.1", int rcvbuf = 0)
  {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (rcvbuf)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(addr);
    bind(fd, (struct sockaddr *)&a, sizeof(a));
    socklen_t l = sizeof(a);
    getsockname(fd, (struct sockaddr *)&a, &l);
    port = ntohs(a.sin_port);
  }
  ~Udp() { close(fd); }
  ssize_t sendTo(const Udp &to, const void *buf, size_t len) const
  {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = lo();
    a.sin_port = htons(to.port);
    return sendto(fd, buf, len, 0, (struct sockaddr *)&a, sizeof(a));
  }
  // Sends the start packet as speedsvc does: count and rate, then zeros.
  void start(const Udp &to, uint32_t count, uint32_t rate, size_t len) const
  {
    std::vector<uint8_t> b(len < 8 ? 8 : len, 0);
    uint32_t w[2] = {htonl(count), htonl(rate)};
    memcpy(b.data(), w, 8);
    ASSERT_EQ(sendTo(to, b.data(), len), (ssize_t)len);
  }
  struct Datagram {
    std::vector<uint8_t> data;
    uint16_t srcPort;
    uint32_t srcAddr;
  };
  // Everything queued now (waits up to waitMs for the first).
  std::vector<Datagram> drain(int waitMs = 200) const
  {
    std::vector<Datagram> out;
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, out.empty() ? waitMs : 50) > 0) {
      uint8_t buf[2048];
      struct sockaddr_in a = {};
      socklen_t l = sizeof(a);
      ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr *)&a, &l);
      if (n < 0)
        break;
      out.push_back({std::vector<uint8_t>(buf, buf + n), ntohs(a.sin_port), a.sin_addr.s_addr});
    }
    return out;
  }
};

fapCtlPerfResults_t results()
{
  fapCtlPerfResults_t r;
  EXPECT_EQ(fapCtlPerf_getResults(&r), 0);
  return r;
}

bool waitDone(int timeoutMs)
{
  return orvtest::eventually([] { return results().running == 0; }, timeoutMs);
}

class Engine : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (geteuid() != 0)
      GTEST_SKIP() << "the engine needs raw and packet sockets (root)";
    // A namespace of this test process alone: the engine's sockets see only
    // the test's traffic, and lo can be reshaped freely.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    ASSERT_EQ(orvtest::sh("ip link set lo up"), 0);
  }
  void TearDown() override { fapCtlPerf_disable(); }
};

}  // namespace

TEST_F(Engine, StartPacketStartsAPacedFlowThatIsCountedWhole)
{
  Udp a, b("127.0.0.1", 8 << 20);
  ASSERT_EQ(fapCtlPerf_enable(), 0);
  ASSERT_EQ(fapCtlPerf_rxConfig(lo(), a.port, lo(), b.port), 0);
  ASSERT_EQ(fapCtlPerf_txConfig(lo(), a.port, lo(), b.port), 0);
  EXPECT_EQ(results().running, 0);  // armed, not started

  // 2000 packets of 1000 bytes at 100 Mbit/s on the wire: 0.17 s.
  const uint32_t count = 2000, rate = 100000, len = 1000;
  uint64_t t0 = orvtest::nowMs();
  a.start(b, count, rate, len);
  EXPECT_EQ(results().running, 1);  // set as soon as the start packet has left
  ASSERT_TRUE(waitDone(10000));
  uint64_t took = orvtest::nowMs() - t0;
  fapCtlPerfResults_t r = results();
  EXPECT_EQ(r.rxPackets, count);
  EXPECT_EQ(r.rxBytes, count * len);
  // Paced, not blasted: the flow cannot finish before its last packet is due.
  EXPECT_GE(took, (uint64_t)(1999ull * (len + 66) * 8 / rate));

  auto got = b.drain();
  ASSERT_EQ(got.size(), 1u + count);  // the start packet, then the flow
  for (size_t i = 1; i < got.size(); i++) {
    ASSERT_EQ(got[i].data.size(), len);
    ASSERT_EQ(got[i].srcPort, a.port);
    ASSERT_EQ(got[i].srcAddr, lo());
  }
}

TEST_F(Engine, CountsOnlyTheConfiguredFlow)
{
  Udp a, b("127.0.0.1", 4 << 20), other;
  ASSERT_EQ(fapCtlPerf_enable(), 0);
  ASSERT_EQ(fapCtlPerf_rxConfig(lo(), a.port, lo(), b.port), 0);
  // A flow datagram from another port, and untagged datagrams from the peer
  // (the start packet is one of those): none is the flow.
  std::vector<uint8_t> tagged(100, 0);
  uint32_t tag = htonl(fap::kFlowTag);
  memcpy(tagged.data(), &tag, 4);
  ASSERT_EQ(other.sendTo(b, tagged.data(), tagged.size()), 100);
  std::vector<uint8_t> plain(100, 0);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(a.sendTo(b, plain.data(), plain.size()), 100);
  ASSERT_EQ(a.sendTo(b, tagged.data(), tagged.size()), 100);  // this one is
  orvtest::sleepMs(50);
  fapCtlPerfResults_t r = results();
  EXPECT_EQ(r.rxPackets, 1u);
  EXPECT_EQ(r.rxBytes, 100u);

  // A new configuration starts counting afresh.
  ASSERT_EQ(fapCtlPerf_rxConfig(lo(), other.port, lo(), b.port), 0);
  EXPECT_EQ(results().rxPackets, 0u);
  ASSERT_EQ(other.sendTo(b, tagged.data(), tagged.size()), 100);
  orvtest::sleepMs(50);
  EXPECT_EQ(results().rxPackets, 1u);
}

TEST_F(Engine, StartPacketsThatAskForNothingSendNothing)
{
  struct Case {
    uint32_t count, rate;
    size_t len;
  } cases[] = {{0, 1000, 100}, {10, 0, 100}, {10, 1000, 7}, {10, 1000, 0}};
  for (const auto &c : cases) {
    Udp a, b;
    ASSERT_EQ(fapCtlPerf_enable(), 0);
    ASSERT_EQ(fapCtlPerf_rxConfig(lo(), a.port, lo(), b.port), 0);
    ASSERT_EQ(fapCtlPerf_txConfig(lo(), a.port, lo(), b.port), 0);
    a.start(b, c.count, c.rate, c.len);
    EXPECT_TRUE(waitDone(2000)) << c.len;
    orvtest::sleepMs(50);
    EXPECT_EQ(results().rxPackets, 0u) << c.count << " " << c.rate << " " << c.len;
    EXPECT_EQ(b.drain().size(), 1u);  // the start packet alone
    ASSERT_EQ(fapCtlPerf_disable(), 0);
  }
}

TEST_F(Engine, OtherTrafficFromTheSocketBeforeTheStartIsNotAStart)
{
  // Only a datagram to the configured peer starts the flow.
  Udp a, b, c;
  ASSERT_EQ(fapCtlPerf_enable(), 0);
  ASSERT_EQ(fapCtlPerf_txConfig(lo(), a.port, lo(), b.port), 0);
  a.start(c, 100, 1000, 100);
  orvtest::sleepMs(100);
  EXPECT_EQ(results().running, 0);
  EXPECT_EQ(c.drain().size(), 1u);
  EXPECT_EQ(b.drain(50).size(), 0u);
}

TEST_F(Engine, DisableStopsTheFlowAndForgetsTheCounters)
{
  Udp a, b("127.0.0.1", 4 << 20);
  ASSERT_EQ(fapCtlPerf_enable(), 0);
  ASSERT_EQ(fapCtlPerf_rxConfig(lo(), a.port, lo(), b.port), 0);
  ASSERT_EQ(fapCtlPerf_txConfig(lo(), a.port, lo(), b.port), 0);
  a.start(b, 100000, 1000, 100);  // 100000 packets at 1 Mbit/s: minutes
  ASSERT_TRUE(orvtest::eventually([] { return results().rxPackets >= 3; }, 3000));
  EXPECT_EQ(results().running, 1);
  ASSERT_EQ(fapCtlPerf_disable(), 0);
  fapCtlPerfResults_t r = results();
  EXPECT_EQ(r.running, 0);
  EXPECT_EQ(r.rxPackets, 0u);
  size_t before = b.drain().size();
  orvtest::sleepMs(100);
  EXPECT_EQ(b.drain(50).size(), 0u) << before;  // nothing more after the stop
  // Configuring needs performance-test mode again.
  errno = 0;
  EXPECT_NE(fapCtlPerf_txConfig(lo(), a.port, lo(), b.port), 0);
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(fapCtlPerf_rxConfig(lo(), a.port, lo(), b.port), 0);
  EXPECT_NE(fapCtlPerf_getResults(nullptr), 0);
}

TEST_F(Engine, RepeatedTestsReconfigureWithoutDisabling)
{
  // A rate search reconfigures the sending side for every step.
  Udp a, b("127.0.0.1", 4 << 20);
  ASSERT_EQ(fapCtlPerf_enable(), 0);
  for (uint32_t step = 1; step <= 3; step++) {
    ASSERT_EQ(fapCtlPerf_enable(), 0);
    ASSERT_EQ(fapCtlPerf_rxConfig(lo(), a.port, lo(), b.port), 0);
    ASSERT_EQ(fapCtlPerf_txConfig(lo(), a.port, lo(), b.port), 0);
    a.start(b, 100 * step, 50000, 500);
    ASSERT_TRUE(waitDone(5000));
    EXPECT_EQ(results().rxPackets, 100 * step);
    b.drain(10);
  }
}

TEST_F(Engine, DatagramsLargerThanTheLinkAreFragmentedAndCountedWhole)
{
  ASSERT_EQ(orvtest::sh("ip link set lo mtu 1280"), 0);
  Udp a, b("127.0.0.1", 4 << 20);
  ASSERT_EQ(fapCtlPerf_enable(), 0);
  ASSERT_EQ(fapCtlPerf_rxConfig(lo(), a.port, lo(), b.port), 0);
  ASSERT_EQ(fapCtlPerf_txConfig(lo(), a.port, lo(), b.port), 0);
  a.start(b, 300, 20000, 1488);
  ASSERT_TRUE(waitDone(10000));
  fapCtlPerfResults_t r = results();
  EXPECT_EQ(r.rxPackets, 300u);
  EXPECT_EQ(r.rxBytes, 300u * 1488u);
}
