// The real vaskd behind snoopd: a host's report goes tap, channel, vaskd's engine, the snooping
// library, and ends as the bridge's database entry on the host's port.
#include "orv_fd.h"
#include "testbed.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <memory>
#include <string>

using namespace orvtest;

namespace {

TEST(SnoopdVaskdTest, HostJoinBecomesTheBridgeEntryOnItsPort)
{
  if (!canUseNetns())
    GTEST_SKIP() << netnsSkipReason();
  if (!haveProgram("nft"))
    GTEST_SKIP() << "nft is not installed (scripts/install-deps)";
  NetNs gw("sdv"), host("sdv");
  ASSERT_TRUE(gw.ok() && host.ok());
  ASSERT_EQ(0, gw.run("ip link add br0 type bridge mcast_snooping 1 mcast_querier 0 && "
                      "sysctl -qw net.ipv6.conf.br0.accept_dad=0 && ip addr add 192.168.1.1/24 dev br0 && "
                      "ip link set br0 up"));
  ASSERT_EQ(0, sh("ip link add eth1 netns " + gw.name() + " type veth peer name eth0 netns " + host.name()));
  ASSERT_EQ(0, gw.run("ip link set eth1 master br0"));
  ASSERT_EQ(0, host.run("ip addr add 192.168.1.11/24 dev eth0 && ip link set eth0 up && "
                        "sysctl -qw net.ipv4.conf.eth0.force_igmp_version=2"));
  // pivd starts both from its launch table, snoopd first, inside the gateway's namespace.
  TempDir files("sdvout");
  std::string calls = files.file("snoop-calls");
  auto script = [&](const std::string &name, const std::string &args, const std::string &env) {
    std::string path = files.file(name + ".sh");
    writeFile(path, "#!/bin/sh\n" + env + "exec ip netns exec " + gw.name() + " " + binPath(name) + " " + args +
                        " >" + files.file(name + ".out") + " 2>" + files.file(name + ".err") + "\n");
    chmod(path.c_str(), 0755);
    return path;
  };
  std::string launch = "96 snoopd boot " + script("snoopd", "-b br0 -v 2", "") + "\n95 vaskd boot " +
                       script("vaskd", "", "SNOOP_RECORD_FILE=" + calls + " ") + "\n";
  TestBed bed("", launch);
  ASSERT_EQ(0, sh("mkdir -p '" + bed.root() + "/var'"));
  ASSERT_TRUE(writeFile(bed.root() + "/var/vaskd.conf", "igmp-snooping-interfaces br0\n"));
  ASSERT_TRUE(bed.start()) << bed.pivdLog();
  auto log = [&](const std::string &name) { return readFile(files.file(name + ".err")) + readFile(files.file(name + ".out")); };
  ASSERT_TRUE(eventually([&] { return log("snoopd").find("port eth1 (") != std::string::npos; }, 10000))
      << log("snoopd") << bed.pivdLog();
  ASSERT_EQ(0, gw.run("ip link set eth1 up"));
  // vaskd finds its interfaces at a reload.
  auto tool = bed.entity(EID_TOOL_FIRST + 9);
  ASSERT_EQ(ORVRET_SUCCESS, tool->request(EID_VASKD, ORV_MSG_SET_LOG_LEVEL, LOG_LEVEL_DEBUG, nullptr, 0, 10000))
      << log("vaskd");
  ASSERT_EQ(ORVRET_SUCCESS, tool->sendEvent(ORV_MSG_VASKD_RELOAD, 0, nullptr, 0, EID_VASKD));
  ASSERT_TRUE(eventually([&] { return log("vaskd").find("Adding if: br0") != std::string::npos; })) << log("vaskd");

  OrvFd member;
  {
    EnterNetNs in(host);
    ASSERT_TRUE(in.ok());
    member.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ip_mreqn mr{};
    inet_pton(AF_INET, "239.1.1.50", &mr.imr_multiaddr);
    mr.imr_ifindex = (int)if_nametoindex("eth0");
    ASSERT_EQ(0, setsockopt(member.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)));
  }
  std::string entries;
  ASSERT_TRUE(eventually([&] {
    entries.clear();
    gw.run("bridge mdb show dev br0", &entries);
    return entries.find("port eth1 grp 239.1.1.50") != std::string::npos;
  })) << entries << log("vaskd") << log("snoopd");
  EXPECT_NE(std::string::npos, readFile(calls).find("igmp action=3 bridge=br0 port=eth1"));
}

}  // namespace
