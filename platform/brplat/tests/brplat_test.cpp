// The bridge and WAN questions, asked in a namespace of the test's own.
#include "brplat.h"
#include "netns.h"
#include "process.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvtest;

namespace {

// The answer word of a request on the named device, or -1 when the request fails.
int ask(unsigned long request, const char *name)
{
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  ifreq ifr;
  // The fill makes a missing answer visible: a call that returns 0 without writing its word yields
  // 0xA5A5 (42405), which is neither of the expected 0 and 1.
  memset(&ifr, 0xA5, sizeof(ifr));
  memset(ifr.ifr_name, 0, sizeof(ifr.ifr_name));
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%s", name);
  int r = brplat_ioctl(fd, request, &ifr);
  close(fd);
  if (r != 0)
    return -1;
  uint16_t word;
  memcpy(&word, &ifr.ifr_ifru, sizeof(word));
  return word;
}

TEST(Brplat, BridgeIsALinuxBridgeOfTheSocketsNamespace)
{
  if (!canUseNetns())
    GTEST_SKIP() << netnsSkipReason();
  NetNs ns("brp");
  ASSERT_TRUE(ns.ok());
  // Sets up the near misses too: lan9 is a port of br9 and far9 is the other end of its pair, so
  // being attached to a bridge must not count as being one.
  ASSERT_EQ(0, ns.run("ip link add br9 type bridge && ip link add lan9 type veth peer name far9 && "
                      "ip link set lan9 master br9"));
  // Has to come before the first ask, which opens a new socket per question; that socket then
  // belongs to the namespace holding these devices.
  EnterNetNs in(ns);
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(1, ask(BRPLAT_SIOCGIFBRIDGE, "br9"));
  EXPECT_EQ(0, ask(BRPLAT_SIOCGIFBRIDGE, "lan9"));
  EXPECT_EQ(0, ask(BRPLAT_SIOCGIFBRIDGE, "far9"));
  EXPECT_EQ(0, ask(BRPLAT_SIOCGIFBRIDGE, "lo"));
  EXPECT_EQ(-1, ask(BRPLAT_SIOCGIFBRIDGE, "nosuch9"));
}

TEST(Brplat, WanDeviceIsOneTheWanSideMarked)
{
  TempDir root("brp");
  // Set before any question or mark, so that the marks land in the temporary folder.
  setenv("ORV_ROOT", root.path().c_str(), 1);
  // No such device is created here: the answer rests on the mark alone, and an unmarked name gives
  // 0, not an error.
  EXPECT_EQ(0, ask(BRPLAT_SIOCGIFWAN, "ppp0"));
  ASSERT_EQ(0, brplat_mark_wan_device("ppp0", 1));
  struct stat st;
  EXPECT_EQ(0, stat((root.path() + "/var/wan/devices/ppp0").c_str(), &st));
  EXPECT_EQ(1, ask(BRPLAT_SIOCGIFWAN, "ppp0"));
  EXPECT_EQ(0, ask(BRPLAT_SIOCGIFWAN, "ppp1"));
  EXPECT_EQ(0, brplat_mark_wan_device("ppp0", 1)) << "marking twice";
  EXPECT_EQ(0, brplat_mark_wan_device("ppp0", 0));
  EXPECT_EQ(0, ask(BRPLAT_SIOCGIFWAN, "ppp0"));
  EXPECT_EQ(0, brplat_mark_wan_device("ppp0", 0)) << "unmarking what is not marked";
  // Never a path of more than one component.
  for (const char *bad : {"", ".", "..", "a/b", "../x", "sixteen-chars-xx"})
    EXPECT_EQ(-1, brplat_mark_wan_device(bad, 1)) << bad;
  // The marks folder exists by now and ".." resolves inside it, so a bare existence check would
  // wrongly say yes.
  EXPECT_EQ(0, ask(BRPLAT_SIOCGIFWAN, ".."));
  unsetenv("ORV_ROOT");
}

TEST(Brplat, OtherRequestsGoToTheKernel)
{
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ifreq ifr;
  memset(&ifr, 0, sizeof(ifr));
  snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
  ASSERT_EQ(0, brplat_ioctl(fd, SIOCGIFINDEX, &ifr));
  EXPECT_EQ((int)if_nametoindex("lo"), ifr.ifr_ifindex);
  close(fd);
}

}  // namespace
