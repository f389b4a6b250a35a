// The messages vaskd sends down the channel that concern the bridge entries: the snooping
// library carries out the reporter purge and the clean-up on a real bridge's database.
#include "snoop.h"
#include "testbed.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

using namespace orvtest;

namespace {

std::vector<uint8_t> message(uint16_t type, const void *payload, uint16_t len, uint16_t claimed)
{
  std::vector<uint8_t> m((20 + len + 3) & ~3u, 0);
  uint32_t total = (uint32_t)m.size(), seq = 1;
  uint16_t nl = 5;
  memcpy(&m[0], &total, 4);
  memcpy(&m[4], &nl, 2);
  memcpy(&m[8], &seq, 4);
  memcpy(&m[16], &type, 2);
  memcpy(&m[18], &claimed, 2);
  if (len)
    memcpy(&m[20], payload, len);
  return m;
}

std::vector<uint8_t> purge(bool v6, uint8_t port, const char *reporter)
{
  uint8_t p[36] = "br0";
  p[16] = port;
  inet_pton(v6 ? AF_INET6 : AF_INET, reporter, p + 20);
  uint16_t len = v6 ? 36 : 24;
  return message(v6 ? 13 : 12, p, len, len);
}

class NotifyTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    if (!canUseNetns())
      GTEST_SKIP() << netnsSkipReason();
    gw = std::make_unique<NetNs>("sdn");
    ASSERT_TRUE(gw->ok());
    ASSERT_EQ(0,
              gw->run("ip link add br0 type bridge mcast_snooping 1 mcast_querier 0 && ip link set br0 up && "
                      "for p in eth1 eth2; do ip link add $p type veth peer name x$p && ip link set $p master br0 && "
                      "ip link set $p up && ip link set x$p up; done"));
    in = std::make_unique<EnterNetNs>(*gw);
    ASSERT_TRUE(in->ok());
    snoop_reset();
  }
  void TearDown() override
  {
    snoop_reset();
    in.reset();
  }
  // A join of a reporter on a port: the any-source entry (action 3).
  int join(const char *port, const char *group, const char *reporter, int action = SNOOP_ADD_EXCLUDE)
  {
    bool v6 = strchr(group, ':') != nullptr;
    uint8_t info[64] = {};
    snprintf((char *)info, 16, "br0");
    snprintf((char *)info + 16, 16, "%s", port);
    uint32_t portNo = portNumber(port);
    memcpy(info + 32, &portNo, 4);
    uint8_t g[16] = {}, s[16] = {}, r[16] = {};
    inet_pton(v6 ? AF_INET6 : AF_INET, group, g);
    inet_pton(v6 ? AF_INET6 : AF_INET, reporter, r);
    snoop_if_entry table[SNOOP_IF_TABLE_LEN] = {};
    if (v6)
      return snoop_update_mld(-1, info, portNo, 0, if_nametoindex(port), g, s, r, info + 44, action, table);
    return snoop_update_igmp(-1, info, portNo, 0, if_nametoindex(port), g, s, r, action, table);
  }
  uint32_t portNumber(const char *port)
  {
    std::string out;
    gw->run(std::string("cat /sys/class/net/") + port + "/brport/port_no", &out);
    return (uint32_t)strtoul(out.c_str(), nullptr, 0);
  }
  bool has(const char *port, const char *group)
  {
    std::string out;
    gw->run("bridge mdb show dev br0", &out);
    return out.find(std::string("port ") + port + " grp " + group) != std::string::npos;
  }
  int notify(const std::vector<uint8_t> &m) { return snoop_kernel_notify(m.data(), m.size()); }

  std::unique_ptr<NetNs> gw;
  std::unique_ptr<EnterNetNs> in;
};

// A purge drops the reporter's holdings on the old port only; the entry goes with its last
// reporter. Both protocols.
TEST_F(NotifyTest, PurgeDropsTheReporterOnTheOldPort)
{
  uint8_t p1 = (uint8_t)portNumber("eth1");
  ASSERT_EQ(0, join("eth1", "239.5.5.5", "192.168.1.11"));
  ASSERT_EQ(0, join("eth1", "239.5.5.5", "192.168.1.21"));
  ASSERT_EQ(0, join("eth2", "239.5.5.5", "192.168.1.11"));
  ASSERT_EQ(0, join("eth1", "ff0e::5", "fe80::11"));
  ASSERT_TRUE(has("eth1", "239.5.5.5"));
  ASSERT_TRUE(has("eth1", "ff0e::5"));

  EXPECT_EQ(1, notify(purge(false, p1, "192.168.1.11")));
  EXPECT_TRUE(has("eth1", "239.5.5.5"));  // 192.168.1.21 still holds it
  EXPECT_EQ(1, notify(purge(false, p1, "192.168.1.21")));
  EXPECT_FALSE(has("eth1", "239.5.5.5"));
  EXPECT_TRUE(has("eth2", "239.5.5.5"));  // another port
  EXPECT_EQ(0, notify(purge(false, p1, "192.168.1.21")));

  EXPECT_EQ(1, notify(purge(true, p1, "fe80::11")));
  EXPECT_FALSE(has("eth1", "ff0e::5"));
}

// The clean-up drops every entry the library made; other messages change nothing.
TEST_F(NotifyTest, CleanupFlushesEverything)
{
  ASSERT_EQ(0, join("eth1", "239.5.5.6", "192.168.1.11"));
  ASSERT_EQ(0, join("eth2", "ff0e::6", "fe80::12"));
  uint32_t up = 1;
  EXPECT_EQ(0, notify(message(11, &up, 4, 4)));
  EXPECT_TRUE(has("eth1", "239.5.5.6"));
  EXPECT_EQ(0, notify(message(9, nullptr, 0, 0)));
  EXPECT_FALSE(has("eth1", "239.5.5.6"));
  EXPECT_FALSE(has("eth2", "ff0e::6"));
}

// A message shorter than its header, or than the payload it claims, or a purge without its
// reporter, is refused and read no further.
TEST_F(NotifyTest, ShortMessagesAreRefused)
{
  uint8_t p1 = (uint8_t)portNumber("eth1");
  ASSERT_EQ(0, join("eth1", "239.5.5.7", "192.168.1.11"));
  std::vector<uint8_t> m = purge(false, p1, "192.168.1.11");
  EXPECT_EQ(-1, snoop_kernel_notify(m.data(), 19));
  EXPECT_EQ(-1, snoop_kernel_notify(m.data(), m.size() - 4));  // payload cut
  uint8_t p[20] = "br0";
  p[16] = p1;
  EXPECT_EQ(-1, notify(message(12, p, 20, 20)));  // no reporter
  EXPECT_EQ(-1, notify(message(13, p, 20, 20)));
  EXPECT_EQ(-1, notify(message(12, p, 20, 400)));  // claims more than there is
  EXPECT_EQ(-1, snoop_kernel_notify(nullptr, 40));
  EXPECT_TRUE(has("eth1", "239.5.5.7"));
}

// The clean-up of an interface (its name and the protocol) drops that bridge's entries of the
// protocol; the 16-byte form (a WAN interface changed mode) drops nothing.
TEST_F(NotifyTest, InterfaceCleanupDropsTheBridgesEntries)
{
  ASSERT_EQ(0, join("eth1", "239.5.5.8", "192.168.1.11"));
  ASSERT_EQ(0, join("eth2", "ff0e::8", "fe80::12"));
  uint8_t p[20] = "br0";
  EXPECT_EQ(0, notify(message(8, p, 16, 16)));
  EXPECT_TRUE(has("eth1", "239.5.5.8"));
  uint32_t proto = 0;
  memcpy(p + 16, &proto, 4);
  EXPECT_EQ(1, notify(message(8, p, 20, 20)));
  EXPECT_FALSE(has("eth1", "239.5.5.8"));
  EXPECT_TRUE(has("eth2", "ff0e::8"));
  proto = 2;
  memcpy(p + 16, &proto, 4);
  EXPECT_EQ(1, notify(message(8, p, 20, 20)));
  EXPECT_FALSE(has("eth2", "ff0e::8"));
}

// A controller that died left its entries; the flush of the next one (which holds none of
// them) removes them from the bridge, and leaves an entry an administrator made.
TEST_F(NotifyTest, FlushRemovesWhatAnEarlierProcessLeft)
{
  ASSERT_EQ(0, join("eth1", "239.5.5.9", "192.168.1.11"));
  ASSERT_EQ(0, join("eth2", "ff0e::9", "fe80::12"));
  ASSERT_EQ(0, gw->run("bridge mdb add dev br0 port eth2 grp 239.5.5.10 permanent"));
  snoop_reset();  // the next process knows nothing of them
  ASSERT_TRUE(has("eth1", "239.5.5.9"));
  std::string before;
  gw->run("bridge -d -j mdb show", &before);
  snoop_flush();
  EXPECT_FALSE(has("eth1", "239.5.5.9")) << before;
  EXPECT_FALSE(has("eth2", "ff0e::9"));
  EXPECT_TRUE(has("eth2", "239.5.5.10"));
}

}  // namespace
