// Every application of the gateway's launch table ends when pivd dies: none runs on without the
// framework it was started by (a later pivd would otherwise find two of everything).
#include "testbed.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <sstream>

using namespace orvtest;

namespace {

constexpr UINT32 kProbe = EID_TOOL_FIRST + 70;

// pid -> name of what pivd runs now.
std::map<pid_t, std::string> running(Entity &probe)
{
  std::map<pid_t, std::string> out;
  OrvMsgHeader req = EMPTY_MSG_HEADER;
  req.type = ORV_MSG_GET_APP_LIST;
  req.src = (OrvEntityId)probe.eid();
  req.dst = EID_PIVD;
  req.flags.request = 1;
  OrvMsgHeader *reply = nullptr;
  if (orvMsg_sendAndGetReplyBuf(probe.handle(), &req, &reply) == ORVRET_SUCCESS && reply) {
    const OrvAppInfo *a = (const OrvAppInfo *)(reply + 1);
    for (UINT32 i = 0; i < reply->dataLength / sizeof(OrvAppInfo); i++)
      if (a[i].pid > 0 && a[i].pid != getpid() && processRunning(a[i].pid))
        out[a[i].pid] = a[i].name;
  }
  orvMem_free(reply);
  return out;
}

std::vector<std::string> bootNames(const std::string &table)
{
  std::vector<std::string> names;
  std::istringstream in(table);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line.substr(0, line.find('#')));
    std::string eid, name, start;
    if (ls >> eid >> name >> start && start == "boot")
      names.push_back(name);
  }
  return names;
}

TEST(PivdDeath, EveryApplicationOfTheLaunchTableEndsWhenPivdIsKilled)
{
  if (!canUseNetns())
    GTEST_SKIP() << netnsSkipReason();
  NetNs ns("orvpd");
  ASSERT_TRUE(ns.ok());
  // The gateway's links, their far ends kept inside: a bridge with its LAN ports, the two WANs.
  ASSERT_EQ(ns.run("ip link add br0 type bridge && ip link set br0 type bridge mcast_snooping 1 mcast_querier 0 && "
                   "ip addr add 192.168.1.1/24 dev br0 && "
                   "for l in eth0 eth1 eth2 eth3 wl0 ptm0; do ip link add $l type veth peer name ${l}x && "
                   "ip link set ${l}x up; done && "
                   "for p in eth1 eth2 eth3 wl0; do ip link set $p master br0; done && "
                   "for l in br0 eth0 eth1 eth2 eth3 wl0 ptm0; do ip link set $l up; done"),
            0);
  std::string table = readFile(sourcePath("etc/launch.conf"));
  ASSERT_FALSE(table.empty());
  TestBed bed("", table);
  bed.setPivdNetns(&ns);
  // No board device here: the factory service serves on the board simulator, as in the lab.
  ASSERT_EQ(sh("mkdir -p " + bed.root() + "/etc/qvnboard && touch " + bed.root() + "/etc/qvnboard/simulator"), 0);
  ASSERT_TRUE(bed.start(1)) << bed.pivdLog();
  auto probe = bed.entity(kProbe);
  ASSERT_TRUE(probe);
  // Two DHCPv6 clients as azodhcpc starts them, beside the boot applications.
  for (const char *args : {"-i ptm0 -N -P", "-i eth0 -N -P"}) {
    OrvStartAppMsgBody body = {};
    snprintf(body.args, sizeof(body.args), "%s", args);
    EXPECT_GT((int)probe->request(EID_PIVD, ORV_MSG_START_APP, 41, &body, sizeof(body)), 0) << args;
  }
  std::vector<std::string> want = bootNames(table);
  ASSERT_FALSE(want.empty());
  std::map<pid_t, std::string> apps;
  // Every boot application up, each by its own name, and the same set for a second (none is in
  // a start-up that ends it, or about to leave its daemon in the background).
  std::map<pid_t, std::string> before;
  uint64_t since = nowMs();
  bool up = eventually(
      [&] {
        apps = running(*probe);
        if (apps != before) {
          before = apps;
          since = nowMs();
          return false;
        }
        size_t n = 0;
        for (const std::string &w : want)
          for (auto &kv : apps)
            if (kv.second == w) {
              n++;
              break;
            }
        return n == want.size() && nowMs() - since >= 1000;
      },
      30000);
  std::string listed;
  for (auto &kv : apps)
    listed += " " + kv.second + "(" + std::to_string(kv.first) + ")";
  ASSERT_TRUE(up) << "running:" << listed << "\n" << bed.pivdLog();
  size_t dhcp6c = 0;
  for (auto &kv : apps)
    dhcp6c += kv.second == "dhcp6c";
  EXPECT_EQ(dhcp6c, 2u) << listed;

  probe.reset();
  // pivd alone, as a crash takes it (the bed's own crash() takes its whole process group).
  ASSERT_EQ(kill(bed.pivdPid(), SIGKILL), 0);
  std::string left;
  bool gone = eventually(
      [&] {
        left.clear();
        for (auto &kv : apps)
          if (processRunning(kv.first))
            left += " " + kv.second + "(" + std::to_string(kv.first) + ")";
        return left.empty();
      },
      15000);
  EXPECT_TRUE(gone) << "still running after pivd's death:" << left << "\n" << bed.pivdLog();
  bed.crash();
}

}  // namespace
