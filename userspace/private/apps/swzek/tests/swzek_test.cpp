// swzek as a program: the real binary in a root of its own, over the simulated switch.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "process.h"

using orvtest::eventually;
using orvtest::Process;
using orvtest::readFile;
using orvtest::TempDir;
using orvtest::writeFile;

namespace {

size_t count(const std::string &hay, const std::string &needle)
{
  // Matches do not overlap, as the search goes on behind the whole needle. The needle must not be
  // empty, or the position would never move and the loop would not end.
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size()))
    n++;
  return n;
}

// A message of the shell: its text and the terminating NUL.
std::string z(const char *text) { return std::string(text) + '\0'; }

// The lines of text that contain what.
std::string linesWith(const std::string &text, const std::string &what)
{
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The line end stays with its line, so the kept lines can be compared as one text. A last line
    // without one runs to the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(start, end - start);
    if (line.find(what) != std::string::npos)
      out += line;
    start = end;
  }
  return out;
}

// The daemon that the launched swzek forked: our child once the launcher is
// gone, as this test process is a subreaper.
pid_t findDaemon()
{
  pid_t found = -1;
  DIR *d = opendir("/proc");
  if (d == nullptr)
    return -1;
  while (struct dirent *e = readdir(d)) {
    char *end;
    long pid = strtol(e->d_name, &end, 10);
    // Entries whose names are not plain numbers, such as "self", are not processes.
    if (*end != '\0' || pid <= 0)
      continue;
    std::string stat = readFile("/proc/" + std::string(e->d_name) + "/stat");
    // The name stands in parentheses and may itself contain one, so the fields are read from
    // behind the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(swzek)") == std::string::npos)
      continue;
    int ppid = 0;
    char state;
    // State and parent are the first two fields after the name. Asking for this process as parent
    // keeps out the swzek of another test run. The state is not checked, so a daemon that has
    // already ended but was not yet waited for is found as well, and stop() can still fetch its
    // status.
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
      found = (pid_t)pid;
  }
  closedir(d);
  return found;
}

// One gateway root with a swzek started in it.
class Gateway {
public:
  Gateway()
  {
    mkdir(root_.file("var").c_str(), 0755);
    mkdir(root_.file("etc").c_str(), 0755);
    mkdir(root_.file("etc/zek").c_str(), 0755);
  }
  ~Gateway()
  {
    // The daemon is ended before its error text is read, so a report printed as late as its exit
    // is still seen below.
    stop();
    std::string err = launcher_.err();
    // Address and thread sanitizer reports carry the word "Sanitizer", those on undefined
    // behaviour "runtime error". Either one fails the test, whatever the test was about.
    EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
    EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
  }

  // Call it before launch(), since the daemon asks for its switches once, at start-up. A failed
  // ASSERT leaves only this function, not the test that called it.
  void board(const std::string &text) { ASSERT_TRUE(writeFile(root_.file("etc/zek/board.conf"), text)); }

  // Starts swzek; returns the launcher's exit status.
  int launch(std::vector<std::string> args = {})
  {
    std::vector<std::string> argv = {orvtest::binPath("swzek")};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_TRUE(launcher_.start(argv, {"ORV_ROOT=" + root_.path()}));
    int st = launcher_.wait(20000);
    // Only now can the daemon be found: while the launcher lives, it is the daemon's parent. The
    // result is -1 when the launcher has already collected a child that failed.
    daemon_ = findDaemon();
    return st;
  }

  // Ends the daemon; returns its exit status (128 + signal when killed), -1 when there was none.
  int stop(int sig = SIGTERM)
  {
    // Makes a second call harmless, such as the destructor's after a test has stopped the daemon
    // itself.
    if (daemon_ <= 0)
      return -1;
    // With sig 0 nothing is sent: the call only waits for a daemon that is expected to end by
    // itself.
    if (sig)
      kill(daemon_, sig);
    int status = 0;
    pid_t r = 0;
    // Up to 1000 looks with 10 ms between them, so about ten seconds before the daemon is killed.
    for (int i = 0; i < 1000 && (r = waitpid(daemon_, &status, WNOHANG)) == 0; i++)
      orvtest::sleepMs(10);
    if (r == 0) {
      // SIGKILL cannot be caught, so the blocking waitpid returns. The result is then 128 + 9 =
      // 137, and a test that expects 0 fails instead of hanging.
      kill(daemon_, SIGKILL);
      waitpid(daemon_, &status, 0);
    }
    // Once waited for, the pid may be given to another process and must not be signalled again.
    daemon_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t daemon() const { return daemon_; }
  // The daemon keeps the launcher's stdout and stderr across the fork, so both texts hold the
  // lines of the two processes and can still grow after launch() has returned.
  std::string out() const { return launcher_.out(); }
  std::string err() const { return launcher_.err(); }
  std::string record() const { return readFile(root_.file("var/zek/record")); }
  std::string file(const std::string &rel) const { return root_.file(rel); }

  // Record lines after offset from.
  std::string recordFrom(size_t from) const
  {
    // Tests take record().size() as a mark before a change and look only at what came after it.
    // Nothing new gives an empty string.
    std::string r = record();
    return from < r.size() ? r.substr(from) : "";
  }
  bool waitRecord(const std::string &text, size_t from = 0, int ms = 6000) const
  {
    // The daemon works at its own pace, so the text is looked for again until it shows up or the
    // time is over. A report may be two lines, and the first can be seen before the second is
    // written: wait for the last line that is to be compared.
    return eventually([&] { return recordFrom(from).find(text) != std::string::npos; }, ms);
  }
  bool waitOut(const std::string &text, int ms = 6000) const
  {
    return eventually([&] { return out().find(text) != std::string::npos; }, ms);
  }

  // Replaces the simulation file at once; the kit applies it at its next poll.
  void sim(const std::string &text)
  {
    // The result is ignored because the directory is often there already; if it could not be made,
    // the write below fails.
    mkdir(root_.file("var/zek").c_str(), 0755);
    ASSERT_TRUE(writeFile(root_.file("var/zek/sim.tmp"), text));
    // A rename within one directory is a single step, so a poll finds either the old file or the
    // whole new one, never half of it.
    ASSERT_EQ(0, rename(root_.file("var/zek/sim.tmp").c_str(), root_.file("var/zek/sim").c_str()));
  }

private:
  // Declared before launcher_ and so destroyed after it: the root outlives the process object that
  // was started in it.
  TempDir root_{"swzek"};
  Process launcher_;
  pid_t daemon_ = -1;
};

class Swzek : public ::testing::Test {
protected:
  // An orphan is handed to its nearest living ancestor that is a subreaper. Without this the
  // daemon would go elsewhere when the launcher exits, and neither findDaemon() nor waitpid could
  // reach it.
  static void SetUpTestSuite() { ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1)); }
};

// Printed even when the board has chip 0x0710 itself, because mapChipId leaves only the K750 and
// the K720 out of this step. The chip appears as 710 since %X prints no leading zero.
const char *kDefaultNote = "Note: Loading K710 ZEK (default) driver for 710 chip \n";

TEST_F(Swzek, BringsTheDefaultSwitchUpBeforeReleasingTheLauncher)
{
  Gateway gw;
  // The daemon skips -m with its value and the unknown -z, and -v only sets the log level, so the
  // start has to look like one without options.
  ASSERT_EQ(0, gw.launch({"-m", "12", "-v", "1", "-z"}));
  ASSERT_GT(gw.daemon(), 0);
  // Released only once the unit is up.
  std::string rec = gw.record();
  // Offset 0 is asked for: creation, attach, init and the probes, in this order, are what the
  // record opens with.
  EXPECT_EQ(0u, rec.find("create unit=0 vendor=0x0143 chip=0x0710 rev=0x0 extra=0x0,0x0,0x0 bus=ubus loc=- "
                         "flags=0x10100\nattach unit=0\ninit unit=0\n"
                         "probe unit=0 port=0 addr=0x10 driver=qvnp380\n"
                         "probe unit=0 port=1 addr=0x11 driver=qvnp380\n"
                         "probe unit=0 port=2 addr=0x12 driver=qvn_generic\n"
                         "probe unit=0 port=3 addr=0x13 driver=qvn_generic\n"))
      << rec;
  // The fixed port first, then the PHY ports with a link.
  ASSERT_TRUE(gw.waitRecord("linkstatus unit=0 port=1 link=1 speed=1000 duplex=1\nport_mode_update unit=0 port=1\n"));
  rec = gw.record();
  EXPECT_NE(std::string::npos, rec.find("linkstatus unit=0 port=4 link=1 speed=1000 duplex=1\n"
                                        "port_mode_set unit=0 port=4 mode=8 flags=0\n"
                                        "linkstatus unit=0 port=0 link=1 speed=1000 duplex=1\n"
                                        "port_mode_update unit=0 port=0\n"
                                        "linkstatus unit=0 port=1 link=1 speed=1000 duplex=1\n"))
      << rec;
  // Ports 2 and 3 have no link. That equals the zeroes the poll loop starts from, so there is no
  // change to report.
  EXPECT_EQ(std::string::npos, rec.find("port=2 link"));
  EXPECT_EQ(std::string::npos, rec.find("switching_init"));
  // In the output checked next, 0x1f stands for ports 0 to 4 and 0xf for ports 0 to 3. Port 4 is
  // configured without a PHY, which makes it the fixed port reported above.
  EXPECT_EQ(kDefaultNote, gw.err());
  EXPECT_EQ("Switch ZEK: num_switches = 1\nSwitch ZEK link poll thread: unit=0; phypbmp=0xf config_pbmp=0x1f\n",
            gw.out());
  // Detached: a session of its own.
  EXPECT_EQ(gw.daemon(), getsid(gw.daemon()));
}

TEST_F(Swzek, ChipIdAndVendorRules)
{
  // Each board has two switches because the units follow different rules. Chip 0x1234 becomes
  // 0x0710 on unit 0 and stays 0x1234 on unit 1. With vendor 0x0362, chip 0x5ed4 becomes 0x0710 on
  // unit 0 but 0xbf80 on unit 1, where the vendor changes too. In the last case vendor 0x0143 does
  // not fit, so 0x5f24 stays.
  struct Case {
    const char *board;
    const char *notes;
    const char *unit0, *unit1;  // vendor:chip:rev as created
  } cases[] = {
      {"switch 0 chip=0x1234\nswitch 1 chip=0x1234\n", "Note: Loading K710 ZEK (default) driver for 1234 chip \n",
       "vendor=0x0143 chip=0x0710 rev=0x0", "vendor=0x0143 chip=0x1234 rev=0x0"},
      {"switch 0 chip=0x0753\nswitch 1 chip=0x0721\n",
       "Note: Loading K750 ZEK driver for 753 chip \nNote: Loading K720 ZEK driver for K721 chip \n",
       "vendor=0x0143 chip=0x0750 rev=0x0", "vendor=0x0143 chip=0x0720 rev=0x0"},
      {"switch 0 vendor=0x0362 chip=0x5ed4\nswitch 1 vendor=0x0362 chip=0x5f24\n",
       "Note: Loading K710 ZEK (default) driver for 5ED4 chip \nNote: Forcing R410 driver for R412 \n",
       "vendor=0x0362 chip=0x0710 rev=0x0", "vendor=0x0143 chip=0xbf80 rev=0x0"},
      {"switch 0 chip=0x0721\nswitch 1 vendor=0x0362 chip=0x5ed4 rev=1\n",
       "Note: Loading K720 ZEK driver for K721 chip \nNote: forcing rev_id to zero for now \n"
       "Note: Forcing R410 driver for R405 \n",
       "vendor=0x0143 chip=0x0720 rev=0x0", "vendor=0x0143 chip=0xbf80 rev=0x0"},
      {"switch 0 chip=0x0720 rev=3\nswitch 1 vendor=0x0143 chip=0x5f24\nswitch 2\n",
       "Note: forcing rev_id to zero for now \n", "vendor=0x0143 chip=0x0720 rev=0x0",
       "vendor=0x0143 chip=0x5f24 rev=0x0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.board);
    Gateway gw;
    // The boards list no ports, so no poll thread starts and its opening line is absent from the
    // output compared below.
    gw.board(c.board);
    ASSERT_EQ(0, gw.launch());
    EXPECT_EQ(c.notes, gw.err());
    std::string rec = gw.record();
    EXPECT_NE(std::string::npos, rec.find(std::string("create unit=0 ") + c.unit0 + " ")) << rec;
    EXPECT_NE(std::string::npos, rec.find(std::string("create unit=1 ") + c.unit1 + " ")) << rec;
    EXPECT_EQ(std::string::npos, rec.find("unit=2"));  // two units at most
    // Both listed: the first is set to unmanaged switching.
    EXPECT_EQ("Switch ZEK: num_switches = 2\nInitializing unit 0 in unmanaged mode \n", gw.out());
    EXPECT_TRUE(gw.waitRecord("switching_init unit=0\n"));
    EXPECT_EQ(std::string::npos, rec.find("switching_init unit=1"));
  }
}

TEST_F(Swzek, BusChoiceAndTheIdentifierWords)
{
  // The flags share 0x10000, and the bus adds its own bit: 0x100 for UBUS, 0x200 for SPI, 0x400
  // for MDIO. Types 3 and 7 show that numbers without a branch of their own end up on UBUS.
  struct Case {
    int bus0, bus1;
    const char *want0, *want1;
  } cases[] = {
      {0, 1, "bus=ubus loc=- flags=0x10100", "bus=spi loc=5,6 flags=0x10200"},
      {2, 3, "bus=mdio loc=- flags=0x10400", "bus=ubus loc=- flags=0x10100"},
      {4, 7, "bus=spi loc=5,6 flags=0x10200", "bus=ubus loc=- flags=0x10100"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.bus0) + "," + std::to_string(c.bus1));
    Gateway gw;
    // Both units get a location, but it is recorded only for SPI; the other buses leave bus_data
    // null and show "loc=-". The word 0xfffffff9 has its top bit set and must come through at full
    // width.
    gw.board("switch 0 bus=" + std::to_string(c.bus0) + " loc=5,6 extra=7,8,0xfffffff9\nswitch 1 chip=0x0710 bus=" +
             std::to_string(c.bus1) + " loc=5,6\nport 1 0 phy=generic\n");
    ASSERT_EQ(0, gw.launch());
    std::string rec = gw.record();
    EXPECT_NE(std::string::npos, rec.find(std::string("create unit=0 vendor=0x0143 chip=0x0710 rev=0x0 "
                                                      "extra=0x7,0x8,0xfffffff9 ") +
                                          c.want0 + "\n"))
        << rec;
    // Unit 1 has no extra words on its board, so the zeroes are expected.
    EXPECT_NE(std::string::npos, rec.find(std::string("extra=0x0,0x0,0x0 ") + c.want1 + "\n")) << rec;
    // The PHY answers through whichever bus the unit is on (SPI with the board's location pair).
    EXPECT_TRUE(gw.waitRecord("linkstatus unit=1 port=0 link=1 speed=1000 duplex=1\n")) << gw.record();
  }
}

TEST_F(Swzek, SkipsUnitsWithoutASwitch)
{
  Gateway gw;
  // Unit 0 has a chip that needs no mapping. The notes are printed before the bus type is tested,
  // so another chip could leave one in stderr even for a unit that is then skipped.
  gw.board("switch 0 bus=-1 chip=0x0720\nswitch 1 chip=0x0720\nport 1 2 phy=generic\n");
  ASSERT_EQ(0, gw.launch());
  EXPECT_EQ("", gw.err());
  std::string rec = gw.record();
  EXPECT_EQ(0u, rec.find("create unit=1 ")) << rec;
  EXPECT_EQ(std::string::npos, rec.find("unit=0"));
  // Port 2 alone gives the bitmap 1 << 2 = 0x4. The unit keeps its number 1 although it is the
  // first one in the list.
  EXPECT_EQ("Switch ZEK: num_switches = 1\nSwitch ZEK link poll thread: unit=1; phypbmp=0x4 config_pbmp=0x4\n",
            gw.out());
  // A chip other than the K710: no port mode update after a report.
  ASSERT_TRUE(gw.waitRecord("linkstatus unit=1 port=2 link=1 speed=1000 duplex=1\n"));
  // The update would follow the linkstatus line directly, so a short pause is enough for it to
  // show up if it were made.
  orvtest::sleepMs(200);
  EXPECT_EQ(std::string::npos, gw.record().find("port_mode_update"));
}

TEST_F(Swzek, FixedLinkPorts)
{
  Gateway gw;
  gw.board("switch 0\nport 0 0 phy=generic link=down\nport 0 5 config=0xf00\nport 0 6 config=0x700\n"
           "switch 1\nport 1 0 config=0x800\nport 1 1 config=0x900\nport 1 2 config=0xa00\nport 1 3 config=0xb00\n"
           "port 1 4 config=0xc00\nport 1 5 config=0xd00\nport 1 6 config=0xe00\nport 1 7 config=0xf00\n");
  ASSERT_EQ(0, gw.launch());
  ASSERT_TRUE(gw.waitRecord("port_mode_set unit=1 port=7"));
  ASSERT_TRUE(gw.waitRecord("port_mode_set unit=0 port=5"));
  std::string rec = linesWith(gw.record(), "unit=0 ");
  EXPECT_NE(std::string::npos, rec.find("linkstatus unit=0 port=5 link=1 speed=100 duplex=1\nport_mode_set unit=0 "
                                        "port=5 mode=5 flags=0\n"))
      << rec;
  EXPECT_EQ(std::string::npos, rec.find("unit=0 port=6 "));
  rec = linesWith(gw.record(), "unit=1 ");
  EXPECT_NE(std::string::npos, rec.find("linkstatus unit=1 port=1 link=0 speed=1000 duplex=1\n"
                                        "port_mode_set unit=1 port=1 mode=0 flags=0\n"
                                        "linkstatus unit=1 port=2 link=1 speed=10 duplex=0\n"
                                        "port_mode_set unit=1 port=2 mode=2 flags=0\n"
                                        "linkstatus unit=1 port=3 link=1 speed=10 duplex=1\n"
                                        "port_mode_set unit=1 port=3 mode=3 flags=0\n"
                                        "linkstatus unit=1 port=4 link=1 speed=100 duplex=0\n"
                                        "port_mode_set unit=1 port=4 mode=4 flags=0\n"
                                        "linkstatus unit=1 port=5 link=1 speed=100 duplex=1\n"
                                        "port_mode_set unit=1 port=5 mode=5 flags=0\n"
                                        "linkstatus unit=1 port=6 link=1 speed=1000 duplex=1\n"
                                        "port_mode_set unit=1 port=6 mode=8 flags=0\n"
                                        "linkstatus unit=1 port=7 link=1 speed=200 duplex=1\n"
                                        "port_mode_set unit=1 port=7 mode=7 flags=0\n"))
      << rec;
  // Mode 0x000 and a word without 0x800 are skipped.
  EXPECT_EQ(std::string::npos, rec.find("unit=1 port=0 "));
  EXPECT_TRUE(gw.waitOut("Switch ZEK link poll thread: unit=1; phypbmp=0x0 config_pbmp=0xff\n"));
  EXPECT_EQ(1u, count(gw.out(), "WARNING : SWZEK : Internal switch does not support 200 link speed; "
                                "Overwriting to 100M\n "));
}

TEST_F(Swzek, ReportsLinkChangesAndAutonegotiationOffChanges)
{
  Gateway gw;
  ASSERT_EQ(0, gw.launch());
  ASSERT_TRUE(gw.waitRecord("port_mode_update unit=0 port=1\n"));

  struct Step {
    const char *sim;
    const char *last;  // the record that ends the step
    const char *want;  // what the step records
    const char *note;  // what the daemon prints for it, if anything
  } steps[] = {
      // A link flip, reported within a poll cycle.
      {"link 0 2 up\nlink 0 1 down\n", "port_mode_update unit=0 port=2\n",
       "linkstatus unit=0 port=1 link=0 speed=0 duplex=0\nport_mode_update unit=0 port=1\n"
       "linkstatus unit=0 port=2 link=1 speed=1000 duplex=1\nport_mode_update unit=0 port=2\n",
       nullptr},
      // Autonegotiation on: a new speed alone is not reported. Port 3 coming up in
      // the same cycle shows that port 0 was read after the change.
      {"speed 0 0 100\nlink 0 3 up\n", "port_mode_update unit=0 port=3\n",
       "linkstatus unit=0 port=3 link=1 speed=1000 duplex=1\nport_mode_update unit=0 port=3\n", nullptr},
      // Autonegotiation off: the forced mode (100) differs from the one reported (1000).
      {"autoneg 0 0 off\n", "port_mode_update unit=0 port=0\n",
       "linkstatus unit=0 port=0 link=1 speed=100 duplex=1\nport_mode_update unit=0 port=0\n",
       "AutoNeg is disabledand Speed has changed\n\n"},
      {"duplex 0 0 half\n", "port_mode_update unit=0 port=0\n",
       "linkstatus unit=0 port=0 link=1 speed=100 duplex=0\nport_mode_update unit=0 port=0\n",
       "AutoNeg is disabledand Duplex has changed\n\n"},
      // A link change with autonegotiation off carries the note too.
      {"link 0 0 down\n", "port_mode_update unit=0 port=0\n",
       "linkstatus unit=0 port=0 link=0 speed=100 duplex=0\nport_mode_update unit=0 port=0\n",
       "AutoNeg is disabled\n"},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.sim);
    size_t mark = gw.record().size();
    gw.sim(st.sim);
    ASSERT_TRUE(gw.waitRecord(st.last, mark, 3000)) << gw.recordFrom(mark);
    EXPECT_EQ(st.want, gw.recordFrom(mark));
    if (st.note) {
      EXPECT_TRUE(gw.waitOut(st.note));
    }
  }
  EXPECT_EQ(1u, count(gw.out(), "AutoNeg is disabled\n"));
}

// A status read that fails says nothing about the port: the driver keeps what it was last
// told, instead of seeing the carrier drop and come back.
TEST_F(Swzek, AFailedStatusReadKeepsThePortsLastReading)
{
  Gateway gw;
  ASSERT_EQ(0, gw.launch());
  size_t mark = gw.record().size();
  gw.sim("link 0 2 up\n");
  ASSERT_TRUE(gw.waitRecord("linkstatus unit=0 port=2 link=1 speed=1000 duplex=1\n", mark, 3000))
      << gw.recordFrom(mark);
  // The change is reported in two lines: both must be in before the next mark.
  ASSERT_TRUE(gw.waitRecord("port_mode_update unit=0 port=2\n", mark, 3000)) << gw.recordFrom(mark);
  for (int failures : {1, 6}) {
    // Applied together before the next pass, which reads port 2 before port 3.
    mark = gw.record().size();
    gw.sim("fail 0 2 1 " + std::to_string(failures) + "\nlink 0 3 " + (failures == 6 ? "down" : "up") + "\n");
    ASSERT_TRUE(gw.waitRecord("port_mode_update unit=0 port=3\n", mark, 3000)) << gw.recordFrom(mark);
    // And the pass after it, once the failures are used up.
    size_t mark2 = gw.record().size();
    gw.sim("link 0 1 " + std::string(failures == 6 ? "up" : "down") + "\n");
    ASSERT_TRUE(gw.waitRecord("port_mode_update unit=0 port=1\n", mark2, 3000)) << gw.recordFrom(mark2);
    EXPECT_EQ(gw.recordFrom(mark).find("port=2"), std::string::npos) << failures << ":\n" << gw.recordFrom(mark);
  }
}

TEST_F(Swzek, KernelCounterRiseReportsEveryPhyPortOnce)
{
  Gateway gw;
  gw.board("switch 0\nport 0 0 phy=p380\nport 0 1 phy=generic link=down\nport 0 2 config=0xe00\n"
           "switch 1\nport 1 3 phy=generic\n");
  ASSERT_EQ(0, gw.launch());
  ASSERT_TRUE(gw.waitRecord("linkstatus unit=0 port=0 "));
  ASSERT_TRUE(gw.waitRecord("linkstatus unit=1 port=3 "));
  orvtest::sleepMs(1200);  // a quiet cycle
  size_t mark = gw.record().size();
  // The count goes from 0 to 1. Each poll thread compares it with its own last value, so both
  // units see the rise and report in full on their next pass. After that pass the force flag is
  // cleared and 1 is no longer a rise.
  gw.sim("kpoll 1\n");
  ASSERT_TRUE(gw.waitRecord("linkstatus unit=0 port=1 ", mark, 4000));
  ASSERT_TRUE(gw.waitRecord("linkstatus unit=1 port=3 ", mark, 4000));
  orvtest::sleepMs(2500);  // two more cycles: nothing new
  std::string got = gw.recordFrom(mark);
  EXPECT_EQ(1u, count(got, "linkstatus unit=0 port=0 link=1 speed=1000 duplex=1\n")) << got;
  // A port that has been down since the start is reported as well: a forced pass does not ask for
  // a change.
  EXPECT_EQ(1u, count(got, "linkstatus unit=0 port=1 link=0 speed=0 duplex=0\n")) << got;
  EXPECT_EQ(1u, count(got, "linkstatus unit=1 port=3 link=1 speed=1000 duplex=1\n")) << got;
  // The three are ports 0 and 1 of unit 0 and port 3 of unit 1.
  EXPECT_EQ(3u, count(got, "linkstatus"));  // the fixed port is not polled
  EXPECT_EQ(3u, count(got, "port_mode_update"));
}

int connectShell(const std::string &path)
{
  // Returns a connected socket that the caller has to close, or -1. Callers retry through
  // eventually(), because the shell thread starts only after the launcher has been released.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  // If no reply comes, recv fails after five seconds and recvMsg returns "<error>", so the test
  // does not hang.
  struct timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// One message; "<eof>" or "<error>" when there is none.
std::string recvMsg(int fd)
{
  // SOCK_SEQPACKET keeps message ends, so one recv yields one message. The string is built from
  // the length received, which keeps the NUL at its end for the comparisons.
  char buf[1024];
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  if (n == 0)
    return "<eof>";
  return n < 0 ? "<error>" : std::string(buf, (size_t)n);
}

// The messages up to and including the next prompt.
std::vector<std::string> untilPrompt(int fd)
{
  std::vector<std::string> msgs;
  // The limit ends the loop should the shell keep sending without a prompt. The markers for a
  // closed or failed connection start with '<' and end it as well.
  for (int i = 0; i < 64; i++) {
    msgs.push_back(recvMsg(fd));
    if (msgs.back() == z("ZEK") || msgs.back()[0] == '<')
      break;
  }
  return msgs;
}

TEST_F(Swzek, ShellSessionOverASequencedPacketSocket)
{
  Gateway gw;
  ASSERT_EQ(0, gw.launch());
  std::string path = gw.file("var/zekshell_sock");
  int fd = -1;
  ASSERT_TRUE(eventually([&] { return (fd = connectShell(path)) >= 0; }));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  EXPECT_EQ(z("ZEK"), recvMsg(fd));  // the prompt with its NUL
  ASSERT_EQ(3, send(fd, "ps\n", 3, 0));
  std::vector<std::string> want = {z("port  link  speed  duplex autoneg driver\n"),
                                   z("   0  up     1000  full   on      qvnp380\n"),
                                   z("   1  up     1000  full   on      qvnp380\n"),
                                   z("   2  down      0  half   on      qvn_generic\n"),
                                   z("   3  down      0  half   on      qvn_generic\n"),
                                   z("ZEK")};
  EXPECT_EQ(want, untilPrompt(fd));
  // The line end is dropped whatever it is; the simulation is the daemon's own.
  ASSERT_EQ(16, send(fd, "sim link 0 2 up\r", 16, 0));
  EXPECT_EQ(std::vector<std::string>{z("ZEK")}, untilPrompt(fd));
  EXPECT_TRUE(gw.waitRecord("linkstatus unit=0 port=2 link=1 speed=1000 duplex=1\n", 0, 3000));
  ASSERT_EQ(8, send(fd, "phy 0 2\n", 8, 0));
  EXPECT_EQ((std::vector<std::string>{z("port 0 reg 2: 0x0362\n"), z("ZEK")}), untilPrompt(fd));
  ASSERT_EQ(1, send(fd, "\n", 1, 0));  // an empty line is no command
  EXPECT_EQ(std::vector<std::string>{z("ZEK")}, untilPrompt(fd));

  // An empty message ends the session.
  ASSERT_EQ(0, send(fd, "", 0, 0));
  EXPECT_EQ("<eof>", recvMsg(fd));
  close(fd);

  // The next client is served.
  ASSERT_TRUE(eventually([&] { return (fd = connectShell(path)) >= 0; }));
  EXPECT_EQ(z("ZEK"), recvMsg(fd));
  ASSERT_EQ(5, send(fd, "frob\n", 5, 0));
  EXPECT_EQ((std::vector<std::string>{z("Unknown command: frob\n"), z("ZEK")}), untilPrompt(fd));
  close(fd);  // hanging up ends it too
  ASSERT_TRUE(eventually([&] {
    int c = connectShell(path);
    bool ok = c >= 0 && recvMsg(c) == z("ZEK");
    if (c >= 0)
      close(c);
    return ok;
  }));

  // Only the owner may connect.
  if (geteuid() != 0)
    return;
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(2);
    int c = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    _exit(connect(c, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0 && errno == EACCES ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Swzek, ShellListenerFailsOnAnExistingPathWhilePollingGoesOn)
{
  Gateway gw;
  // A regular file, not a socket, holds the path. The bind has to fail and the file has to keep
  // its text.
  ASSERT_TRUE(writeFile(gw.file("var/zekshell_sock"), "in the way\n"));
  ASSERT_EQ(0, gw.launch());
  ASSERT_TRUE(gw.waitOut("zekshell_start Socket listener error \n"));
  EXPECT_EQ(std::string(kDefaultNote) + "binding socket: Address already in use\n", gw.err());
  EXPECT_EQ("in the way\n", readFile(gw.file("var/zekshell_sock")));
  size_t mark = gw.record().size();
  gw.sim("link 0 3 up\n");
  EXPECT_TRUE(gw.waitRecord("linkstatus unit=0 port=3 link=1 speed=1000 duplex=1\n", mark, 3000));
}

// What an earlier run left: a socket nobody listens on is replaced; one somebody listens on
// is not taken from them.
TEST_F(Swzek, StaleShellSocketIsReplacedALiveOneIsNot)
{
  for (bool live : {false, true}) {
    Gateway gw;
    std::string path = gw.file("var/zekshell_sock");
    int old = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(old, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    ASSERT_EQ(0, bind(old, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)));
    ASSERT_EQ(0, listen(old, 1));
    // Closing a bound socket does not remove its file, so the path stays with nobody behind it, as
    // after a run that died.
    if (!live)
      close(old);
    ASSERT_EQ(0, gw.launch());
    if (live) {
      ASSERT_TRUE(gw.waitOut("zekshell_start Socket listener error \n"));
      EXPECT_NE(gw.err().find("binding socket: Address already in use\n"), std::string::npos) << gw.err();
      // The backlog takes this connection without an accept, so a success shows that the path
      // still leads to the old listener.
      int c = connectShell(path);
      EXPECT_GE(c, 0) << "the other listener lost its socket";
      if (c >= 0)
        close(c);
      close(old);
    } else {
      int fd = -1;
      ASSERT_TRUE(eventually([&] { return (fd = connectShell(path)) >= 0; })) << gw.out() << gw.err();
      EXPECT_EQ(z("ZEK"), recvMsg(fd));
      close(fd);
      EXPECT_EQ(gw.err().find("binding socket"), std::string::npos) << gw.err();
    }
  }
}

TEST_F(Swzek, LauncherEndsWithTheChildsStatusWhenStartUpFails)
{
  // The first board fails on unit 0, the second on unit 1 after unit 0 was created. The message
  // names the chip as mapped: 0x0721 appears as 0x720.
  struct Case {
    const char *board;
    int status;
    const char *out, *err;
  } cases[] = {
      {"switch 0 create=-13\n", 1, "",
       "Note: Loading K710 ZEK (default) driver for 710 chip \n"
       "vyt_dev_create: could not create device 0x143:0x710:0x0 @ 0x0: Invalid identifier (-13)\n"},
      {"switch 0 chip=0x0720\nswitch 1 chip=0x0721 create=-4\n", 1, "",
       "Note: Loading K720 ZEK driver for K721 chip \n"
       "vyt_dev_create: could not create device 0x143:0x720:0x0 @ 0x0: Invalid parameter (-4)\n"},
      // No switch at all: the child ends without a ready signal, with 0.
      {"switch 0 bus=-1 chip=0x0720\n", 0, "Switch ZEK: num_switches = 0\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.board);
    Gateway gw;
    gw.board(c.board);
    uint64_t t0 = orvtest::nowMs();
    EXPECT_EQ(c.status, gw.launch());
    EXPECT_LT(orvtest::nowMs() - t0, 5000u);
    EXPECT_EQ(c.out, gw.out());
    EXPECT_EQ(c.err, gw.err());
    // The launcher has waited for the child itself, so no daemon was handed on to this process.
    EXPECT_EQ(-1, gw.daemon());
  }
}

TEST_F(Swzek, UnitNotMarkedAsExisting)
{
  Gateway gw;
  gw.board("switch 0 exists=0\nport 0 0 phy=generic\n");
  ASSERT_EQ(0, gw.launch());
  EXPECT_EQ(std::string(kDefaultNote) + "VYT Device 0 was created but VYT_DEV_EXISTS failed \n", gw.err());
  std::string rec = gw.record();
  EXPECT_EQ(std::string::npos, rec.find("attach")) << rec;
  // No poll thread to wait for: the daemon is done.
  EXPECT_EQ(0, gw.stop(0));
  // The count is of units created, not of units that exist, hence 1. A poll thread would have
  // added its opening line here.
  EXPECT_EQ("Switch ZEK: num_switches = 1\n", gw.out());
}

TEST_F(Swzek, ClearedThreadLockEndsPolling)
{
  Gateway gw;
  gw.board("switch 0\nport 0 0 phy=generic\nswitch 1\nport 1 0 phy=generic\n");
  ASSERT_EQ(0, gw.launch());
  ASSERT_TRUE(gw.waitRecord("linkstatus unit=1 port=0 "));
  // Both loops see the cleared lock at their next test and return, main joins them, and the daemon
  // ends with 0 without a signal.
  gw.sim("stop\n");
  EXPECT_EQ(0, gw.stop(0));
  // One line for each of the two poll threads. The text has no line end, so it shows up here
  // because the thread flushes it.
  EXPECT_EQ(2u, count(gw.out(), "link poll exiting... "));
}

}  // namespace
