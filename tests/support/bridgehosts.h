// A gateway's bridge with hosts on its ports, for the multicast snooping tests: br0 in the
// gateway's namespace, a port ethN per host whose far end is the host's eth0; a host's group
// membership (its kernel then reports it); a packet capture on a link.
#pragma once

#include "netns.h"
#include "orv_fd.h"
#include "process.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvtest {

struct BridgeHostsOptions {
  bool portsUp = true;      // false: the ports stay down (the test brings them up)
  bool fixedMacs = false;   // host N's eth0 gets 02:00:00:00:00:1N
  std::string hostCommand;  // run at each host once its eth0 is up
};

// br0 (snooping, no querier, 192.168.1.1/24) in gw; host N (from 1) on port ethN with
// 192.168.1.1N/24 and fd00::1N/64.
inline ::testing::AssertionResult addBridgeHosts(const NetNs &gw, const std::vector<NetNs *> &hosts,
                                                 const BridgeHostsOptions &o = {})
{
  if (gw.run("ip link add br0 type bridge mcast_snooping 1 mcast_querier 0 && "
             "sysctl -qw net.ipv6.conf.br0.accept_dad=0 && ip addr add 192.168.1.1/24 dev br0 && "
             "ip link set br0 up") != 0)
    return ::testing::AssertionFailure() << "no br0 in " << gw.name();
  int i = 1;
  for (NetNs *h : hosts) {
    std::string n = std::to_string(i++);
    std::string port = "eth" + n;
    if (sh("ip link add " + port + " netns " + gw.name() + " type veth peer name eth0 netns " + h->name()) != 0 ||
        gw.run("ip link set " + port + " master br0" + (o.portsUp ? " && ip link set " + port + " up" : "")) != 0)
      return ::testing::AssertionFailure() << "no port " << port;
    std::string mac = o.fixedMacs ? "ip link set eth0 address 02:00:00:00:00:1" + n + " && " : "";
    std::string extra = o.hostCommand.empty() ? "" : " && " + o.hostCommand;
    if (h->run("sysctl -qw net.ipv6.conf.eth0.accept_dad=0 && " + mac + "ip addr add 192.168.1.1" + n +
               "/24 dev eth0 && ip addr add fd00::1" + n + "/64 dev eth0 nodad && ip link set eth0 up" + extra) != 0)
      return ::testing::AssertionFailure() << "host " << n << " not set up";
  }
  return ::testing::AssertionSuccess();
}

// A socket of the host that is a member of the group on dev (with source: of that source only,
// the membership on the interface that has sourceIf).
inline OrvFd joinGroup(const NetNs &host, const std::string &group, const char *dev = "eth0",
                       const char *source = nullptr, const char *sourceIf = nullptr)
{
  EnterNetNs in(host);
  EXPECT_TRUE(in.ok());
  bool v6 = group.find(':') != std::string::npos;
  OrvFd s(socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int r;
  if (v6) {
    ipv6_mreq mr{};
    inet_pton(AF_INET6, group.c_str(), &mr.ipv6mr_multiaddr);
    mr.ipv6mr_interface = if_nametoindex(dev);
    r = setsockopt(s.get(), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mr, sizeof(mr));
  } else if (source != nullptr) {
    ip_mreq_source mr{};
    inet_pton(AF_INET, group.c_str(), &mr.imr_multiaddr);
    inet_pton(AF_INET, source, &mr.imr_sourceaddr);
    inet_pton(AF_INET, sourceIf ? sourceIf : "0.0.0.0", &mr.imr_interface);
    r = setsockopt(s.get(), IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &mr, sizeof(mr));
  } else {
    ip_mreqn mr{};
    inet_pton(AF_INET, group.c_str(), &mr.imr_multiaddr);
    mr.imr_ifindex = (int)if_nametoindex(dev);
    r = setsockopt(s.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr));
  }
  EXPECT_EQ(0, r) << strerror(errno);
  return s;
}

// A non-blocking capture of the link-level protocol (ETH_P_*) on dev in ns; not ok() when it
// cannot be bound.
inline OrvFd packetCapture(const NetNs &ns, const char *dev, uint16_t proto)
{
  EnterNetNs in(ns);
  if (!in.ok())
    return OrvFd();
  OrvFd cap(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(proto)));
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(proto);
  sll.sll_ifindex = (int)if_nametoindex(dev);
  if (!cap.ok() || bind(cap.get(), (sockaddr *)&sll, sizeof(sll)) != 0)
    return OrvFd();
  return cap;
}

// Reads the capture until a packet (from the IP header on) satisfies want, for timeoutMs at most.
inline bool waitForPacket(int fd, const std::function<bool(const uint8_t *, ssize_t)> &want, int timeoutMs,
                          int pollMs = 20)
{
  uint64_t end = nowMs() + (uint64_t)timeoutMs;
  while (nowMs() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, pollMs) != 1)
      continue;
    uint8_t b[2048];
    ssize_t n = recv(fd, b, sizeof(b), 0);
    if (want(b, n))
      return true;
  }
  return false;
}

// A fixture's gateway and two hosts, set up as addBridgeHosts does; skipped without namespaces
// or nft. Call it as ASSERT_NO_FATAL_FAILURE(setUpBridge(...)), then return when IsSkipped().
class BridgeHostsTest : public ::testing::Test {
protected:
  void setUpBridge(const std::string &gwPrefix, const std::string &hostPrefix, const BridgeHostsOptions &o)
  {
    if (!canUseNetns())
      GTEST_SKIP() << netnsSkipReason();
    if (!haveProgram("nft"))
      GTEST_SKIP() << "nft is not installed (scripts/install-deps)";
    gw = std::make_unique<NetNs>(gwPrefix);
    h1 = std::make_unique<NetNs>(hostPrefix);
    h2 = std::make_unique<NetNs>(hostPrefix);
    ASSERT_TRUE(gw->ok() && h1->ok() && h2->ok());
    ASSERT_TRUE(addBridgeHosts(*gw, {h1.get(), h2.get()}, o));
  }
  std::unique_ptr<NetNs> gw, h1, h2;
};

}  // namespace orvtest
