// The real vaskd behind snoopd: a host's report goes tap, channel, vaskd's engine, the snooping
// library, and ends as the bridge's database entry on the host's port.
#include "bridgehosts.h"
#include "orv_fd.h"
#include "testbed.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <memory>
#include <string>

using namespace orvtest;

namespace {

class SnoopdVaskdTest : public BridgeHostsTest {
protected:
  void SetUp() override
  {
    BridgeHostsOptions o;
    o.portsUp = false;
    o.hostCommand = "sysctl -qw net.ipv4.conf.eth0.force_igmp_version=2";
    ASSERT_NO_FATAL_FAILURE(setUpBridge("sdv", "sdv", o));
    if (IsSkipped())
      return;
    // pivd starts both from its launch table, snoopd first, inside the gateway's namespace.
    calls = files.file("snoop-calls");
    auto script = [&](const std::string &name, const std::string &args, const std::string &env) {
      std::string path = files.file(name + ".sh");
      writeFile(path, "#!/bin/sh\n" + env + "exec ip netns exec " + gw->name() + " " + binPath(name) + " " + args +
                          " >" + files.file(name + ".out") + " 2>" + files.file(name + ".err") + "\n");
      chmod(path.c_str(), 0755);
      return path;
    };
    std::string launch = "96 snoopd boot " + script("snoopd", "-b br0 -v 2", "") + "\n95 vaskd boot " +
                         script("vaskd", "", "SNOOP_RECORD_FILE=" + calls + " ") + "\n";
    bed = std::make_unique<TestBed>("", launch);
    ASSERT_EQ(0, sh("mkdir -p '" + bed->root() + "/var'"));
    ASSERT_TRUE(writeFile(bed->root() + "/var/vaskd.conf",
                          "igmp-snooping-interfaces br0\nmld-snooping-interfaces br0\nmld-is-querier 1\n"
                          "igmp-query-interval 2\nmld-query-interval 2\n"));
    ASSERT_TRUE(bed->start()) << bed->pivdLog();
    ASSERT_TRUE(eventually([&] { return log("snoopd").find("port eth2 (") != std::string::npos; }, 10000))
        << log("snoopd") << bed->pivdLog();
    ASSERT_EQ(0, gw->run("ip link set eth1 up && ip link set eth2 up"));
    // vaskd finds its interfaces at a reload.
    tool = bed->entity(EID_TOOL_FIRST + 9);
    ASSERT_EQ(ORVRET_SUCCESS, tool->request(EID_VASKD, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_DEBUG, nullptr, 0, 10000))
        << log("vaskd");
    ASSERT_EQ(ORVRET_SUCCESS, tool->sendEvent(ORV_MSG_VASKD_RELOAD, 0, nullptr, 0, EID_VASKD));
    ASSERT_TRUE(eventually([&] { return log("vaskd").find("Adding if: br0") != std::string::npos; })) << log("vaskd");
  }
  std::string log(const std::string &name)
  {
    return readFile(files.file(name + ".err")) + readFile(files.file(name + ".out"));
  }
  std::string mdb()
  {
    std::string out;
    gw->run("bridge mdb show dev br0", &out);
    return out;
  }

  TempDir files{"sdvout"};
  std::string calls;
  std::unique_ptr<TestBed> bed;
  std::unique_ptr<Entity> tool;
};

TEST_F(SnoopdVaskdTest, HostJoinBecomesTheBridgeEntryOnItsPort)
{
  OrvFd member = joinGroup(*h1, "239.1.1.50");
  ASSERT_FALSE(HasFailure());
  std::string entries;
  ASSERT_TRUE(eventually([&] {
    entries = mdb();
    return entries.find("port eth1 grp 239.1.1.50") != std::string::npos;
  })) << entries
      << log("vaskd") << log("snoopd");
  EXPECT_EQ(std::string::npos, entries.find("port eth2 grp 239.1.1.50")) << entries;
  EXPECT_NE(std::string::npos, readFile(calls).find("igmp action=3 bridge=br0 port=eth1"));
}

// Once vaskd queries, the bridge knows a querier and forwards a group it holds no entry for
// only to router ports; neighbour discovery between the hosts (solicited-node groups, which
// vaskd leaves aside) must still work.
TEST_F(SnoopdVaskdTest, NeighbourDiscoveryWorksWhileVaskdQueries)
{
  OrvFd cap = packetCapture(*h1, "eth0", ETH_P_IPV6);
  ASSERT_TRUE(cap.ok());
  bool query = waitForPacket(
      cap.get(), [](const uint8_t *b, ssize_t n) { return n >= 56 && b[6] == 0 && b[40] == 58 && b[48] == 130; },
      15000, 50);
  ASSERT_TRUE(query) << "no MLD query from vaskd reached the host\n" << log("vaskd");
  sleepMs(300);  // the hosts answer; the answers stop at the ingress rules
  for (NetNs *h : {h1.get(), h2.get()})
    ASSERT_EQ(0, h->run("ip neigh flush dev eth0"));
  std::string entries = mdb();
  EXPECT_NE(std::string::npos, entries.find("port eth2 grp ff02::1:ff00:12 temp")) << entries;
  EXPECT_EQ(0, h1->run("ping -6 -c1 -W3 fd00::12 >/dev/null")) << entries;
  EXPECT_EQ(0, h2->run("ping -6 -c1 -W3 fd00::11 >/dev/null")) << entries;
}

// SSDP's group is left aside by vaskd too: once vaskd queries, a host's announcement must still
// reach the other hosts that joined it (the bridge would send it only to its router ports).
TEST_F(SnoopdVaskdTest, SsdpBetweenHostsFlowsWhileVaskdQueries)
{
  OrvFd cap = packetCapture(*h2, "eth0", ETH_P_IP), listener;
  ASSERT_TRUE(cap.ok());
  {
    EnterNetNs in(*h2);
    ASSERT_TRUE(in.ok());
    listener.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    int one = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    ASSERT_EQ(0, bind(listener.get(), (sockaddr *)&any, sizeof(any)));
    ip_mreqn mr{};
    inet_pton(AF_INET, "239.255.255.250", &mr.imr_multiaddr);
    mr.imr_ifindex = (int)if_nametoindex("eth0");
    ASSERT_EQ(0, setsockopt(listener.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)));
  }
  // An IGMP query from vaskd at the host: the bridge now knows a querier.
  bool query = waitForPacket(
      cap.get(), [](const uint8_t *b, ssize_t n) { return n >= 28 && b[9] == 2 && b[(b[0] & 0x0F) * 4] == 0x11; },
      15000, 50);
  ASSERT_TRUE(query) << "no IGMP query from vaskd reached the host\n" << log("vaskd");
  sleepMs(300);  // the host answers; the answer stops at the ingress rule
  std::string got;
  ASSERT_TRUE(eventually(
      [&] {
        {
          EnterNetNs in(*h1);
          OrvFd out(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
          in_addr ifAddr{};
          inet_pton(AF_INET, "192.168.1.11", &ifAddr);
          setsockopt(out.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof(ifAddr));
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(1900);
          inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
          sendto(out.get(), "NOTIFY", 6, 0, (sockaddr *)&to, sizeof(to));
        }
        sleepMs(100);
        char b[64];
        ssize_t n = recv(listener.get(), b, sizeof(b), 0);
        if (n > 0)
          got.assign(b, (size_t)n);
        return got.find("NOTIFY") != std::string::npos;
      },
      5000))
      << mdb() << log("snoopd");
}

}  // namespace
