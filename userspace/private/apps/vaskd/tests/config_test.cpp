// The settings file: syntax, validation, the kernel limits it writes and the settings report.
#include "vaskd_fixture.h"

#include "orv.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <thread>

using namespace vaskdtest;

namespace {

// Feeds settings texts to the daemon's reader and checks where the result lands: the two records
// in router, the interface name lists with their lookups, and the limits under /proc/sys/net. The
// tests go through read(), which writes the file and parses it at once; the missing-file and lock
// tests also call the reader directly, because the state of the file is their subject. A read does
// not reset the records first, so a test that reads twice sees values carry over, and SetUp has to
// start every test from zeroed ones.
class ConfigTest : public VaskdTest {
protected:
  void SetUp() override
  {
    VaskdTest::SetUp();
    // A key absent from the file keeps the value already in the record, so a leftover here would
    // pass for something the file had set.
    memset(&router.igmp_config, 0, sizeof(router.igmp_config));
    memset(&router.mld_config, 0, sizeof(router.mld_config));
    if (!orvtest::canUseNetns())
      GTEST_SKIP() << orvtest::netnsSkipReason();
    // The reader writes /proc/sys/net: only ever inside a namespace of the test's own.
    ns = std::make_unique<orvtest::NetNs>("vkc");
    ASSERT_TRUE(ns->ok());
    in = std::make_unique<InNs>(*ns);
    ASSERT_TRUE(in->ok());
  }
  void TearDown() override
  {
    // Reverse order of construction: in was built on *ns. After a skip both are still null, and
    // reset() then does nothing.
    in.reset();
    ns.reset();
    VaskdTest::TearDown();
  }
  int read(const std::string &text)
  {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The result is the reader's own: 0 after a read, -1 when the file cannot be opened.
    EXPECT_TRUE(orvtest::writeFile(root->path() + "/var/vaskd.conf", text));
    return vaskd_config_read(&router.igmp_config, &router.mld_config);
  }
  static std::string proc(const char *path)
  {
    // The kernel ends these values with a newline; without it callers can compare with a bare
    // "30".
    std::string s = orvtest::readFile(path);
    while (!s.empty() && s.back() == '\n')
      s.pop_back();
    return s;
  }
  // A name that fills all 16 bytes of its slot has no terminator, so the length is bounded: twenty
  // letters in the file come back as sixteen.
  static std::string slot(const vaskd_if_list &l, int i) { return std::string(l[i], strnlen(l[i], 16)); }

  // Declared before in, so that it is also destroyed after it when TearDown has not run.
  std::unique_ptr<orvtest::NetNs> ns;
  std::unique_ptr<InNs> in;
};

struct Case {
  const char *what;
  std::string file;
  // Runs after the file has been read. The lambdas' auto parameters take the records as const, so
  // a check cannot change them.
  std::function<void(const vaskd_igmp_config &, const vaskd_mld_config &)> check;
};

TEST_F(ConfigTest, FileSyntaxAndValidation)
{
  std::string longName(20, 'b');
  const Case cases[] = {
      {"key in any case, '=' separator, start-up interval", "IGMP-Query-Interval=125\n",
       [](auto &i, auto &) {
         EXPECT_EQ(125u, i.query_interval);
         // A quarter of the query interval in integer division: 125 / 4 = 31.
         EXPECT_EQ(31u, i.startup_query_interval);
       }},
      {"blanks, mixed separators and a comment", " \tigmp-robustness-value \t= 5 # five\n",
       [](auto &i, auto &) {
         EXPECT_EQ(5u, i.robustness);
         // The start-up count follows the robustness value.
         EXPECT_EQ(5u, i.startup_query_count);
       }},
      {"IGMP version 4 is 3, MLD version 3 is 2", "igmp-default-version 4\nmld-default-version 3\n",
       [](auto &i, auto &m) {
         EXPECT_EQ(3, i.default_version);
         EXPECT_EQ(2, m.default_version);
       }},
      {"IGMP version 0 is 3", "igmp-default-version 0\n", [](auto &i, auto &) { EXPECT_EQ(3, i.default_version); }},
      {"u8 keeps its low 8 bits", "igmp-fast-leave 257\nmld-is-querier 513\n",
       [](auto &i, auto &m) {
         // 257 is 0x101 and 513 is 0x201; both keep a low byte of 1.
         EXPECT_EQ(1, i.fast_leave);
         EXPECT_EQ(1, m.is_querier);
       }},
      {"hexadecimal, octal, no digits",
       "igmp-query-interval 0x20\nigmp-last-member-query-interval 010\nmld-query-interval abc\n",
       [](auto &i, auto &m) {
         // The base comes from the prefix, as in C: 0x20 is 32 and 010 is 8. Text without digits
         // reads as 0, and a query interval keeps that 0, unlike the limits in the next case.
         EXPECT_EQ(32u, i.query_interval);
         EXPECT_EQ(8u, i.lmqi);
         EXPECT_EQ(0u, m.query_interval);
       }},
      {"zero limits take their defaults",
       "igmp-max-groups 0\nigmp-max-sources 0\nmld-max-members 0\nigmp-robustness-value 0\n",
       [](auto &i, auto &m) {
         // Defaults replace zeros found in the record, whether or not the file named the key: the
         // IGMP max_members and the MLD max_sources are not in this file and are filled in too.
         EXPECT_EQ(25u, i.max_groups);
         EXPECT_EQ(10u, i.max_sources);
         EXPECT_EQ(25u, i.max_members);
         EXPECT_EQ(2u, i.robustness);
         EXPECT_EQ(25u, m.max_members);
         EXPECT_EQ(10u, m.max_sources);
       }},
      {"the last of a repeated number wins", "igmp-max-members 3\nigmp-max-members 4\n",
       [](auto &i, auto &) { EXPECT_EQ(4u, i.max_members); }},
      {"a key without value and a comment line change nothing",
       "igmp-max-members\nigmp-max-members   \n# igmp-max-members 9\n#\n",
       [](auto &i, auto &) { EXPECT_EQ(25u, i.max_members); }},
      // 16 + 63 blanks fill the 79 characters: the value lands on a "line" of its own.
      {"a line longer than 79 characters is cut", "igmp-max-members" + std::string(63, ' ') + "7\n",
       [](auto &i, auto &) { EXPECT_EQ(25u, i.max_members); }},
      {"79 characters still hold their value", "igmp-max-members" + std::string(62, ' ') + "7\n",
       [](auto &i, auto &) { EXPECT_EQ(7u, i.max_members); }},
      {"ten names of twelve, a long name cut to 16, a tab kept",
       "igmp-proxy-interfaces n1 n2 n3 n4 n5 n6 n7 n8 n9 n10 n11 n12\n"
       "igmp-snooping-interfaces br0\tbr1 " +
           longName + "\n",
       [&](auto &, auto &) {
         EXPECT_EQ("n10", slot(vaskd_igmp_upstream_interface, 9));
         EXPECT_EQ(1, vaskd_upstream_interface_lookup("n1", 0));
         // The list holds ten names, so n11 and n12 are dropped and slot 9 is the last one.
         EXPECT_EQ(0, vaskd_upstream_interface_lookup("n11", 0));
         EXPECT_EQ("br0\tbr1", slot(vaskd_igmp_downstream_interface, 0));
         EXPECT_EQ(std::string(16, 'b'), slot(vaskd_igmp_downstream_interface, 1));
         // Only 16 characters are compared, so the full twenty-letter name still finds its
         // shortened slot.
         EXPECT_EQ(1, vaskd_downstream_interface_lookup(longName.c_str(), 0));
         // A tab does not separate names, so the stored name is "br0\tbr1" and plain br0 matches
         // nothing.
         EXPECT_EQ(0, vaskd_downstream_interface_lookup("br0", 2));
       }},
      {"a repeated list is filled again from its first slot", "mld-mcast-interfaces a b c\nmld-mcast-interfaces x\n",
       [&](auto &, auto &) {
         EXPECT_EQ("x", slot(vaskd_mld_mcast_interface, 0));
         // The second list has one name and overwrites slot 0 only; b and c stay in place and can
         // still be looked up.
         EXPECT_EQ("b", slot(vaskd_mld_mcast_interface, 1));
         EXPECT_EQ("c", slot(vaskd_mld_mcast_interface, 2));
         // The second argument picks the list: 0 is IGMP, 1 is MLD, and 2 accepts a match in
         // either.
         EXPECT_EQ(1, vaskd_mcast_interface_lookup("c", 1));
         EXPECT_EQ(0, vaskd_mcast_interface_lookup("c", 0));
         EXPECT_EQ(1, vaskd_mcast_interface_lookup("c", 2));
       }},
      {"keys the daemon does not read are ignored", "igmp-lan-to-lan-multicast 1\nmld-proxy-enable 1\n",
       [](auto &i, auto &) { EXPECT_EQ(25u, i.max_members); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs zeroed records, or the "take their defaults" checks would see the values of
    // the row before.
    memset(&router.igmp_config, 0, sizeof(router.igmp_config));
    memset(&router.mld_config, 0, sizeof(router.mld_config));
    ASSERT_EQ(0, read(c.file));
    c.check(router.igmp_config, router.mld_config);
  }
}

TEST_F(ConfigTest, KernelLimitsAndForcedVersions)
{
  ASSERT_EQ(0, read("igmp-max-groups 0\nigmp-max-sources 12\nigmp-default-version 2\nmld-default-version 1\n"));
  // The kernel gets five more than the group limit: 0 becomes the default 25, which gives 30. The
  // source limit is written as it is.
  EXPECT_EQ("30", proc("/proc/sys/net/ipv4/igmp_max_memberships"));
  EXPECT_EQ("12", proc("/proc/sys/net/ipv4/igmp_max_msf"));
  EXPECT_EQ("2", proc("/proc/sys/net/ipv4/conf/all/force_igmp_version"));
  EXPECT_EQ("1", proc("/proc/sys/net/ipv6/conf/all/force_mld_version"));
}

TEST_F(ConfigTest, DroppedKeysKeepTheirValue)
{
  ASSERT_EQ(0, read("igmp-robustness-value 4\nigmp-query-interval 100\n"));
  // 100 / 4 = 25, which the second read must leave alone.
  EXPECT_EQ(25u, router.igmp_config.startup_query_interval);
  ASSERT_EQ(0, read("igmp-query-interval 0\n"));
  // The second file does not name the robustness value, so the 4 of the first file stays, and the
  // start-up count with it.
  EXPECT_EQ(4u, router.igmp_config.robustness);
  EXPECT_EQ(0u, router.igmp_config.query_interval);
  // A query interval of 0 leaves the start-up interval where it was.
  EXPECT_EQ(25u, router.igmp_config.startup_query_interval);
  EXPECT_EQ(4u, router.igmp_config.startup_query_count);
}

TEST_F(ConfigTest, MissingFileChangesNothing)
{
  // Values other than the defaults: a reader that reset the record would show 25 members instead
  // of 3.
  ASSERT_EQ(0, read("igmp-proxy-interfaces ppp0\nigmp-max-members 3\n"));
  unlink((root->path() + "/var/vaskd.conf").c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, vaskd_config_read(&router.igmp_config, &router.mld_config));
  std::string err = testing::internal::GetCapturedStderr();
  // Error 2 is ENOENT, the result of the unlink above.
  EXPECT_NE(std::string::npos, err.find("VASKD can't open file vaskd.conf error = 2\n")) << err;
  EXPECT_EQ(3u, router.igmp_config.max_members);
  EXPECT_EQ(1, vaskd_upstream_interface_lookup("ppp0", 0));
}

TEST_F(ConfigTest, ReaderWaitsForAWriterHoldingTheLock)
{
  std::string path = root->path() + "/var/vaskd.conf";
  ASSERT_TRUE(orvtest::writeFile(path, "igmp-max-members 3\n"));
  int fd = open(path.c_str(), O_RDWR);
  // Taken before the thread starts, so the reader cannot get in first. A flock lock belongs to the
  // open file description, so the reader's own open of the file conflicts with this one even
  // within one process.
  ASSERT_EQ(0, flock(fd, LOCK_EX));
  std::thread writer([&] {
    orvtest::sleepMs(50);
    // A reader that did not wait could find the old 3 or, from here on, an empty file and so the
    // default 25.
    ASSERT_EQ(0, ftruncate(fd, 0));
    const char text[] = "igmp-max-members 9\n";
    ASSERT_EQ((ssize_t)strlen(text), pwrite(fd, text, strlen(text), 0));
    flock(fd, LOCK_UN);
  });
  // The reader sees the file the writer finished, never the one it was changing.
  EXPECT_EQ(0, vaskd_config_read(&router.igmp_config, &router.mld_config));
  // The thread still uses fd, so it has to finish before the close.
  writer.join();
  close(fd);
  EXPECT_EQ(9u, router.igmp_config.max_members);
}

TEST_F(ConfigTest, SettingsReport)
{
  ASSERT_EQ(0, read("igmp-default-version 2\nigmp-query-interval 125\nigmp-query-response-interval 100\n"
                    "igmp-last-member-query-interval 10\nigmp-robustness-value 2\nigmp-max-groups 20\n"
                    "igmp-max-sources 8\nigmp-max-members 6\nigmp-fast-leave 1\nigmp-admission-required 0\n"
                    "igmp-proxy-interfaces ppp0 eth0\nigmp-snooping-interfaces br0\nigmp-mcast-interfaces ppp0\n"
                    "mld-default-version 1\nmld-query-interval 60\nmld-query-response-interval 1000\n"
                    "mld-last-member-query-interval 1\nmld-robustness-value 3\nmld-max-groups 5\n"
                    "mld-max-sources 4\nmld-max-members 7\nmld-max-groups-per-host 3\nmld-fast-leave "
                    "0\nmld-admission-required 1\n"
                    "mld-is-querier 1\nmld-snooping-interfaces br0 br1\n"));
  testing::internal::CaptureStdout();
  // The file sets no IGMP max-groups-per-host, so the report shows the default 8, and the two MLD
  // lists it leaves out are printed as bare titles.
  vaskd_config_display(&router.igmp_config, &router.mld_config);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("\nIGMP Configuration \n"
            "default_version             = 2\n"
            "query_interval              = 125\n"
            "query_resp_interval         = 100\n"
            "lmqi                        = 10\n"
            "robustness value            = 2\n"
            "max_groups                  = 20\n"
            "max_sources                 = 8\n"
            "max_members                 = 6\n"
            "max_groups_per_host         = 8\n"
            "fast_leave_enable           = 1\n"
            "admission required          = 0\n"
            "igmp proxy interfaces: ppp0 eth0\n"
            "igmp snooping interfaces: br0\n"
            "IPv4 multicast source interfaces: ppp0\n"
            "\nMLD Configuration \n"
            "default_version             = 1\n"
            "query_interval              = 60\n"
            "query_resp_interval         = 1000\n"
            "lmqi                        = 1\n"
            "robustness value            = 3\n"
            "max_groups                  = 5\n"
            "max_sources                 = 4\n"
            "max_members                 = 7\n"
            "max_groups_per_host         = 3\n"
            "fast_leave_enable           = 0\n"
            "admission required          = 1\n"
            "is_querier                  = 1\n"
            "mld proxy interfaces:\n"
            "mld snooping interfaces: br0 br1\n"
            "IPv6 multicast source interfaces:\n",
            out);
  // Without an MLD record only the IGMP half is printed.
  testing::internal::CaptureStdout();
  // A null MLD record is allowed and drops that whole half, title included.
  vaskd_config_display(&router.igmp_config, nullptr);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string::npos, out.find("MLD"));
  EXPECT_NE(std::string::npos, out.find("IPv4 multicast source interfaces: ppp0\n"));
}

}  // namespace
