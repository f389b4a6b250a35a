// Picking the servers out of the first line of /var/dnsinfo.conf.
#include <gtest/gtest.h>

#include "dnsinfo.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

struct ServersCase {
  const char *line;
  const char *server1;
  const char *server2;
};

const ServersCase kCases[] = {{"wan0,ppp0,8.8.8.8,8.8.4.4\n", "8.8.8.8", "8.8.4.4"},
                              {"wan0;ppp0;8.8.8.8;8.8.4.4", "8.8.8.8", "8.8.4.4"},
                              // the first two fields are skipped even when they look like servers
                              {"1.1.1.1,2.2.2.2,3.3.3.3", "3.3.3.3", ""},
                              {"a,b,0.0.0.0,127.0.0.1\n", "", ""},
                              {"a,b,0.0.0.0,9.9.9.9;127.0.0.1,1.0.0.1,5.5.5.5\r\n", "9.9.9.9", "1.0.0.1"},
                              // only exact matches are skipped
                              {"a,b,0.0.0.00,127.0.0.1x", "0.0.0.00", "127.0.0.1x"},
                              {"a,b", "", ""},
                              {"", "", ""},
                              // every delimiter splits: an empty field keeps its place
                              {"a,,8.8.8.8,8.8.4.4", "8.8.8.8", "8.8.4.4"},
                              {"a,b,,8.8.4.4", "", "8.8.4.4"},
                              {"a,b,ns.example.net", "ns.example.net", ""}};

TEST(AzonslookupDnsinfo, PicksTheFirstTwoUsableFields)
{
  for (const ServersCase &c : kCases) {
    char s1[DNSINFO_SERVER_LEN], s2[DNSINFO_SERVER_LEN];
    memset(s1, 'x', sizeof(s1));
    memset(s2, 'x', sizeof(s2));
    dnsinfo_parseServers(c.line, s1, s2);
    EXPECT_STREQ(s1, c.server1) << c.line;
    EXPECT_STREQ(s2, c.server2) << c.line;
  }
}

TEST(AzonslookupDnsinfo, CutsAServerToSixtyThreeCharacters)
{
  std::string line = "a,b," + std::string(80, '9') + ",1.2.3.4";
  char s1[DNSINFO_SERVER_LEN], s2[DNSINFO_SERVER_LEN];
  dnsinfo_parseServers(line.c_str(), s1, s2);
  EXPECT_EQ(std::string(s1), std::string(63, '9'));
  EXPECT_STREQ(s2, "1.2.3.4");
}

TEST(AzonslookupDnsinfo, ReadsOnlyTheFirstTwoHundredFiftyFiveCharacters)
{
  char path[] = "/tmp/azonslookup-dnsinfo.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The second server starts past the 255th character; the second line is never read.
  std::string text = "a,b,1.1.1.1," + std::string(250, 'x') + ",2.2.2.2\nc,d,3.3.3.3,4.4.4.4\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
  close(fd);
  char s1[DNSINFO_SERVER_LEN], s2[DNSINFO_SERVER_LEN];
  EXPECT_EQ(dnsinfo_readServers(path, s1, s2), 0);
  EXPECT_STREQ(s1, "1.1.1.1");
  EXPECT_EQ(std::string(s2), std::string(63, 'x'));
  unlink(path);
  EXPECT_EQ(dnsinfo_readServers(path, s1, s2), -1);
}

}  // namespace
