// The redirection's NAT rules, read back from the nat table of a namespace of the test's own.
#include "netns.h"
#include "orv_dal.h"
#include "process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace orvtest;

namespace {

int count(const std::string &text, const std::string &what)
{
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    n++;
  return n;
}

}  // namespace

TEST(Hijack, OneRuleWhateverTheKindsAndNoneWhenAllAreOff)
{
  if (!canUseNetns())
    GTEST_SKIP() << netnsSkipReason();
  if (!haveProgram("iptables"))
    GTEST_SKIP() << "no iptables";
  NetNs ns("hij");
  ASSERT_TRUE(ns.ok());
  TempDir root;
  setenv("ORV_ROOT", root.path().c_str(), 1);
  EnterNetNs in(ns);
  ASSERT_TRUE(in.ok());
  auto rules = [] {
    std::string out;
    sh("iptables -w -t nat -S", &out);
    return out;
  };
  const std::string jump = "-A PREROUTING -i br0 -p tcp -m tcp --dport 80 -j ORV_HIJACK";
  const std::string dnat = "-A ORV_HIJACK -p tcp -m tcp --dport 80 -j DNAT --to-destination 192.168.1.1:8081";

  // No page server has said where it listens: only the record counts, the table is untouched.
  EXPECT_EQ(orvHijack_applyRules(1, 0, 0), ORVRET_SUCCESS);
  EXPECT_EQ(count(rules(), "ORV_HIJACK"), 0);

  ASSERT_EQ(mkdir(root.file("var").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root.file("var/orv").c_str(), 0755), 0);
  ASSERT_TRUE(writeFile(root.file("var/orv/hijack.conf"), "bridge=br0\naddress=192.168.1.1\nport=8081\n"));
  struct Case {
    UBOOL8 wanDown, upgrade, first;
    bool on;
  } cases[] = {{1, 0, 0, true}, {1, 0, 0, true},  {1, 0, 1, true},  {0, 0, 1, true}, {0, 1, 0, true},
               {1, 1, 1, true}, {0, 0, 0, false}, {0, 0, 0, false}, {0, 1, 0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "kinds 1:" << (int)c.wanDown << " 2:" << (int)c.upgrade
                                    << " 8:" << (int)c.first);
    EXPECT_EQ(orvHijack_applyRules(c.wanDown, c.upgrade, c.first), ORVRET_SUCCESS);
    std::string r = rules();
    EXPECT_EQ(count(r, jump), c.on ? 1 : 0) << r;
    EXPECT_EQ(count(r, dnat), c.on ? 1 : 0) << r;
    EXPECT_EQ(count(r, "ORV_HIJACK") > 0, c.on) << r;
  }

  // With the LAN's network given: the gateway's own address is redirected, other LAN hosts are
  // not, and everything else is; the same three rules however often a kind is switched.
  ASSERT_TRUE(writeFile(root.file("var/orv/hijack.conf"),
                        "bridge=br0\naddress=192.168.1.1\nport=8081\nlan=192.168.1.0/24\n"));
  const std::string self =
      "-A ORV_HIJACK -d 192.168.1.1/32 -p tcp -m tcp --dport 80 -j DNAT --to-destination 192.168.1.1:8081";
  const std::string local = "-A ORV_HIJACK -d 192.168.1.0/24 -j RETURN";
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(orvHijack_applyRules(1, 0, 1), ORVRET_SUCCESS);
    std::string r = rules();
    EXPECT_EQ(count(r, self), 1) << r;
    EXPECT_EQ(count(r, local), 1) << r;
    EXPECT_EQ(count(r, dnat), 1) << r;
    EXPECT_LT(r.find(self), r.find(local)) << r;
    EXPECT_LT(r.find(local), r.find(dnat)) << r;
  }
  EXPECT_EQ(orvHijack_applyRules(0, 0, 0), ORVRET_SUCCESS);
  EXPECT_EQ(count(rules(), "ORV_HIJACK"), 0);
  // A network that is not one is left out; the rest still applies.
  ASSERT_TRUE(writeFile(root.file("var/orv/hijack.conf"),
                        "bridge=br0\naddress=192.168.1.1\nport=8081\nlan=192.168.1.0/24 -j ACCEPT\n"));
  EXPECT_EQ(orvHijack_applyRules(1, 0, 0), ORVRET_SUCCESS);
  EXPECT_EQ(count(rules(), "RETURN"), 0);
  EXPECT_EQ(count(rules(), dnat), 1);

  // A settings file that could inject arguments is refused whole.
  ASSERT_TRUE(writeFile(root.file("var/orv/hijack.conf"), "bridge=br0 -j ACCEPT\naddress=192.168.1.1\nport=8081\n"));
  EXPECT_EQ(orvHijack_applyRules(0, 0, 0), ORVRET_SUCCESS);
  EXPECT_EQ(count(rules(), dnat), 1) << "left as it was";
  unsetenv("ORV_ROOT");
}
