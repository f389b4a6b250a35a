// The tool-driving commands: the argument vectors each tool receives (no shell), screening,
// length limits, result files, the short-report rule, counters, and background children.
#include "factory_bed.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace factorytest;

namespace {

// Runs the service in a FactoryBed, sends it request lines over a socket and compares the replies,
// the recorded tool runs and the service's log. A test scripts the tools through tool() with .out,
// .exit or .sleep, and a setting holds until it is replaced, so the order of requests within a
// test matters. Runs and log accumulate, so the loops take a count first and compare the
// difference. Work done by background children is polled for with eventually, because the reply
// comes first. The helper here uses lstat, so a symlink counts as existing even when its target
// does not.
bool exists(const std::string &p)
{
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Numbers are read from their leading digits: six gives 0 and 1x gives 1, which is band a, while
// 99999999999 is refused. The radio switch is matched on its beginning without regard to case, so
// ONCE counts as on, but of is too short for off. A request is cut at the line feed alone, so a
// carriage return stays in the parameter: GB followed by one is refused, and adslctl receives it
// as part of its last argument.
TEST(FactoryTools, CommandLinesEachToolReceives)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.start()) << f.log();
  struct Case {
    // Arguments are joined by tabs. A null reply means that the report text is not compared, just
    // that it is longer than 10 characters; a refusal, -1 and a line feed, is 3 long and cannot
    // pass.
    const char *request, *reply, *tool, *args;  // args nullptr: the tool is not run
  } cases[] = {
      {"WLCHAN,6\n", "0\n", "wl", "channel\t6"},
      {"WLCHAN,six\n", "0\n", "wl", "channel\t0"},
      {"WLCHAN,99999999999\n", "-1\n", "wl", nullptr},
      {"WLCHAN\n", "-1\n", "wl", nullptr},
      {"WLCHSP,,,-12\n", "0\n", "wl", "chanspec\t-12"},
      {"WLPOWR,80,90\n", "0\n", "wl", "pwr_percent\t80"},
      {"WLRONF,On\n", "0\n", "wl", "radio\ton"},
      {"WLRONF,ONCE\n", "0\n", "wl", "radio\ton"},
      {"WLRONF,on\n", "0\n", "wl", "radio\ton"},
      {"WLRONF,oFf\n", "0\n", "wl", "radio\toff"},
      {"WLRONF,of\n", "-1\n", "wl", nullptr},
      {"WLBAND,1x\n", "0\n", "wl", "band\ta"},
      {"WLBAND,2\n", "0\n", "wl", "band\tb"},
      {"WLBAND,3\n", "-1\n", "wl", nullptr},
      {"WLCNTY,ALL\n", "0\n", "wl", "country\tALL"},
      {"WLCNTY,gb\n", "-1\n", "wl", nullptr},
      {"WLCNTY,GBR\n", "-1\n", "wl", nullptr},
      {"WLCNTY,GB\r\n", "-1\n", "wl", nullptr},
      // A parameter with blanks becomes several arguments; shell syntax is refused.
      {"WLDIRECT,  assoc  -v \n", "\n", "wl", "assoc\t-v"},
      {"WL,a;b\n", "-1\n", "wl", nullptr},
      {"WL,$(id)\n", "-1\n", "wl", nullptr},
      {"WL,x\rrm\n", "-1\n", "wl", nullptr},
      {"TTCP,-t -s 10.0.0.9\n", nullptr, "ttcp", "-t\t-s\t10.0.0.9"},
      {"TTCP,a&b\n", "-1\n", "ttcp", nullptr},
      {"EPITTCP,-r -p 5010\n", nullptr, "epi_ttcp", "-r\t-p\t5010"},
      {"EPITTCP,x;y\n", "-1\n", "epi_ttcp", nullptr},
      {"ADSLCTL,info --show\r\n", nullptr, "adslctl", "info\t--show\\r"},
      {"ADSLCTL,info&\n", "-1\n", "adslctl", nullptr},
      {"ADSLCTL,\n", "-1\n", "adslctl", nullptr},
  };
  // One connection serves the whole table, which also shows that a refusal leaves it open.
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  for (const Case &c : cases) {
    // Cases share tools and the record of runs is kept across them, so the earlier count is needed
    // to tell whether this request ran the tool.
    size_t before = f.runs(c.tool).size();
    std::string reply = FactoryBed::ask(fd, c.request);
    if (c.reply)
      EXPECT_EQ(reply, c.reply) << c.request;
    else
      EXPECT_GT(reply.size(), 10u) << c.request << " gives the tool's report";
    std::vector<std::string> runs = f.runs(c.tool);
    if (c.args) {
      // Asserted, because back() on an empty vector is undefined if the tool never ran.
      ASSERT_EQ(runs.size(), before + 1) << c.request;
      EXPECT_EQ(runs.back(), c.args) << c.request;
    } else {
      EXPECT_EQ(runs.size(), before) << c.request << " ran the tool";
    }
  }
  close(fd);
  EXPECT_NE(f.log().find("Invalid characters present in command parameter [a&b]"), std::string::npos);
  EXPECT_NE(f.log().find("Illegal characters [;&$] present in command parameter [info&]"), std::string::npos);
  EXPECT_NE(f.log().find("Invalid command parameter value [of]. Must be ON or OFF"), std::string::npos);
  EXPECT_NE(f.log().find("Invalid command parameter value [3]. Must be 0,1,2."), std::string::npos);
  EXPECT_NE(f.log().find("Invalid country code [GBR]"), std::string::npos);
}

// A tool that exits with 3 or 1 still counts as having worked, while death by a signal turns the
// reply into -1. Both kinds of command are tried: those that answer 0 and those that answer with a
// report.
TEST(FactoryTools, ExitStatusIsNotLookedAtASignalIsAFailure)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.start()) << f.log();
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  f.tool("wl", ".exit", "3");
  EXPECT_EQ(FactoryBed::ask(fd, "WLCHAN,6\n"), "0\n");
  f.tool("ttcp", ".exit", "1");
  EXPECT_NE(FactoryBed::ask(fd, "TTCP,-t x\n"), "-1\n");
  f.tool("ttcp", ".exit", "signal 9");
  EXPECT_EQ(FactoryBed::ask(fd, "TTCP,-t x\n"), "-1\n");
  f.tool("wl", ".exit", "signal 15");
  EXPECT_EQ(FactoryBed::ask(fd, "WLCHAN,6\n"), "-1\n");
  EXPECT_EQ(FactoryBed::ask(fd, "WLDIRECT,ver\n"), "-1\n");
  close(fd);
  // The 9 is the signal that ended ttcp.
  EXPECT_NE(f.log().find("Failed to execute the command [ttcp -t x > /tmp/out.dat 2>&1], error:9"), std::string::npos);
  // A tool that is not there at all ran as far as the service can tell.
  FactoryBed g;
  // The service is launched by hand after pivd so that its PATH can be replaced by the system
  // directories, where wl is expected to be absent.
  ASSERT_TRUE(g.startPivd());
  g.daemon = g.bed.run("factory", {"-v", "2"}, &g.ns, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  // The launch does not tell when the socket is ready, so the first request has to wait for the
  // listener.
  ASSERT_TRUE(orvtest::eventually([&] { return g.listening(); }));
  EXPECT_EQ(g.request("WLCHAN,6\n"), "0\n");
  // The report is the text not found with its own line feed, and the reply adds another, hence
  // two.
  EXPECT_EQ(g.request("WL,ver\n"), "not found\n\n");
}

TEST(FactoryTools, LengthLimits)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.start()) << f.log();
  struct Case {
    const char *word;
    const char *tool;
    size_t longest;
  } cases[] = {{"TTCP", "ttcp", 1973},
               {"EPITTCP", "epi_ttcp", 1969},
               {"ADSLCTL", "adslctl", 1970},
               {"WLDIRECT", "wl", 1973},
               {"WL", "wl", 1973}};
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  for (const Case &c : cases) {
    size_t before = f.runs(c.tool).size();
    // "info" first: the DSL utility reports on that.
    std::string fits = std::string(c.word) + ",info " + std::string(c.longest - 5, 'a') + "\n";
    std::string over = std::string(c.word) + ",info " + std::string(c.longest - 4, 'a') + "\n";
    EXPECT_NE(FactoryBed::ask(fd, fits), "-1\n") << c.word << " " << c.longest;
    EXPECT_EQ(f.runs(c.tool).size(), before + 1) << c.word;
    EXPECT_EQ(FactoryBed::ask(fd, over), "-1\n") << c.word << " " << c.longest + 1;
    EXPECT_EQ(f.runs(c.tool).size(), before + 1) << c.word << " ran past its limit";
  }
  EXPECT_NE(f.log().find("Failed to frame the command [required size: 1999, available size: 1999"), std::string::npos);
  // The background ones answer first and check in the child.
  struct Bg {
    std::string request;
    bool runs;
  } bg[] = {{"THRTRA,U," + std::string(1961, 'h') + "\n", true}, {"THRTRA,U," + std::string(1962, 'h') + "\n", false},
            {"THRTRA,T," + std::string(1963, 'h') + "\n", true}, {"THRTRA,T," + std::string(1964, 'h') + "\n", false},
            {"WLWCMD," + std::string(1973, 'w') + "\n", true},   {"WLWCMD," + std::string(1974, 'w') + "\n", false}};
  for (const Bg &b : bg) {
    const char *tool = b.request[0] == 'T' ? "ttcp" : "wl";
    size_t before = f.runs(tool).size();
    size_t logged = f.log().size();
    EXPECT_EQ(FactoryBed::ask(fd, b.request), "0\n");
    if (b.runs) {
      EXPECT_TRUE(orvtest::eventually([&] { return f.runs(tool).size() == before + 1; })) << b.request.size();
    } else {
      EXPECT_TRUE(orvtest::eventually([&] {
        return f.log().find("Failed to frame the command", logged) != std::string::npos;
      }));
      EXPECT_EQ(f.runs(tool).size(), before);
    }
  }
  close(fd);
}

TEST(FactoryTools, ReportsAndResultFiles)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.start()) << f.log();
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  // No report yet.
  EXPECT_EQ(FactoryBed::ask(fd, "THRGET\n"), "-1\n");
  // Nine bytes or fewer is no report; ten is one.
  f.tool("ttcp", ".out", "123456789");
  EXPECT_EQ(FactoryBed::ask(fd, "TTCP,-t h\n"), "-1\n");
  EXPECT_EQ(FactoryBed::ask(fd, "READTHP\n"), "-1\n");
  f.tool("ttcp", ".out", "1234567890");
  EXPECT_EQ(FactoryBed::ask(fd, "TTCP,-t h\n"), "1234567890\n");
  EXPECT_EQ(FactoryBed::ask(fd, "THRGET\n"), "1234567890\n");
  // At most 1999 bytes of a report.
  f.tool("adslctl", ".out", std::string(3000, 'r').c_str());
  EXPECT_EQ(FactoryBed::ask(fd, "ADSLCTL,info\n"), std::string(1999, 'r') + "\n");
  // WL removes its file, WLWCMD leaves it for WLRCMD.
  EXPECT_EQ(FactoryBed::ask(fd, "WL,ver\n"), "wl0: version 7.14.164.303\n\n");
  EXPECT_FALSE(exists(f.file("/tmp/wlout.dat")));
  EXPECT_EQ(FactoryBed::ask(fd, "WLRCMD\n"), "-1\n");
  EXPECT_EQ(FactoryBed::ask(fd, "WLWCMD,ver\n"), "0\n");
  ASSERT_TRUE(orvtest::eventually([&] { return orvtest::readFile(f.file("/tmp/wlout.dat")).size() > 0; }));
  EXPECT_EQ(FactoryBed::ask(fd, "WLRCMD\n"), "wl0: version 7.14.164.303\n\n");
  EXPECT_EQ(FactoryBed::ask(fd, "WLRCMD\n"), "wl0: version 7.14.164.303\n\n");
  EXPECT_TRUE(exists(f.file("/tmp/wlout.dat")));
  // An empty report of wl is still a report.
  f.tool("wl", ".out", "");
  EXPECT_EQ(FactoryBed::ask(fd, "WLDIRECT,assoc\n"), "\n");
  // A link planted at a result file is not written through.
  std::string victim = f.file("/victim");
  ASSERT_TRUE(orvtest::writeFile(victim, "keep"));
  unlink(f.file("/tmp/out.dat").c_str());
  ASSERT_EQ(symlink(victim.c_str(), f.file("/tmp/out.dat").c_str()), 0);
  EXPECT_EQ(FactoryBed::ask(fd, "TTCP,-t h\n"), "-1\n");
  EXPECT_EQ(orvtest::readFile(victim), "keep");
  // Nor read through: the reports that only read a file hand out no other file's bytes, and a
  // FIFO in place of one does not stall the service.
  std::string secret = f.file("/secret");
  ASSERT_TRUE(orvtest::writeFile(secret, "root:only-root-may-read-this\n"));
  for (const char *result : {"/tmp/out.dat", "/tmp/wlout.dat"}) {
    unlink(f.file(result).c_str());
    ASSERT_EQ(symlink(secret.c_str(), f.file(result).c_str()), 0);
  }
  EXPECT_EQ(FactoryBed::ask(fd, "THRGET\n"), "-1\n");
  EXPECT_EQ(FactoryBed::ask(fd, "READTHP\n"), "-1\n");
  EXPECT_EQ(FactoryBed::ask(fd, "WLRCMD\n"), "-1\n");
  unlink(f.file("/tmp/out.dat").c_str());
  ASSERT_EQ(mkfifo(f.file("/tmp/out.dat").c_str(), 0644), 0);
  EXPECT_EQ(FactoryBed::ask(fd, "THRGET\n"), "-1\n");
  close(fd);
}

// The reply picks the first, fourth, fifth and seventh of seven counters, so 1 to 7 comes back as
// 1,4,5,7. Blanks, line feeds and empty lines all separate fields, and 4294967296 shows that
// values beyond 32 bits survive. Reports with fewer than seven counters give -1.
TEST(FactoryTools, CountersAreParsedAndTheirFileRemoved)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.start()) << f.log();
  struct Case {
    const char *out, *reply;
  } cases[] = {
      {nullptr, "120437,3,98112,7\n"},
      {"txframe 1\ntxbyte 2\n\ntxretrans 3 txerror 4 rxframe 5 rxbyte 6 rxerror 7", "1,4,5,7\n"},
      {"txframe 10 txbyte 3000000000 txretrans 0 txerror 1 rxframe 4294967296 rxbyte 9 rxerror 2\n",
       "10,1,4294967296,2\n"},
      {"txframe 1 txbyte 2 txretrans 3 txerror 4 rxframe 5 rxbyte 6\n", "-1\n"},
      {"rxframe 5 txframe 1\n", "-1\n"},
      {"", "-1\n"},
  };
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  for (const Case &c : cases) {
    // A null output selects the tool's default report, while the empty string makes it print
    // nothing.
    f.tool("wl", ".out", c.out);
    EXPECT_EQ(FactoryBed::ask(fd, "WLSTAT\n"), c.reply) << (c.out ? c.out : "(default)");
    // Checked for the refused reports too: the file must go even when parsing fails.
    EXPECT_FALSE(exists(f.file("/tmp/stats")));
    EXPECT_EQ(f.runs("wl").back(), "counters");
  }
  close(fd);
  EXPECT_NE(f.log().find("Incorrect number of fields [6] in [/tmp/stats] file"), std::string::npos);
}

TEST(FactoryTools, BackgroundChildrenAreNotWaitedForAndLeaveNoZombies)
{
  FACTORY_NEEDS_NETNS();
  FactoryBed f;
  ASSERT_TRUE(f.start()) << f.log();
  f.tool("ttcp", ".sleep", "1500");
  f.tool("wl", ".sleep", "1500");
  int fd = f.connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FactoryBed::ask(fd, "THRTRA,U,10.0.0.2\n"), "0\n");
  EXPECT_EQ(FactoryBed::ask(fd, "THRREC,T\n"), "0\n");
  EXPECT_EQ(FactoryBed::ask(fd, "WLWCMD,ver\n"), "0\n");
  // Answered while the tools still run: nothing of their reports is there yet.
  EXPECT_TRUE(orvtest::readFile(f.file("/tmp/out.dat")).find("bytes in") == std::string::npos);
  EXPECT_EQ(FactoryBed::ask(fd, "GETSWV\n"), "1.0.0\n");
  ASSERT_TRUE(orvtest::eventually([&] { return f.runs("ttcp").size() == 2 && f.runs("wl").size() == 1; }));
  std::vector<std::string> ttcp = f.runs("ttcp");
  std::sort(ttcp.begin(), ttcp.end());
  EXPECT_EQ(ttcp, (std::vector<std::string>{"-r\t-q\t-s", "-t\t-q\t-s\t-u\t10.0.0.2"}));
  ASSERT_TRUE(orvtest::eventually([&] { return orvtest::readFile(f.file("/tmp/wlout.dat")).size() > 0; }));
  EXPECT_TRUE(orvtest::eventually([&] {
    return orvtest::readFile(f.file("/tmp/out.dat")).find("bytes in") != std::string::npos;
  }));
  EXPECT_NE(FactoryBed::ask(fd, "THRGET\n"), "-1\n");
  // No child of the service is left, zombie or not.
  EXPECT_TRUE(orvtest::eventually([&] { return childrenOf(f.pid()).empty(); }))
      << testing::PrintToString(childrenOf(f.pid()));
  for (const char *r :
       {"THRTRA,X,h\n", "THRTRA,U\n", "THRTRA\n", "THRREC\n", "THRREC,u\n", "WLWCMD\n", "WLWCMD,a&b\n"})
    EXPECT_EQ(FactoryBed::ask(fd, r), "-1\n") << r;
  close(fd);
  for (const char *text :
       {"Invalid parameter value. Must be U or T", "Command parameter2 not found", "Command parameter1 not found"})
    EXPECT_NE(f.log().find(text), std::string::npos) << text;
}

}  // namespace
