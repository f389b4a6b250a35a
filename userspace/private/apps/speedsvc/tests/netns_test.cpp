// A real client and server in two network namespaces joined by a veth
// pair: single tests both ways counted on the wire, and rate searches under
// a limit imposed with nftables in the receiving namespace.
#include "netns.h"
#include "process.h"

#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

#include <memory>
#include <string>

using orvtest::eventually;

namespace {

constexpr const char *kClientAddr = "10.61.0.1";
constexpr const char *kServerAddr = "10.61.0.2";
constexpr const char *kTcpPort = "5001";
// 4000 packets/s of 1488-byte datagrams, counted on the wire as 1554 bytes.
constexpr uint32_t kLimitPps = 4000;
constexpr double kLimitKbps = kLimitPps * 1554.0 * 8 / 1000;

class Link : public ::testing::Test {
protected:
  std::unique_ptr<orvtest::NetNs> client, server;
  orvtest::TempDir root{"spnet"};
  orvtest::Process srv;

  void SetUp() override
  {
    if (!orvtest::canUseNetns())
      GTEST_SKIP() << orvtest::netnsSkipReason();
    if (!orvtest::haveProgram("nft"))
      GTEST_SKIP() << "needs nft (Debian package nftables)";
    client = std::make_unique<orvtest::NetNs>("spc");
    server = std::make_unique<orvtest::NetNs>("sps");
    ASSERT_TRUE(client->ok() && server->ok());
    ASSERT_TRUE(orvtest::vethPair(*client, "va", std::string(kClientAddr) + "/24", server.get(), "vb",
                                  std::string(kServerAddr) + "/24"));
    // A 1488-byte datagram fits one frame, as the 66-byte overhead assumes.
    ASSERT_EQ(client->run("ip link set va mtu 1516"), 0);
    ASSERT_EQ(server->run("ip link set vb mtu 1516"), 0);
    std::string ip;
    orvtest::sh("command -v ip", &ip);
    ip.erase(ip.find_last_not_of("\n") + 1);
    ASSERT_TRUE(srv.start({ip, "netns", "exec", server->name(), orvtest::binPath("speedsvc"), "server", kTcpPort, "0",
                           "/speedsvc.lock"},
                          {"ORV_ROOT=" + root.path()}));
    ASSERT_TRUE(eventually([&] { return server->run(std::string("ss -ltn | grep -q :") + kTcpPort) == 0; }));
  }

  std::string lockPath() const { return root.file("speedsvc.lock"); }
  std::string clientCmd(const std::string &args) const
  {
    return client->exec() + orvtest::binPath("speedsvc") + " client " + args;
  }
  // A counter of the test's datagrams arriving in ns, or a limit on them.
  static void nft(const orvtest::NetNs &ns, const std::string &rule)
  {
    ASSERT_EQ(ns.run("nft add table inet speedtest && "
                     "nft add chain inet speedtest input '{ type filter hook input priority 0; policy accept; }' && "
                     "nft add rule inet speedtest input udp length 1496 " +
                     rule),
              0);
  }
  static uint64_t counted(const orvtest::NetNs &ns)
  {
    std::string out;
    ns.run("nft list table inet speedtest", &out);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("counter packets ([0-9]+)")))
      return 0;
    return std::stoull(m[1]);
  }
  static uint32_t goodput(const std::string &out)
  {
    std::smatch m;
    if (!std::regex_search(out, m,
                           std::regex("Goodput: ([0-9]+) Kbps, Loss: -?[0-9]+ packets, Avg Latency: [0-9]+ us\n")))
      return 0;
    return (uint32_t)std::stoul(m[1]);
  }
};

}  // namespace

TEST_F(Link, SendUpstreamEveryPacketArrivesAndTheLockFileIsHeldMeanwhile)
{
  nft(*server, "counter");
  EXPECT_NE(access(lockPath().c_str(), F_OK), 0);
  orvtest::Process run;
  std::string ip;
  orvtest::sh("command -v ip", &ip);
  ip.erase(ip.find_last_not_of("\n") + 1);
  // 2 s at 50000 kbit/s: 2 x 50000 x 125 / 1554 = 8043 packets
  ASSERT_TRUE(run.start({ip, "netns", "exec", client->name(), orvtest::binPath("speedsvc"), "client", "send", "us",
                         kServerAddr, kTcpPort, "2", "1488", "50000"}));
  ASSERT_TRUE(eventually([&] { return orvtest::readFile(lockPath()).rfind("Client connected: 10.61.0.1:", 0) == 0; }));
  ASSERT_EQ(run.wait(20000), 0) << run.err();
  EXPECT_TRUE(std::regex_search(run.out(),
                                std::regex("Done: rxPackets 8043, rxBytes 11967984, loss 0, avgLatency [0-9]+ "
                                           "us \\([0-9]+ samples\\)\n")))
      << run.out();
  // On the wire: the start packet and the engine's 8043.
  EXPECT_EQ(counted(*server), 8044u);
  EXPECT_TRUE(eventually([&] { return access(lockPath().c_str(), F_OK) != 0; }));
  EXPECT_TRUE(srv.waitForOutput("Client disconnected: 10.61.0.1:"));
}

TEST_F(Link, SendDownstreamEveryPacketArrives)
{
  nft(*client, "counter");
  std::string out;
  ASSERT_EQ(orvtest::sh(clientCmd(std::string("send ds ") + kServerAddr + " " + kTcpPort + " 2 1488 50000"), &out), 0);
  EXPECT_TRUE(std::regex_search(out, std::regex("Done: rxPackets 8043, rxBytes 11967984, loss 0, "))) << out;
  EXPECT_EQ(counted(*client), 8044u);
}

struct SearchCase {
  const char *dir, *algo;
  unsigned lossPercentage;
  double low, high;  // bounds of the result, as shares of the limit
};

void PrintTo(const SearchCase &c, std::ostream *os)
{
  *os << c.algo << " " << c.dir << " " << c.lossPercentage << "%";
}

class LimitedLink : public Link, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(LimitedLink, SearchConvergesOnTheLimit)
{
  const SearchCase &c = GetParam();
  const orvtest::NetNs &receiver = std::string(c.dir) == "us" ? *server : *client;
  nft(receiver, "limit rate over " + std::to_string(kLimitPps) + "/second burst 64 packets drop");
  std::string out;
  ASSERT_EQ(orvtest::sh(clientCmd(std::string("bw ") + c.dir + " " + kServerAddr + " " + kTcpPort + " 1 1488 200000 " +
                                  c.algo + " 8 " + std::to_string(c.lossPercentage)),
                        &out),
            0)
      << out;
  uint32_t g = goodput(out);
  EXPECT_GE(g, c.low * kLimitKbps) << out;
  EXPECT_LE(g, c.high * kLimitKbps) << out;
  // The first step is at the maximum, far above the limit, and fails.
  EXPECT_TRUE(std::regex_search(out, std::regex("\\[00\\] currKbps  200000, bestKbps       0, packets 16087, loss ")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\\[07\\] currKbps ")));
}

// With no loss allowed (one per mille) the result stays at the limit; with
// 10 % it may lie up to limit / 0.9.
INSTANTIATE_TEST_SUITE_P(
    Speed, LimitedLink,
    ::testing::Values(SearchCase{"us", "fast", 0, 0.85, 1.05}, SearchCase{"us", "bin", 0, 0.85, 1.05},
                      SearchCase{"ds", "fast", 10, 0.85, 1.15}, SearchCase{"us", "bin", 10, 0.90, 1.15}),
    [](const ::testing::TestParamInfo<SearchCase> &i) {
      return std::string(i.param.algo) + "_" + i.param.dir + "_loss" + std::to_string(i.param.lossPercentage);
    });
